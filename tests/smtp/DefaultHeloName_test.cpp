// The EHLO name a session sends without a configured one, on a host named "vm" (a UTS namespace
// of the test's own) whose name no hosts line and no name server knows: the address literal of
// the connection's own end, for IPv4 and IPv6; a host name with a dot and a configured name go
// as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "smtp/IdSMTP.h"
#include "support/SocketTestKit.h"
#include "transport/HeloName.h"

namespace korvalo {
namespace {

// The EHLO line a session over `family` loopback sends with `helo_name` (empty: none set). The
// peer is a process of its own: the caller runs in a child forked from a threaded test program,
// where a sanitizer that follows threads allows no new ones.
std::string EhloLine(int family, const std::string& helo_name) {
    test::LoopbackPeer peer(family, 0, false);
    if (!peer.Ok()) return "no loopback of family " + std::to_string(family);
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return "no pipe";
    const pid_t server = ::fork();
    if (server < 0) return "no fork";
    if (server == 0) {
        ::close(channel[0]);
        const int fd = peer.Accept();
        if (fd >= 0) {
            test::WriteAll(fd, "220 ready\r\n");
            const std::string line = test::ReadLineFrom(fd);
            if (::write(channel[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                ::_exit(1);
            test::WriteAll(fd, "250 hi\r\n");
            test::ReadLineFrom(fd, 2000);  // QUIT
            ::close(fd);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string error;
    try {
        TIdSMTP smtp;
        smtp.SetHost(family == AF_INET6 ? "::1" : "127.0.0.1");
        smtp.SetPort(peer.Port());
        if (!helo_name.empty()) smtp.SetHeloName(helo_name);
        smtp.SetReadTimeout(5000);
        smtp.Connect();
        smtp.Disconnect();
    } catch (const std::exception& e) {
        error = std::string("error: ") + e.what();
    }
    std::string line;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(channel[0], chunk, sizeof chunk)) > 0)
        line.append(chunk, static_cast<size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(server, &status, 0);
    return line + error;
}

TEST(DefaultHeloName, AHostWithoutADotSendsTheAddressLiteralOfItsEnd) {
    std::string why;
    int queries = -1;
    const auto out = test::RunWithPrivateResolver(
        [] {
            // The system's own files, private to this child.
            SetSessionHostLookupFiles({});
            if (::unshare(CLONE_NEWUTS) != 0) return std::string("no UTS namespace");
            std::string lines;
            for (const char* host : {"vm", "db1.corp.example"}) {
                if (::sethostname(host, std::char_traits<char>::length(host)) != 0)
                    return std::string("no sethostname");
                lines += EhloLine(AF_INET, "");
                lines += EhloLine(AF_INET6, "");
                lines += EhloLine(AF_INET, "named.example");
            }
            return lines;
        },
        why, &queries, "127.0.0.1 localhost\n::1 localhost ip6-localhost\n");
    if (!out) GTEST_SKIP() << why;
    if (*out == "no UTS namespace") GTEST_SKIP() << *out;
    EXPECT_EQ(*out,
              "EHLO [127.0.0.1]\r\n"
              "EHLO [IPv6:::1]\r\n"
              "EHLO named.example\r\n"
              "EHLO db1.corp.example\r\n"
              "EHLO db1.corp.example\r\n"
              "EHLO named.example\r\n");
    // "vm" was looked up once (A for "vm", which the responder does not know), then kept.
    EXPECT_EQ(queries, 1);
}

}  // namespace
}  // namespace korvalo
