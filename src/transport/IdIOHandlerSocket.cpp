// The socket transport and its connect: non-blocking connects to every address of the host,
// started one after the other while the earlier ones still wait (RFC 8305), a wait for a socket
// to become writable, and its pending error as the attempt's result (connect(2), "EINPROGRESS").
#include "transport/IdIOHandlerSocket.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "runtime/IdException.h"
#include "runtime/ScopeExit.h"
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

// Whole milliseconds from `now` to `then` (a later time), rounded up so that a wait never ends
// before `then`.
int32_t MillisecondsUntil(std::chrono::steady_clock::time_point then,
                          std::chrono::steady_clock::time_point now) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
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

    // The lookup is a blocking resolver call, bounded by the resolver's own settings; the
    // deadline counts the time it took.
    if (!stack.IsDottedQuad(host) && !TIdStack::IsIPv6Address(host)) {
        ReportStatus(hsResolving, {host});
    }
    std::vector<std::string> addresses = InterleaveFamilies(stack.HostToAddresses(host));
    if (!bound_ip.empty()) {
        // A local address can be bound only by a socket of its own family.
        std::vector<std::string> same;
        for (const std::string& address : addresses) {
            if (AddressFamily(address) == AddressFamily(bound_ip)) same.push_back(address);
        }
        if (!same.empty()) addresses.swap(same);
    }
    const LocalEnd local{bound_ip, bound_port, bound_port_min, bound_port_max};

    const bool timed = timeout != TimeoutDefault && timeout != 0;
    const int32_t limit = BoundByDeadline(timed ? timeout : TimeoutInfinite, Deadline());
    std::vector<FailedAttempt> failures;
    const int32_t result =
        limit == 0 ? kConnectTimedOut : ConnectFirst(addresses, port, local, limit, failures);
    if (result == 0) return;
    Close();
    // With more than one address the error names each one tried and what became of it.
    std::string tried;
    if (addresses.size() > 1) {
        for (const FailedAttempt& failure : failures) {
            tried += (tried.empty() ? " Addresses tried: " : ", ") +
                     AddressWithPort(failure.Address, port) + " (" +
                     (failure.Error == kConnectTimedOut ? std::string("no answer")
                                                        : stack.SocketErrorReason(failure.Error)) +
                     ")";
        }
    }
    if (result == kConnectTimedOut) {
        if (tried.empty()) throw EIdConnectTimeout();
        throw EIdConnectTimeout("Connect timed out." + tried);
    }
    stack.SetLastErrorNumber(result);
    if (!timed && tried.empty()) stack.RaiseSocketError(result);
    if (!timed) throw EIdSocketError(result, stack.SocketErrorText(result) + tried);
    throw EIdConnectException(stack.SocketErrorText(result) + tried);
}

