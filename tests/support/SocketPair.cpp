// Connected socket pairs for tests.
#include "support/SocketPair.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace korvalo::test {

namespace {

// Clamped at 0 because poll() takes a negative timeout as "wait forever". The cast truncates, so
// 0.9 ms left becomes 0 and poll() only checks.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

SocketPair::SocketPair(Kind kind) : kind_(kind) {
    if (kind == kUnix) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
            return;
        }
        local_ = fds[0];
        peer_ = fds[1];
        return;
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is still 0, so bind() picks a free one; getsockname() writes it back
    // into `address` for the connect below.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
        if (listener >= 0) ::close(listener);
        return;
    }
    local_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can drive both ends: the kernel finishes the handshake through the listen queue,
    // so this blocking connect returns before accept4() runs.
    if (local_ < 0 || ::connect(local_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ADD_FAILURE() << "loopback connect: " << std::strerror(errno);
    } else {
        peer_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer_ < 0) ADD_FAILURE() << "accept: " << std::strerror(errno);
    }
    ::close(listener);
}

SocketPair::~SocketPair() {
    if (local_ >= 0) ::close(local_);
    ClosePeer();
}

// From here the caller owns the descriptor: with local_ at -1 the destructor skips it.
int SocketPair::ReleaseLocal() noexcept {
    int fd = local_;
    local_ = -1;
    return fd;
}

void SocketPair::Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // With MSG_NOSIGNAL a closed local end gives EPIPE, reported below, instead of a SIGPIPE
        // that would kill the test process.
        ssize_t n = ::send(peer_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "send to peer: " << std::strerror(errno);
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

std::string SocketPair::Receive(size_t count, int timeout_ms) {
    std::string result;
    // One deadline covers the whole call, so bytes that trickle in don't extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char chunk[65536];
    while (result.size() < count) {
        pollfd p{peer_, POLLIN, 0};
        int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // Never reads past `count`; later bytes stay queued for the next call. For 70000, a first
        // full chunk of 65536 leaves at most 4464 to ask for.
        ssize_t n = ::recv(peer_, chunk, std::min(sizeof chunk, count - result.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.append(chunk, static_cast<size_t>(n));
    }
    return result;
}

std::string SocketPair::ReceiveAll(int timeout_ms) {
    // The largest size_t, a count that is never reached, so only close, error or timeout ends the
    // read.
    return Receive(static_cast<size_t>(-1), timeout_ms);
}

bool SocketPair::PeerSeesClose(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char chunk[4096];
    for (;;) {
        pollfd p{peer_, POLLIN, 0};
        int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // Discards pending data, since end of stream comes after it; call Receive first for bytes
        // that matter.
        ssize_t n = ::recv(peer_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;  // end of stream or reset: the other end is gone
    }
}

void SocketPair::ClosePeer() noexcept {
    if (peer_ >= 0) ::close(peer_);
    // Makes a repeated call, and the destructor's, harmless: the number may by then belong to
    // another descriptor.
    peer_ = -1;
}

void SocketPair::ResetPeer() noexcept {
    if (peer_ < 0) return;
    if (kind_ == kLoopback) {
        linger option{1, 0};  // close with RST
        ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    }
    ClosePeer();
}

void SocketPair::ShutdownPeerWrite() noexcept {
    // The local end reads end of stream, but peer_ stays open, so Receive still works.
    if (peer_ >= 0) ::shutdown(peer_, SHUT_WR);
}

}  // namespace korvalo::test
