// The socket transport and its timed connect on a connect thread.
#include "transport/IdIOHandlerSocket.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "transport/IdStack.h"

namespace korvalo {

namespace {

constexpr int32_t kBadDescriptor = 9;  // EBADF
constexpr int32_t kNotASocket = 88;    // ENOTSOCK

void SleepMilliseconds(int32_t milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Runs one blocking connect of a socket handle. The terminated flag is set by the thread when
// the connect has ended, and by the caller when it gives up; ErrorMessage is written before the
// thread sets the flag and read only after the caller has seen it set.
class TIdConnectThread {
  public:
    explicit TIdConnectThread(TIdSocketHandle& binding) : binding_(binding) {}
    TIdConnectThread(const TIdConnectThread&) = delete;
    TIdConnectThread& operator=(const TIdConnectThread&) = delete;
    // Joined on every path.
    ~TIdConnectThread() { WaitFor(); }

    void Start() {
        thread_ = std::thread([this] { Execute(); });
    }
    void Terminate() noexcept { terminated_.store(true, std::memory_order_release); }
    bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
    void WaitFor() {
        if (thread_.joinable()) thread_.join();
    }
    const std::string& ErrorMessage() const noexcept { return error_message_; }

  private:
    void Execute() {
        try {
            // A socket closed under the connect (the caller gave up) fails with 9 or 88.
            GlobalStack()->CheckSocketResult(binding_.ConnectToPeer(Id_PF_INET),
                                             {kBadDescriptor, kNotASocket});
        } catch (const Exception& e) {
            error_message_ = e.Message();
        } catch (const std::exception& e) {
            error_message_ = e.what();
        }
        Terminate();
    }

    TIdSocketHandle& binding_;
    std::string error_message_;
    std::atomic<bool> terminated_{false};
    std::thread thread_;
};

}  // namespace

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
    Close();
    if (socks_info_ != nullptr && socks_info_->Owner() == this) delete socks_info_;
    socks_info_ = nullptr;
    binding_.reset();
}

void TIdIOHandlerSocket::Close() {
    if (binding_) binding_->CloseSocket();
}

void TIdIOHandlerSocket::ConnectClient(const std::string& host, int32_t port,
                                       const std::string& bound_ip, int32_t bound_port,
                                       int32_t bound_port_min, int32_t bound_port_max,
                                       int32_t timeout) {
    // No proxy negotiation is built: connecting to a configured proxy and then talking to it
    // as if it were the target would send the session to the wrong peer.
    if (SocksInfo()->Version() != svNoSocks) {
        throw EIdSocksError("SOCKS proxy negotiation is not supported.");
    }
    const std::string& target_host = host;
    const int32_t target_port = port;
    if (!binding_) binding_ = std::make_unique<TIdSocketHandle>();
    TIdStack& stack = *GlobalStack();

    binding_->AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
    binding_->SetIP(bound_ip);
    binding_->SetPort(bound_port);
    binding_->SetClientPortMin(bound_port_min);
    binding_->SetClientPortMax(bound_port_max);
    binding_->BindLocal();

    if (!stack.IsDottedQuad(target_host)) ReportStatus(hsResolving, {target_host});
    binding_->SetPeer(stack.HostToAddress(target_host), target_port);
    if (!use_nagle_) {
        const int32_t on = 1;
        binding_->SetOption(Id_SOL_TCP, Id_TCP_NODELAY, &on, sizeof on);
    }
    ReportStatus(hsConnecting, {binding_->PeerIP()});

    if (timeout == TimeoutDefault || timeout == 0) {
        stack.CheckSocketResult(binding_->ConnectToPeer(Id_PF_INET));
    } else {
        ConnectWithTimeout(timeout);
    }
}

void TIdIOHandlerSocket::ConnectWithTimeout(int32_t timeout) {
    const bool infinite = timeout == TimeoutInfinite;
    auto thread = std::make_unique<TIdConnectThread>(*binding_);
    thread->Start();

    int32_t remaining = infinite ? ConnectPollStep + 1 : timeout;
    while (remaining > ConnectPollStep) {
        SleepMilliseconds(ConnectPollStep);
        remaining = infinite ? ConnectPollStep + 1 : remaining - ConnectPollStep;
        if (thread->Terminated()) {
            remaining = 0;
            break;
        }
    }
    SleepMilliseconds(remaining);

    if (thread->Terminated()) {
        if (!thread->ErrorMessage().empty()) throw EIdConnectException(thread->ErrorMessage());
        return;  // connected; the thread is joined as it goes
    }
    // Time is up: the shutdown makes a blocked connect return, then the thread ends. The
    // number stays taken until the thread is joined: a thread that has not reached its connect
    // yet then meets a non-socket (88) rather than a descriptor opened meanwhile elsewhere.
    thread->Terminate();
    binding_->CloseSocketKeepingHandle();
    thread->WaitFor();
    binding_->ReleaseHandle();
    throw EIdConnectTimeout();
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

int32_t TIdIOHandlerSocket::Receive(void* buffer, int32_t length) {
    if (!IsConnected()) throw EIdClosedSocket();
    return binding_->Receive(buffer, length, 0);
}

int32_t TIdIOHandlerSocket::Send(const void* buffer, int32_t length) {
    if (!IsConnected()) throw EIdClosedSocket();
    return binding_->Send(buffer, length, 0);
}

TIdSocksInfo* TIdIOHandlerSocket::SocksInfo() {
    if (socks_info_ == nullptr) socks_info_ = new TIdSocksInfo(this);
    return socks_info_;
}

void TIdIOHandlerSocket::SetSocksInfo(TIdSocksInfo* socks_info) {
    if (socks_info == socks_info_) return;
    if (socks_info_ != nullptr) {
        if (socks_info_->Owner() == this) {
            delete socks_info_;
        } else {
            RemoveFreeNotification(socks_info_);
        }
    }
    socks_info_ = socks_info;
    if (socks_info_ != nullptr && socks_info_->Owner() != this) FreeNotification(socks_info_);
}

void TIdIOHandlerSocket::Notification(TComponent* component, TOperation operation) {
    TIdIOHandler::Notification(component, operation);
    if (operation == TOperation::opRemove && component == socks_info_) socks_info_ = nullptr;
}

}  // namespace korvalo
