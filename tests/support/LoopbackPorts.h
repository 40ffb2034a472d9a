// Ports on the loopback interface for tests that need one nobody uses, or a peer to probe.
#pragma once

namespace korvalo::test {

// A TCP port on 127.0.0.1 that nobody listens on: bound with port 0 (the system's choice) to be
// sure it is free, then released. 0 when no socket can be bound.
int UnusedLoopbackPort();

// Whether a TCP connect to 127.0.0.1:`port` is accepted now.
bool LoopbackAccepts(int port);

// A socket bound to 0.0.0.0:`port` without SO_REUSEADDR and not listening, so that another bind
// to the port fails with EADDRINUSE while it lives. Ok() is false when the port was taken.
class PortBlocker {
  public:
    explicit PortBlocker(int port);
    ~PortBlocker();
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;
    bool Ok() const noexcept { return fd_ >= 0; }
    int Fd() const noexcept { return fd_; }

  private:
    int fd_ = -1;
};

// The first of `count` consecutive free ports below the ephemeral range (from 20000, spread by
// the process id so parallel test programs rarely meet), so that no connect of another program
// takes one of them meanwhile; 0 when none is found.
int FreePortRun(int count);

}  // namespace korvalo::test
