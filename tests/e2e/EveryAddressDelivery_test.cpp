// Whole SendMail calls to a relay named by a host name with more than one address: the name
// resolves through a private /etc/hosts (a mount namespace of the call's own) to ::1 and
// 127.0.0.1, and aiosmtpd listens on 127.0.0.1 only; ::1 refuses or never answers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "entry/EntryPoint.h"
#include "support/AiosmtpdServer.h"
#include "support/ScopedLogLevel.h"
#include "support/SocketTestKit.h"
#include "support/TempDir.h"
#include "support/TlsPeers.h"

namespace korvalo {
namespace {

using test::AiosmtpdServer;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr char kHosts[] = "127.0.0.1 localhost\n::1 relay.test\n127.0.0.1 relay.test\n";

TEST(EveryAddressDelivery, TheAddressThatAnswersTakesTheMail) {
    if (!AiosmtpdServer::Available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    test::ScopedLogLevel log_level;
    AiosmtpdServer server;
    ASSERT_TRUE(server.Running());
    const int port = server.Port();
    // The lower bound of 240 leaves a little slack under the 250 ms wait, and the upper one of
    // 2000 stays far below the 20 s budget, so neither a missing wait nor a full timeout can pass.
    const struct {
        const char* name;
        bool six_silent;  // ::1 at the port never answers (a full accept queue) or refuses
        long long least_ms, most_ms;
    } cases[] = {
        {"::1 refuses", false, 0, 1000},
        {"::1 never answers: 127.0.0.1 after 250 ms, not after the budget", true, 240, 2000},
    };
    // One server takes the mail of all cases, so this is a running total and not a count for the
    // case.
    size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer lives for one iteration and takes the server's port number on ::1. Left empty,
        // nothing listens there and the connection is refused at once.
        std::optional<test::LoopbackPeer> six;
        if (c.six_silent) {
            six.emplace(AF_INET6, port, true);
            ASSERT_TRUE(six->Ok()) << "no black hole on ::1 port " << port;
        }
        // A new directory for each case keeps the log checks below from matching lines of the case
        // before.
        TempDir dir;
        TEntryPaths paths;
        paths.ConfigFile = dir.File("Korvalo.conf");
        paths.LogFile = dir.File("Korvalo.log");
        // A budget of 20 s: an attempt that waited for ::1 to the end would show.
        WriteFile(paths.ConfigFile,
                  "[Korvalo]\nsmtp_host=relay.test\nsmtp_port=" + std::to_string(port) +
                      "\nlog_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n"
                      "smtp_timeout=20\n\n");
        std::string why;
        // The call can hand back only a string, so the result and the time travel together: "1
        // 253" means result 1 after 253 ms.
        const auto out = test::RunWithPrivateResolver(
            [&] {
                const auto start = std::chrono::steady_clock::now();
                const int result =
                    SendMailWith(paths, "db@example.org", "a@example.org", "Every address", "body");
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                return std::to_string(result) + " " + std::to_string(ms);
            },
            why, nullptr, kHosts);
        // No value means the private resolver could not be set up. The skip returns from the whole
        // test, so later cases are not run either.
        if (!out) GTEST_SKIP() << why;
        std::printf("%s: %s\n", c.name, out->c_str());
        // The blank splits the two numbers; without one, substr and stoll would work on the wrong
        // text.
        const size_t blank = out->find(' ');
        ASSERT_NE(blank, std::string::npos) << *out;
        EXPECT_EQ(out->substr(0, blank), "1") << ReadFile(paths.LogFile);
        const long long ms = std::stoll(out->substr(blank + 1));
        EXPECT_GE(ms, c.least_ms);
        EXPECT_LT(ms, c.most_ms);
        ASSERT_TRUE(server.WaitForMessages(++delivered)) << server.LogText();
        // Level 4 names the relay as configured and the address that took the mail.
        const std::string log = ReadFile(paths.LogFile);
        // The search text runs from the " - " separator to the line end, so a longer port that
        // merely starts with the same digits does not match.
        EXPECT_NE(log.find(" - " + std::string("              SMTP: relay.test: ") +
                           std::to_string(port) + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" - " + std::string("           Address: 127.0.0.1:") +
                           std::to_string(port) + "\n"),
                  std::string::npos)
            << log;
    }
    // The total must equal the number of calls, so a second copy sent by way of another address
    // would show here.
    EXPECT_EQ(server.Messages().size(), delivered);
}

TEST(EveryAddressDelivery, ANameWhoseAddressesAllFailNamesEachInTheError) {
    test::ScopedLogLevel log_level;
    // Nothing listens on this port at either loopback address, so both attempts are refused and
    // the name has no address left.
    const int port = test::UnusedLoopbackPort();
    TempDir dir;
    TEntryPaths paths;
    paths.ConfigFile = dir.File("Korvalo.conf");
    paths.LogFile = dir.File("Korvalo.log");
    // Log level 0 is enough here, because the error line is written even at that level.
    WriteFile(paths.ConfigFile,
              "[Korvalo]\nsmtp_host=relay.test\nsmtp_port=" + std::to_string(port) +
                  "\nlog_level=0\nsmtp_username=\nsmtp_password=\nbcc=\n\n");
    std::string why;
    const auto out = test::RunWithPrivateResolver(
        [&] {
            return std::to_string(
                SendMailWith(paths, "db@example.org", "a@example.org", "Every address", "body"));
        },
        why, nullptr, kHosts);
    if (!out) GTEST_SKIP() << why;
    EXPECT_EQ(*out, "-2");
    const std::string log = ReadFile(paths.LogFile);
    const std::string p = std::to_string(port);
    // The addresses must appear in the order of the hosts text, each with its own reason. 111 is
    // the Linux number for a refused connection, so the expectation holds on that platform.
    EXPECT_NE(log.find(" - #ERROR (-2)# - Socket Error # 111\r\n  Connection refused. Addresses "
                       "tried: [::1]:" +
                       p + " (Connection refused.), 127.0.0.1:" + p + " (Connection refused.)\n"),
              std::string::npos)
        << log;
}

// TLS from the first byte to the IPv6 loopback, named as the address itself or in brackets: the
// certificate is checked against the address (an iPAddress entry, RFC 6125), and no server
// name goes in the handshake (RFC 6066 3).
TEST(EveryAddressDelivery, TlsToAnIPv6AddressChecksTheAddress) {
    if (!test::TlsSmtpdAvailable()) GTEST_SKIP() << "python3-aiosmtpd or openssl missing";
    test::ScopedLogLevel log_level;
    test::TestPki pki;
    ASSERT_TRUE(pki.Ok());
    test::TlsSmtpdOptions options;
    options.mode = "tls";
    options.host = "::1";
    // The DNS entry does not fit a connection made to ::1; only the IP entry can make the check
    // succeed.
    options.certificate = pki.Issue("six", "localhost", "DNS:localhost,IP:::1");
    test::TlsSmtpServer server(options);
    ASSERT_TRUE(server.Running()) << server.LogText();
    size_t delivered = 0;
    // The brackets are only a way to write the address: both forms must reach the same server and
    // match the same certificate entry.
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        TempDir dir;
        TEntryPaths paths;
        paths.ConfigFile = dir.File("Korvalo.conf");
        paths.LogFile = dir.File("Korvalo.log");
        WriteFile(paths.ConfigFile, std::string("[Korvalo]\nsmtp_host=") + host +
                                        "\nsmtp_port=" + std::to_string(server.Port()) +
                                        "\nlog_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n"
                                        "smtp_security=tls\nsmtp_tls_ca=" +
                                        pki.CaFile() + "\n\n");
        EXPECT_EQ(SendMailWith(paths, "db@example.org", "a@example.org", "TLS to ::1", "body"), 1)
            << ReadFile(paths.LogFile);
        EXPECT_TRUE(server.WaitForMessages(++delivered)) << server.LogText();
        // The text stops after "TLSv1." so that the check does not depend on which minor version
        // the two sides agree on.
        EXPECT_NE(ReadFile(paths.LogFile).find("               TLS: TLSv1."), std::string::npos)
            << ReadFile(paths.LogFile);
    }
    // The server reports an event for each handshake even when no name was sent. Counting them
    // matters, because with no events at all the loop would check nothing and still pass.
    size_t handshakes = 0;
    for (const std::string& event : server.Events()) {
        if (event.find("\"kind\": \"sni\"") == std::string::npos) continue;
        ++handshakes;
        EXPECT_NE(event.find("\"name\": null"), std::string::npos) << event;
    }
    EXPECT_EQ(handshakes, 2u);
}

}  // namespace
}  // namespace korvalo
