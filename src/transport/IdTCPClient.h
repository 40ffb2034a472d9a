// The TCP client: a buffered connection with a connect target, an optional local address and
// port range, and a Connect that creates its socket transport (complete here, for callers of
// SocketTransport) when none is set.
#pragma once

#include <cstdint>
#include <string>

#include "transport/IdIOHandlerSocket.h"
#include "transport/IdTCPConnection.h"

namespace korvalo {

class TIdTCPClient : public TIdTCPConnection {
  public:
    explicit TIdTCPClient(TComponent* owner = nullptr) : TIdTCPConnection(owner) {}

    // Raises EIdAlreadyConnected when the transport is connected. Creates and owns a socket
    // transport when none is set (it reports its status through the client's OnStatus, as
    // sender). If a step after that fails, the connection is dropped and the error passes on
    // unchanged. TimeoutDefault and 0: no time limit; TimeoutInfinite or a positive count of
    // milliseconds: a timed connect.
    virtual void Connect(int32_t timeout = TimeoutDefault);
    // Connects, reads until the peer closes, and disconnects (also when the read fails).
    virtual std::string ConnectAndReadAll();
    // Fires OnConnected.
    virtual void NotifyConnected();

    const std::string& BoundIP() const noexcept { return bound_ip_; }
    void SetBoundIP(const std::string& value) { bound_ip_ = value; }
    int32_t BoundPort() const noexcept { return bound_port_; }
    void SetBoundPort(int32_t value) noexcept { bound_port_ = value; }
    // The local port range, tried from the top down when BoundPort is 0 and both are set.
    int32_t BoundPortMax() const noexcept { return bound_port_max_; }
    void SetBoundPortMax(int32_t value) noexcept { bound_port_max_ = value; }
    int32_t BoundPortMin() const noexcept { return bound_port_min_; }
    void SetBoundPortMin(int32_t value) noexcept { bound_port_min_ = value; }
    const std::string& Host() const noexcept { return host_; }
    virtual void SetHost(const std::string& value) { host_ = value; }
    int32_t Port() const noexcept { return port_; }
    virtual void SetPort(int32_t value) { port_ = value; }
    const std::string& Username() const noexcept { return username_; }
    void SetUsername(const std::string& value) { username_ = value; }
    const std::string& Password() const noexcept { return password_; }
    void SetPassword(const std::string& value) { password_ = value; }

    // Fired after a successful connect, with the client as sender.
    TNotifyEvent OnConnected;

  private:
    std::string bound_ip_;
    int32_t bound_port_ = 0;
    int32_t bound_port_max_ = 0;
    int32_t bound_port_min_ = 0;
    std::string host_;
    std::string password_;
    int32_t port_ = 0;
    std::string username_;
};

}  // namespace korvalo
