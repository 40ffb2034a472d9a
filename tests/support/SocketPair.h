// A connected pair of stream sockets for connection tests that need no listener: one end for
// the code under test, the other driven by the test. AF_UNIX or TCP over loopback.
#pragma once

#include <cstddef>
#include <string>

namespace korvalo::test {

class SocketPair {
  public:
    enum Kind { kUnix, kLoopback };

    explicit SocketPair(Kind kind = kUnix);
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    ~SocketPair();

    // The end for the code under test; -1 once released.
    int Local() const noexcept { return local_; }
    // Hands the local end to a transport that closes it.
    int ReleaseLocal() noexcept;
    // The end the test drives; -1 once closed.
    int Peer() const noexcept { return peer_; }

    // Writes all of `bytes` to the peer end (fails the test on error).
    void Send(const std::string& bytes);
    // Reads what arrives at the peer end within `timeout_ms`, until `count` bytes are there
    // or the local end closes.
    std::string Receive(size_t count, int timeout_ms = 5000);
    // Reads until the local end closes or `timeout_ms` passes.
    std::string ReceiveAll(int timeout_ms = 5000);
    // True when the local end has closed (end of stream at the peer), within `timeout_ms`.
    bool PeerSeesClose(int timeout_ms = 5000);

    void ClosePeer() noexcept;
    // Closes the peer end with a reset instead of an orderly close (TCP only).
    void ResetPeer() noexcept;
    void ShutdownPeerWrite() noexcept;

  private:
    int local_ = -1;
    int peer_ = -1;
    Kind kind_;
};

}  // namespace korvalo::test
