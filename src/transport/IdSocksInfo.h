// Proxy settings of a socket transport. The defaults select no proxy; negotiation with a SOCKS
// proxy is not built, so a transport refuses to connect through one.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/IdBaseComponent.h"

namespace korvalo {

enum TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum TSocksAuthentication { saNoAuthentication, saUsernamePassword };

class TIdSocksInfo : public TIdBaseComponent {
  public:
    static constexpr int32_t DefaultPort = 1080;  // the SOCKS port (RFC 1928 section 3)

    explicit TIdSocksInfo(TComponent* owner = nullptr) : TIdBaseComponent(owner) {}

    TSocksVersion Version() const noexcept { return version_; }
    void SetVersion(TSocksVersion version) noexcept { version_ = version; }
    TSocksAuthentication Authentication() const noexcept { return authentication_; }
    void SetAuthentication(TSocksAuthentication value) noexcept { authentication_ = value; }
    const std::string& Host() const noexcept { return host_; }
    void SetHost(const std::string& host) { host_ = host; }
    int32_t Port() const noexcept { return port_; }
    void SetPort(int32_t port) noexcept { port_ = port; }
    const std::string& Username() const noexcept { return username_; }
    void SetUsername(const std::string& username) { username_ = username; }
    const std::string& Password() const noexcept { return password_; }
    void SetPassword(const std::string& password) { password_ = password; }

  private:
    TSocksVersion version_ = svNoSocks;
    TSocksAuthentication authentication_ = saNoAuthentication;
    std::string host_;
    int32_t port_ = DefaultPort;
    std::string username_;
    std::string password_;
};

}  // namespace korvalo
