// One socket with its local and remote addresses, its bind policy and its readiness wait.
#pragma once

#include <cstdint>
#include <string>

#include "transport/IdStack.h"

namespace korvalo {

// Uses GlobalStack(): whoever owns a handle holds a stack share for as long as the handle lives
// (the transport that owns it is a component).
class TIdSocketHandle {
  public:
    TIdSocketHandle() = default;
    TIdSocketHandle(const TIdSocketHandle&) = delete;
    TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;
    // Closes the socket.
    virtual ~TIdSocketHandle();

    // Copies IP, Port, PeerIP and PeerPort.
    void Assign(const TIdSocketHandle& source);

    // Closes any open socket, then opens a new one of `family` (IPv4 or IPv6).
    void AllocateSocket(int32_t type, int32_t protocol, int32_t family = Id_PF_INET);
    // Binds to IP:Port, or, when Port is 0 and both ClientPortMin and ClientPortMax are set, to
    // the first free port from ClientPortMax down to ClientPortMin.
    void BindLocal();
    // One bind to IP:Port: false when the address is in use, raises on any other failure.
    bool TryBind();
    void SetPeer(const std::string& address, int32_t port);
    // Sets a socket option; raises on failure.
    void SetOption(int32_t level, int32_t option, const void* value, int32_t length);
    // Connects to PeerIP:PeerPort and returns the system call's result unchecked, so the caller
    // reads the error number (on a non-blocking socket 115: the connect goes on, see
    // WaitWritable). On success both addresses are refreshed from the socket.
    virtual int32_t ConnectToPeer(int32_t family);
    // True when data can be read or the peer has closed within `timeout` milliseconds
    // (TimeoutInfinite: no limit). Raises EIdConnClosedGracefully when no socket is open.
    bool WaitReadable(int32_t timeout);
    // True when a send can make progress (or a pending connect has ended, well or not) within
    // `timeout` milliseconds. Raises EIdConnClosedGracefully when no socket is open.
    bool WaitWritable(int32_t timeout);
    // The socket's pending error (SO_ERROR), cleared by the read; 0 when there is none.
    int32_t PendingError();
    // The system call's byte count or -1, unchecked.
    int32_t Receive(void* buffer, int32_t length, int32_t flags);
    int32_t Send(const void* buffer, int32_t length, int32_t flags);
    // ReceiveWaiting's result when this socket cannot wait in the kernel (it then stays as it
    // was, and the caller waits with WaitReadable).
    static constexpr int32_t kCannotWait = -2;
    // One receive that waits in the kernel for the first byte, at most about `most_ms`
    // milliseconds (TimeoutInfinite: no limit): the socket is made blocking for it, and the
    // kernel's receive limit (SO_RCVTIMEO) is set, an eighth below `most_ms`, only when the one
    // in force could outlast `most_ms`. The byte count, 0 at the peer's close, or -1 with the error
    // number: Id_WSAEWOULDBLOCK when the limit passed, Id_WSAEINTR when a signal came (not
    // retried). Calls that pass Id_MSG_DONTWAIT still never wait.
    int32_t ReceiveWaiting(void* buffer, int32_t length, int32_t most_ms);
    // Shuts the socket down in both directions and closes it, once; Handle keeps its number.
    virtual void CloseSocket();
    // Forgets the descriptor and the peer, and with `reset_local` the local address too.
    void ResetHandle(bool reset_local);
    void RefreshLocal();
    void RefreshPeer();
    // The local address is read from the socket only when IP or Port is first asked for (a
    // connect that did not bind leaves it to the kernel).
    void RefreshLocalLater() noexcept { local_stale_ = true; }

    int32_t Handle() const noexcept { return handle_; }
    // The family of the socket last allocated.
    int32_t Family() const noexcept { return family_; }
    bool HandleAllocated() const noexcept { return handle_allocated_; }
    const std::string& IP() const {
        RefreshStaleLocal();
        return ip_;
    }
    void SetIP(const std::string& ip) {
        local_stale_ = false;
        ip_ = ip;
    }
    const std::string& PeerIP() const noexcept { return peer_ip_; }
    int32_t Port() const {
        RefreshStaleLocal();
        return port_;
    }
    void SetPort(int32_t port) noexcept {
        local_stale_ = false;
        port_ = port;
    }
    int32_t PeerPort() const noexcept { return peer_port_; }
    int32_t ClientPortMin() const noexcept { return client_port_min_; }
    void SetClientPortMin(int32_t port) noexcept { client_port_min_ = port; }
    int32_t ClientPortMax() const noexcept { return client_port_max_; }
    void SetClientPortMax(int32_t port) noexcept { client_port_max_ = port; }

  private:
    // Reads the local address now when RefreshLocalLater asked for it (failures leave it as
    // it was).
    void RefreshStaleLocal() const;

    int32_t handle_ = -1;
    int32_t family_ = Id_PF_INET;
    bool handle_allocated_ = false;
    mutable std::string ip_;
    std::string peer_ip_;
    mutable int32_t port_ = 0;
    mutable bool local_stale_ = false;
    int32_t peer_port_ = 0;
    int32_t client_port_min_ = 0;
    int32_t client_port_max_ = 0;
    // The socket waits in its calls (see ReceiveWaiting), and the receive limit in force on it
    // in milliseconds (0: none, the kernel's default).
    bool blocking_ = false;
    bool cannot_wait_ = false;  // a step of ReceiveWaiting failed on this socket
    int32_t receive_limit_ms_ = 0;
};

}  // namespace korvalo
