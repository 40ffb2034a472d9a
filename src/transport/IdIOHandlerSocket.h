// The socket transport: a TCP socket that resolves, binds, connects (optionally within a time
// limit, on a connect thread), waits, receives, sends and closes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/IdIOHandler.h"
#include "transport/IdSocketHandle.h"
#include "transport/IdSocksInfo.h"

namespace korvalo {

class TIdIOHandlerSocket : public TIdIOHandler {
  public:
    // The slice in which a timed connect looks whether the connect thread has finished.
    static constexpr int32_t ConnectPollStep = 125;

    explicit TIdIOHandlerSocket(TComponent* owner = nullptr) : TIdIOHandler(owner) {}
    // Closes the socket, frees the proxy settings it owns, then the binding.
    ~TIdIOHandlerSocket() override;

    // Closes the socket if one is open.
    void Close() override;
    // Allocates, binds (always: the any-address and a system port when nothing is configured),
    // resolves, connects. Time-outs TimeoutDefault and 0 connect in the calling thread without a
    // limit; TimeoutInfinite and positive counts connect on a connect thread.
    void ConnectClient(const std::string& host, int32_t port, const std::string& bound_ip,
                       int32_t bound_port, int32_t bound_port_min, int32_t bound_port_max,
                       int32_t timeout) override;
    bool IsConnected() override;
    // Creates the binding, or closes and resets the one there is.
    void Open() override;
    bool WaitReadable(int32_t milliseconds) override;
    // Raise EIdClosedSocket ("Disconnected.") when no socket is open.
    int32_t Receive(void* buffer, int32_t length) override;
    int32_t Send(const void* buffer, int32_t length) override;

    TIdSocketHandle* Binding() const noexcept { return binding_.get(); }
    bool UseNagle() const noexcept { return use_nagle_; }
    void SetUseNagle(bool use_nagle) noexcept { use_nagle_ = use_nagle; }
    // Created with its defaults on first use, owned by this transport.
    TIdSocksInfo* SocksInfo();
    // Settings owned elsewhere are forgotten when they are destroyed.
    void SetSocksInfo(TIdSocksInfo* socks_info);

  protected:
    void Notification(TComponent* component, TOperation operation) override;

  private:
    void ConnectWithTimeout(int32_t timeout);

    std::unique_ptr<TIdSocketHandle> binding_;
    bool use_nagle_ = true;
    TIdSocksInfo* socks_info_ = nullptr;  // owned when its owner is this transport
};

}  // namespace korvalo
