// TLS test peers: a throwaway certificate authority made with the openssl command-line tool,
// and the TLS-capable aiosmtpd of tls_smtpd.py (STARTTLS or implicit TLS, AUTH LOGIN, PLAIN and
// XOAUTH2) that reports what each session did.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace korvalo::test {

// A certificate and its key, as PEM files.
struct CertificateFiles {
    std::string cert;
    std::string key;
};

class TestPki {
  public:
    // Makes a CA ("Korvalo Test CA") in a temporary directory. Ok() is false (and a test failure
    // recorded) when openssl failed.
    TestPki();
    bool Ok() const noexcept { return ok_; }
    const std::string& CaFile() const noexcept { return caCert_; }
    // A server certificate signed by this CA for the subject alternative names `sans`
    // ("DNS:localhost,IP:127.0.0.1"), common name `cn`; `expired` makes one valid in 2020 only.
    CertificateFiles Issue(const std::string& name, const std::string& cn, const std::string& sans,
                           bool expired = false);
    std::string Dir() const { return dir_.Path(); }

  private:
    bool Run(const std::vector<std::string>& argv);
    TempDir dir_;
    std::string caCert_;
    std::string caKey_;
    bool ok_ = false;
};

// /usr/bin/python3 with aiosmtpd and the ssl module.
bool TlsSmtpdAvailable();

struct TlsSmtpdOptions {
    std::string mode = "starttls";  // plain | starttls | tls
    std::string host = "127.0.0.1";
    CertificateFiles certificate;
    std::string mechs = "LOGIN,PLAIN";
    bool authInClear = false;  // AUTH offered before STARTTLS
    std::string user = "user@example.org";
    std::string password = "secret";
    std::string token = "token-123";
};

class TlsSmtpServer {
  public:
    explicit TlsSmtpServer(const TlsSmtpdOptions& options);
    TlsSmtpServer(const TlsSmtpServer&) = delete;
    TlsSmtpServer& operator=(const TlsSmtpServer&) = delete;
    ~TlsSmtpServer();

    bool Running() const noexcept { return pid_ > 0 && port_ > 0; }
    int Port() const noexcept { return port_; }
    std::string LogText() const;
    // Messages in the Maildir so far; WaitForMessages waits (bounded).
    size_t MessageCount() const;
    bool WaitForMessages(size_t count, int timeoutMs = 5000) const;
    // The event lines (JSON, one per AUTH attempt and per delivered message), in order.
    std::vector<std::string> Events() const;

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A script of this directory's support folder, by name.
std::string SupportScript(const std::string& name);

}  // namespace korvalo::test
