// The socket transport and its connect: a non-blocking connect, a wait for the socket to become
// writable, and the socket's pending error as the result (connect(2), "EINPROGRESS").
#include "transport/IdIOHandlerSocket.h"

#include <chrono>

#include "runtime/IdException.h"
#include "transport/IdStack.h"

namespace korvalo {

namespace {

// ConnectWithin's result when the time limit passed first.
constexpr int32_t kConnectTimedOut = -1;

// What the kernel's receive limit stays below the wait it serves: its timer counts in clock
// ticks (up to 10 ms each) and may fire a little late.
constexpr int32_t kKernelTimerMarginMs = 20;

// The shorter of `limit` (TimeoutInfinite = none) and what is left of `deadline`.
int32_t BoundByDeadline(int32_t limit, const DeliveryDeadline* deadline) {
    if (deadline == nullptr || deadline->Unlimited()) return limit;
    const int32_t left = deadline->RemainingMs();
    return limit == TimeoutInfinite || left < limit ? left : limit;
}

}  // namespace

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
    Close();
    binding_.reset();
}

void TIdIOHandlerSocket::Close() {
    if (binding_) binding_->CloseSocket();
}

void TIdIOHandlerSocket::ConnectClient(const std::string& host, int32_t port,
                                       const std::string& bound_ip, int32_t bound_port,
                                       int32_t bound_port_min, int32_t bound_port_max,
                                       int32_t timeout) {
    if (!binding_) binding_ = std::make_unique<TIdSocketHandle>();
    TIdStack& stack = *GlobalStack();

    binding_->AllocateSocket(Id_SOCK_STREAM | Id_SOCK_NONBLOCK, Id_IPPROTO_IP);
    binding_->SetIP(bound_ip);
    binding_->SetPort(bound_port);
    binding_->SetClientPortMin(bound_port_min);
    binding_->SetClientPortMax(bound_port_max);
    // Nothing to bind to (any address, any port): the connect lets the kernel choose, as a
    // bind to port 0 would, without the bind and the address read after it.
    const bool bind =
        !bound_ip.empty() || bound_port != 0 || (bound_port_min != 0 && bound_port_max != 0);
    if (bind) binding_->BindLocal();

    // The lookup is a blocking resolver call, bounded by the resolver's own settings; the
    // deadline counts the time it took.
    if (!stack.IsDottedQuad(host)) ReportStatus(hsResolving, {host});
    binding_->SetPeer(stack.HostToAddress(host), port);
    if (!use_nagle_) {
        const int32_t on = 1;
        binding_->SetOption(Id_SOL_TCP, Id_TCP_NODELAY, &on, sizeof on);
    }
    ReportStatus(hsConnecting, {binding_->PeerIP()});

    const bool timed = timeout != TimeoutDefault && timeout != 0;
    const int32_t limit = BoundByDeadline(timed ? timeout : TimeoutInfinite, Deadline());
    const int32_t result = limit == 0 ? kConnectTimedOut : ConnectWithin(limit);
    if (result == 0) return;
    Close();
    if (result == kConnectTimedOut) throw EIdConnectTimeout();
    stack.SetLastErrorNumber(result);
    if (!timed) stack.RaiseSocketError(result);
    throw EIdConnectException(stack.SocketErrorText(result));
}

int32_t TIdIOHandlerSocket::ConnectWithin(int32_t limit) {
    TIdStack& stack = *GlobalStack();
    if (binding_->ConnectToPeer(Id_PF_INET) != Id_SOCKET_ERROR) return 0;
    const int32_t started = stack.ReadErrorNumber();
    // An interrupted connect goes on in the background, like one in progress.
    if (started != Id_WSAEINPROGRESS && started != Id_WSAEINTR) return started;
    if (!binding_->WaitWritable(limit)) return kConnectTimedOut;
    const int32_t error = binding_->PendingError();
    if (error != 0) return error;
    // The peer is the address connected to; the local one is read when it is asked for.
    binding_->RefreshLocalLater();
    return 0;
}

bool TIdIOHandlerSocket::IsConnected() { return binding_ && binding_->HandleAllocated(); }

void TIdIOHandlerSocket::Open() {
    if (!binding_) {
        binding_ = std::make_unique<TIdSocketHandle>();
        return;
    }
    binding_->CloseSocket();  // a reset must not leak a socket that is still open
    binding_->ResetHandle(true);
}

bool TIdIOHandlerSocket::WaitReadable(int32_t milliseconds) {
    if (!binding_) throw EIdConnClosedGracefully();
    return binding_->WaitReadable(milliseconds);
}

bool TIdIOHandlerSocket::WaitWritable(int32_t milliseconds) {
    if (!binding_) throw EIdConnClosedGracefully();
    return binding_->WaitWritable(milliseconds);
}

int32_t TIdIOHandlerSocket::Receive(void* buffer, int32_t length) {
    if (!IsConnected()) throw EIdClosedSocket();
    for (;;) {
        const int32_t n = binding_->Receive(buffer, length, Id_MSG_DONTWAIT);
        // A receive without a wait before it: wait for data as a blocking socket would.
        if (n != Id_SOCKET_ERROR || GlobalStack()->ReadErrorNumber() != Id_WSAEWOULDBLOCK) {
            return n;
        }
        binding_->WaitReadable(TimeoutInfinite);
    }
}

int32_t TIdIOHandlerSocket::Send(const void* buffer, int32_t length) {
    if (!IsConnected()) throw EIdClosedSocket();
    return binding_->Send(buffer, length, Id_MSG_DONTWAIT);
}

int32_t TIdIOHandlerSocket::ReceiveWithin(void* buffer, int32_t length, int32_t milliseconds,
                                          bool& timed_out) {
    timed_out = false;
    // A negative limit other than TimeoutInfinite is the wait's own error (EINVAL).
    if (milliseconds < 0 && milliseconds != TimeoutInfinite) {
        return TIdIOHandler::ReceiveWithin(buffer, length, milliseconds, timed_out);
    }
    if (!binding_ || !binding_->HandleAllocated()) throw EIdConnClosedGracefully();
    using Clock = std::chrono::steady_clock;
    const bool limited = milliseconds != TimeoutInfinite;
    const Clock::time_point end =
        limited ? Clock::now() + std::chrono::milliseconds(milliseconds) : Clock::time_point();
    for (;;) {
        int32_t left = TimeoutInfinite;
        if (limited) {
            const auto rest = end - Clock::now();
            left = rest <= Clock::duration::zero()
                       ? 0
                       : static_cast<int32_t>(
                             std::chrono::ceil<std::chrono::milliseconds>(rest).count());
            if (left < kKernelWaitMs) {
                return TIdIOHandler::ReceiveWithin(buffer, length, left, timed_out);
            }
        }
        const int32_t most = limited ? left - left / 8 - kKernelTimerMarginMs : TimeoutInfinite;
        const int32_t n = binding_->ReceiveWaiting(buffer, length, most);
        if (n == TIdSocketHandle::kCannotWait) {
            return TIdIOHandler::ReceiveWithin(buffer, length, left, timed_out);
        }
        if (n != Id_SOCKET_ERROR) return n;
        const int32_t error = GlobalStack()->ReadErrorNumber();
        if (error != Id_WSAEWOULDBLOCK && error != Id_WSAEINTR) return n;
        // The kernel's limit, or a signal, ended the receive before the wait's end: what is
        // left of the wait is waited for again.
    }
}

}  // namespace korvalo