int32_t TIdIOHandlerSocket::ConnectFirst(const std::vector<std::string>& addresses, int32_t port,
                                         const LocalEnd& local, int32_t limit,
                                         std::vector<FailedAttempt>& failures) {
    using Clock = std::chrono::steady_clock;
    TIdStack& stack = *GlobalStack();
    const bool unlimited = limit == TimeoutInfinite;
    const Clock::time_point end =
        unlimited ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(limit);
    // Nothing to bind to (any address, any port): the connect lets the kernel choose, as a
    // bind to port 0 would, without the bind and the address read after it.
    const bool bind = !local.ip.empty() || local.port != 0 || (local.min != 0 && local.max != 0);
    // Attempts overlap only when each can have a local port of its own.
    const bool overlap = local.port == 0 && !(local.min != 0 && local.max != 0);

    struct Attempt {
        TIdSocketHandle* socket;
        size_t index;
    };
    std::vector<std::unique_ptr<TIdSocketHandle>> extra;  // the sockets after the first
    std::vector<Attempt> waiting;
    TIdSocketHandle* winner = nullptr;
    size_t next = 0;
    Clock::time_point next_start = Clock::now();

    // Starts the attempt on addresses[next]: it connects at once, fails at once, or waits.
    auto start = [&] {
        const size_t index = next++;
        const std::string& address = addresses[index];
        TIdSocketHandle* socket = binding_.get();
        if (index > 0) {
            extra.push_back(std::make_unique<TIdSocketHandle>());
            socket = extra.back().get();
        }
        const int32_t family = AddressFamily(address);
        socket->AllocateSocket(Id_SOCK_STREAM | Id_SOCK_NONBLOCK, Id_IPPROTO_IP, family);
        socket->SetIP(local.ip);
        socket->SetPort(local.port);
        socket->SetClientPortMin(local.min);
        socket->SetClientPortMax(local.max);
        if (bind) socket->BindLocal();
        socket->SetPeer(address, port);
        if (!use_nagle_) {
            const int32_t on = 1;
            socket->SetOption(Id_SOL_TCP, Id_TCP_NODELAY, &on, sizeof on);
        }
        ReportStatus(hsConnecting, {address});
        next_start = Clock::now() + std::chrono::milliseconds(kAttemptDelayMs);
        if (socket->ConnectToPeer(family) != Id_SOCKET_ERROR) {
            winner = socket;
            return;
        }
        const int32_t started = stack.ReadErrorNumber();
        // An interrupted connect goes on in the background, like one in progress.
        if (started == Id_WSAEINPROGRESS || started == Id_WSAEINTR) {
            waiting.push_back({socket, index});
            return;
        }
        socket->CloseSocket();
        failures.push_back({index, address, started});
    };

    // A step that raises (a bind, an option, no socket) leaves no attempt open behind it.
    ScopeFail close_all([&] {
        for (const Attempt& attempt : waiting) attempt.socket->CloseSocket();
    });
    start();
    while (winner == nullptr) {
        const bool more = next < addresses.size();
        if (waiting.empty()) {
            if (!more) break;
            start();  // RFC 8305 5: a failed attempt starts the next one at once
            continue;
        }
        const Clock::time_point now = Clock::now();
        int32_t wait = TimeoutInfinite;
        if (!unlimited) wait = now >= end ? 0 : MillisecondsUntil(end, now);
        if (more && overlap) {
            const int32_t delay = now >= next_start ? 0 : MillisecondsUntil(next_start, now);
            if (wait == TimeoutInfinite || delay < wait) wait = delay;
        }
        TIdSocketHandles writable;
        for (const Attempt& attempt : waiting) writable.push_back(attempt.socket->Handle());
        const int32_t ready = stack.SelectSockets(nullptr, &writable, nullptr, wait);
        if (ready > 0) {
            // The ends are taken in the order the addresses were tried.
            for (auto it = waiting.begin(); it != waiting.end();) {
                TIdSocketHandle* socket = it->socket;
                if (std::find(writable.begin(), writable.end(), socket->Handle()) ==
                    writable.end()) {
                    ++it;
                    continue;
                }
                const int32_t error = socket->PendingError();
                if (error == 0) {
                    // The peer is the address connected to; the local one is read when it is
                    // asked for.
                    socket->RefreshLocalLater();
                    winner = socket;
                    waiting.erase(it);
                    break;
                }
                socket->CloseSocket();
                failures.push_back({it->index, addresses[it->index], error});
                it = waiting.erase(it);
            }
            continue;
        }
        // Nothing ended within the wait: its limit passed, or it is time for the next attempt.
        if (!more || !overlap || (!unlimited && Clock::now() >= end)) break;
        start();
    }
    // The losers and the attempts still waiting are given up.
    for (const Attempt& attempt : waiting) {
        attempt.socket->CloseSocket();
        if (winner == nullptr) {
            failures.push_back({attempt.index, addresses[attempt.index], kConnectTimedOut});
        }
    }
    if (winner != nullptr) {
        if (winner != binding_.get()) {
            for (std::unique_ptr<TIdSocketHandle>& socket : extra) {
                if (socket.get() == winner) binding_ = std::move(socket);
            }
        }
        return 0;
    }
    std::sort(failures.begin(), failures.end(),
              [](const FailedAttempt& a, const FailedAttempt& b) { return a.Index < b.Index; });
    if (!waiting.empty() || failures.empty()) return kConnectTimedOut;
    // Every attempt failed: the error of the address tried first.
    return failures.front().Error;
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
    return ReceiveWithinImpl(buffer, length, milliseconds, timed_out, false);
}

int32_t TIdIOHandlerSocket::SocketReceiveWithin(void* buffer, int32_t length, int32_t milliseconds,
                                                bool& timed_out) {
    return ReceiveWithinImpl(buffer, length, milliseconds, timed_out, true);
}

int32_t TIdIOHandlerSocket::WaitThenReceive(void* buffer, int32_t length, int32_t milliseconds,
                                            bool& timed_out, bool socket_only) {
    if (!socket_only) return TIdIOHandler::ReceiveWithin(buffer, length, milliseconds, timed_out);
    timed_out = !TIdIOHandlerSocket::WaitReadable(milliseconds);
    return timed_out ? -1 : TIdIOHandlerSocket::Receive(buffer, length);
}

int32_t TIdIOHandlerSocket::ReceiveWithinImpl(void* buffer, int32_t length, int32_t milliseconds,
                                              bool& timed_out, bool socket_only) {
    timed_out = false;
    // A negative limit other than TimeoutInfinite is the wait's own error (EINVAL).
    if (milliseconds < 0 && milliseconds != TimeoutInfinite) {
        return WaitThenReceive(buffer, length, milliseconds, timed_out, socket_only);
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
                return WaitThenReceive(buffer, length, left, timed_out, socket_only);
            }
        }
        const int32_t most = limited ? left - left / 8 - kKernelTimerMarginMs : TimeoutInfinite;
        const int32_t n = binding_->ReceiveWaiting(buffer, length, most);
        if (n == TIdSocketHandle::kCannotWait) {
            return WaitThenReceive(buffer, length, left, timed_out, socket_only);
        }
        if (n != Id_SOCKET_ERROR) return n;
        const int32_t error = GlobalStack()->ReadErrorNumber();
        if (error != Id_WSAEWOULDBLOCK && error != Id_WSAEINTR) return n;
        // The kernel's limit, or a signal, ended the receive before the wait's end: what is
        // left of the wait is waited for again.
    }
}

}  // namespace korvalo
