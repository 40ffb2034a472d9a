// A real SMTP server for tests: Debian's aiosmtpd with its Maildir handler on a free loopback port.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace korvalo::test {

// One message the server delivered: the file as the Maildir handler wrote it (the envelope in
// "X-MailFrom" and "X-RcptTo" header lines in front of the received text, lines ended by LF).
struct DeliveredMessage {
    std::string path;
    std::string text;
    std::string mailFrom;             // value of X-MailFrom
    std::vector<std::string> rcptTo;  // X-RcptTo, split at ", "
};

class AiosmtpdServer {
  public:
    // Starts aiosmtpd (/usr/bin/python3, its own name fixed to "localhost") and waits (bounded)
    // until it accepts connections. Running() is false (and a test failure recorded) when it did
    // not come up. `options` are further server options, for example {"--smtputf8"} (RFC 6531).
    explicit AiosmtpdServer(std::vector<std::string> options = {});
    AiosmtpdServer(const AiosmtpdServer&) = delete;
    AiosmtpdServer& operator=(const AiosmtpdServer&) = delete;
    // SIGTERM, then SIGKILL after a bound; the mailbox directory goes with the object.
    ~AiosmtpdServer();

    static bool Available();  // /usr/bin/python3 has the aiosmtpd module
    bool Running() const noexcept { return pid_ > 0; }
    int Port() const noexcept { return port_; }
    const std::string& MailDir() const { return dir_.Path(); }
    std::string LogText() const;  // what the server printed (for failure messages)

    // The messages in MailDir/new, oldest first. WaitForMessages waits (bounded) for `count`.
    std::vector<DeliveredMessage> Messages() const;
    bool WaitForMessages(size_t count, int timeoutMs = 5000) const;

  private:
    bool StartOn(int port);

    TempDir dir_;
    std::string mailDir_;
    std::string logPath_;
    std::vector<std::string> options_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace korvalo::test
