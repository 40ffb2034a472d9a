/*
 * Finds, probes and occupies TCP ports by trying the real socket calls instead of reading system
 * tables. FreePortRun builds on PortBlocker, whose successful bind proves a port free. A port
 * handed out by either finder is no longer held on return, so the test should bind it soon.
 */
#include "support/LoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace korvalo::test {

int UnusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    // After a bind to port 0, getsockname is what tells the port the system chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool LoopbackAccepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

PortBlocker::PortBlocker(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd_);
        // A failed bind leaves -1, which Ok() reports and the destructor skips.
        fd_ = -1;
    }
}

PortBlocker::~PortBlocker() {
    if (fd_ >= 0) ::close(fd_);
}

int FreePortRun(int count) {
    // Process id 1234 gives 234 * 20, so the search starts at 24680. The highest start is 29980,
    // and the run never passes 31999.
    for (int base = 20000 + (::getpid() % 500) * 20; base + count <= 32000; base += 7) {
        // Holds the ports of this attempt together; all are released before the function returns
        // or tries the next base.
        std::vector<std::unique_ptr<PortBlocker>> blockers;
        bool free = true;
        for (int i = 0; i < count && free; ++i) {
            blockers.push_back(std::make_unique<PortBlocker>(base + i));
            free = blockers.back()->Ok();
        }
        if (free) return base;
    }
    return 0;
}

}  // namespace korvalo::test
