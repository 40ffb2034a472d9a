// One socket with its local and remote addresses, its bind policy and its readiness wait.
#include "transport/IdSocketHandle.h"

#include <sys/time.h>

#include <algorithm>

#include "runtime/IdException.h"
#include "runtime/Text.h"
#include "transport/IdStack.h"

namespace korvalo {

namespace {
TIdStack& Stack() { return *GlobalStack(); }

constexpr int32_t kAddressInUse = 98;  // EADDRINUSE
}  // namespace

TIdSocketHandle::~TIdSocketHandle() { CloseSocket(); }

// Copies the addresses only. The descriptor stays with the source, so two handles never close the
// same socket.
void TIdSocketHandle::Assign(const TIdSocketHandle& source) {
    ip_ = source.IP();
    port_ = source.Port();
    local_stale_ = false;
    peer_ip_ = source.peer_ip_;
    peer_port_ = source.peer_port_;
}

void TIdSocketHandle::AllocateSocket(int32_t type, int32_t protocol, int32_t family) {
    // The flags and the receive limit describe the old descriptor and start afresh with the new
    // one. handle_allocated_ is set last, so an exception while creating the socket leaves this
    // handle closed.
    CloseSocket();
    local_stale_ = false;
    blocking_ = false;
    cannot_wait_ = false;
    receive_limit_ms_ = 0;
    handle_ = Stack().NewSocketHandle(type, protocol, family);
    family_ = family;
    handle_allocated_ = true;
}

void TIdSocketHandle::BindLocal() {
    if (port_ == 0 && client_port_min_ != 0 && client_port_max_ != 0) {
        if (client_port_min_ > client_port_max_) {
            throw EIdInvalidPortRange(
                Format("Invalid Port Range (%d - %d)",
                       {int64_t{client_port_min_}, int64_t{client_port_max_}}));
        }
        // Tried from the top down: a range of 5000 to 5002 tries 5002, then 5001, then 5000, and
        // stops at the first that binds.
        for (int32_t port = client_port_max_; port >= client_port_min_; --port) {
            port_ = port;
            if (TryBind()) return;
        }
        throw EIdCanNotBindPortInRange(
            Format("Can not bind in port range (%d - %d)",
                   {int64_t{client_port_min_}, int64_t{client_port_max_}}));
    }
    if (!TryBind()) throw EIdCouldNotBindSocket();
}

bool TIdSocketHandle::TryBind() {
    TIdStack& stack = Stack();
    if (stack.CheckSocketResult(stack.BindSocket(handle_, family_, ip_, port_), {kAddressInUse})) {
        return false;
    }
    // Reads back what the kernel assigned, for instance the real port when port 0 was asked for.
    RefreshLocal();
    return true;
}

void TIdSocketHandle::SetPeer(const std::string& address, int32_t port) {
    peer_ip_ = address;
    peer_port_ = port;
}

void TIdSocketHandle::SetOption(int32_t level, int32_t option, const void* value, int32_t length) {
    TIdStack& stack = Stack();
    stack.CheckSocketResult(stack.SetSocketOption(handle_, level, option, value, length));
}

int32_t TIdSocketHandle::ConnectToPeer(int32_t family) {
    const int32_t result = Stack().ConnectSocket(handle_, family, peer_ip_, peer_port_);
    // After an error result the peer address stays as SetPeer stored it, and the local one as it
    // was.
    if (result != Id_SOCKET_ERROR) {
        RefreshLocal();
        RefreshPeer();
    }
    return result;
}

bool TIdSocketHandle::WaitReadable(int32_t timeout) {
    if (!handle_allocated_) throw EIdConnClosedGracefully();
    TIdSocketHandles read{handle_};
    return Stack().SelectSockets(&read, nullptr, nullptr, timeout) == 1;
}

bool TIdSocketHandle::WaitWritable(int32_t timeout) {
    if (!handle_allocated_) throw EIdConnClosedGracefully();
    TIdSocketHandles write{handle_};
    return Stack().SelectSockets(nullptr, &write, nullptr, timeout) == 1;
}

int32_t TIdSocketHandle::PendingError() {
    TIdStack& stack = Stack();
    int32_t error = 0;
    int32_t length = sizeof error;
    // Reading SO_ERROR also clears it in the kernel, so a caller must keep the value returned
    // here; 0 means no error is pending.
    if (stack.GetSocketOption(handle_, Id_SOL_SOCKET, Id_SO_ERROR, &error, length) ==
        Id_SOCKET_ERROR) {
        return stack.ReadErrorNumber();
    }
    return error;
}

int32_t TIdSocketHandle::Receive(void* buffer, int32_t length, int32_t flags) {
    return Stack().ReceiveBytes(handle_, buffer, length, flags);
}

// Switches the socket to blocking once, sets the kernel's receive limit when the present one does
// not fit, then makes one receive. It can return before most_ms has passed, so the caller has to
// wait for the rest. kCannotWait means nothing was received and another way of waiting is needed;
// it is remembered until the next AllocateSocket.
int32_t TIdSocketHandle::ReceiveWaiting(void* buffer, int32_t length, int32_t most_ms) {
    if (cannot_wait_) return kCannotWait;
    TIdStack& stack = Stack();
    if (!blocking_) {
        if (stack.SetSocketBlocking(handle_, true) != 0) {
            cannot_wait_ = true;
            return kCannotWait;
        }
        blocking_ = true;
    }
    const bool unlimited = most_ms == TimeoutInfinite;
    // A limit of 0 means none is set, which suits only an unlimited wait. Otherwise a limit no
    // longer than the wait will do, even for an unlimited one, as the caller can wait again.
    const bool keep =
        receive_limit_ms_ == 0 ? unlimited : unlimited || receive_limit_ms_ <= most_ms;
    if (!keep) {
        // An eighth below the most, so that the limit serves the waits that follow, each a
        // little shorter, without being set again.
        const int32_t limit = unlimited ? 0 : std::max(most_ms - most_ms / 8, 1);
        // For a wait of 30000 ms the limit is 26250, written as 26 s and 250000 us. A following
        // wait of 27000 keeps it, one of 26000 sets 22750. The limit is at least 1 because a zero
        // timeval would mean no limit at all.
        timeval value{};
        value.tv_sec = limit / 1000;
        value.tv_usec = (limit % 1000) * 1000;
        if (stack.SetSocketOption(handle_, Id_SOL_SOCKET, Id_SO_RCVTIMEO, &value,
                                  static_cast<int32_t>(sizeof value)) != 0) {
            // The socket is blocking now: it stays so, since every other call passes
            // Id_MSG_DONTWAIT; only this way of waiting is given up.
            cannot_wait_ = true;
            return kCannotWait;
        }
        // Recorded only once the kernel has accepted it, so the test above compares with the limit
        // in force.
        receive_limit_ms_ = limit;
    }
    return stack.ReceiveOnce(handle_, buffer, length, 0);
}

int32_t TIdSocketHandle::Send(const void* buffer, int32_t length, int32_t flags) {
    return Stack().SendBytes(handle_, buffer, length, flags);
}

void TIdSocketHandle::CloseSocket() {
    if (!handle_allocated_) return;
    // Cleared first, so a second call, such as the destructor's, does nothing and cannot close a
    // descriptor number the system has since given to something else.
    handle_allocated_ = false;
    TIdStack& stack = Stack();
    stack.ShutdownSocket(handle_, Id_SD_Both);
    stack.CloseDescriptor(handle_);
}

// Forgets the descriptor without closing it, so CloseSocket has to come first if the socket is
// open.
void TIdSocketHandle::ResetHandle(bool reset_local) {
    handle_ = Id_INVALID_SOCKET;
    handle_allocated_ = false;
    local_stale_ = false;
    peer_ip_.clear();
    peer_port_ = 0;
    if (reset_local) {
        ip_.clear();
        port_ = 0;
    }
}

void TIdSocketHandle::RefreshStaleLocal() const {
    if (!local_stale_) return;
    // Cleared before the attempt, so a failed lookup is not repeated on every later read of the
    // address.
    local_stale_ = false;
    if (!handle_allocated_) return;
    try {
        const_cast<TIdSocketHandle*>(this)->RefreshLocal();
    } catch (const EIdSocketError&) {
        // The address stays as it was set.
    }
}

void TIdSocketHandle::RefreshLocal() {
    local_stale_ = false;
    int32_t family = 0;
    Stack().LocalSocketAddress(handle_, family, ip_, port_);
}

void TIdSocketHandle::RefreshPeer() {
    int32_t family = 0;
    Stack().PeerAddress(handle_, family, peer_ip_, peer_port_);
}

}  // namespace korvalo
