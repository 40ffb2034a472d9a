// The socket stack over the Linux IPv4 and IPv6 socket and resolver calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/IdStack.h"

namespace korvalo {

class TIdStackLinux : public TIdStack {
  public:
    TIdStackLinux() = default;

    int32_t BindSocket(int32_t handle, int32_t family, const std::string& address,
                       int32_t port) override;
    int32_t CloseDescriptor(int32_t handle) override;
    int32_t ConnectSocket(int32_t handle, int32_t family, const std::string& address,
                          int32_t port) override;
    // A reentrant lookup (gethostbyname_r), safe on several threads at once; its failure raises
    // the resolver's error number (1 to 4).
    std::string LookupHost(const std::string& host) override;
    // A reentrant lookup of every address (getaddrinfo, sorted by the rules of RFC 6724 and
    // /etc/gai.conf); its failures become the resolver's error numbers 1 to 4.
    std::vector<std::string> LookupAddresses(const std::string& host) override;
    std::string LocalHostName() override;
    uint16_t HostToNet16(uint16_t value) override;
    uint16_t NetToHost16(uint16_t value) override;
    uint32_t HostToNet32(uint32_t value) override;
    uint32_t NetToHost32(uint32_t value) override;
    int32_t ReceiveBytes(int32_t handle, void* buffer, int32_t length, int32_t flags) override;
    int32_t ReceiveOnce(int32_t handle, void* buffer, int32_t length, int32_t flags) override;
    int32_t SetSocketBlocking(int32_t handle, bool blocking) override;
    // Waits with poll, so handles of any number (also 1024 and above) can be waited on.
    int32_t SelectSockets(TIdSocketHandles* read, TIdSocketHandles* write, TIdSocketHandles* error,
                          int32_t timeout) override;
    int32_t SendBytes(int32_t handle, const void* buffer, int32_t length, int32_t flags) override;
    int32_t SetSocketOption(int32_t handle, int32_t level, int32_t option, const void* value,
                            int32_t length) override;
    int32_t GetSocketOption(int32_t handle, int32_t level, int32_t option, void* value,
                            int32_t& length) override;
    // Sockets are created close-on-exec, so a child process of the host never inherits one.
    int32_t CreateSocket(int32_t family, int32_t type, int32_t protocol) override;
    int32_t ShutdownSocket(int32_t handle, int32_t how) override;
    int32_t ReadErrorNumber() override;
    void PeerAddress(int32_t handle, int32_t& family, std::string& address, int32_t& port) override;
    void LocalSocketAddress(int32_t handle, int32_t& family, std::string& address,
                            int32_t& port) override;
    std::string AddressToText(const TIdIn4Addr& address) override;
    TIdIn4Addr TextToAddress(const std::string& text) override;
};

// The default StackClass.
std::unique_ptr<TIdStack> NewStackLinux();

}  // namespace korvalo
