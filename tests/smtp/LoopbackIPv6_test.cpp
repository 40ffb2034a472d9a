// ::1 is this machine as much as 127.0.0.1 is: credentials go to it without TLS, as to
// 127.0.0.0/8, over a session whose peer is the IPv6 loopback address.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "smtp/IdSMTP.h"
#include "support/SocketTestKit.h"

namespace korvalo {
namespace {

TEST(LoopbackIPv6, CredentialsGoToTheIPv6LoopbackWithoutTls) {
    test::LoopbackPeer six(AF_INET6, 0, false);
    // The check comes before the thread starts; leaving the test while a joinable thread exists
    // would terminate the program.
    ASSERT_TRUE(six.Ok()) << "no IPv6 loopback here";
    std::string received;
    std::thread server([&] {
        const int fd = six.Accept();
        if (fd < 0) return;
        test::WriteAll(fd, "220 ready\r\n");
        received += test::ReadLineFrom(fd);  // EHLO
        test::WriteAll(fd, "250-hi\r\n250 AUTH LOGIN\r\n");
        // Three lines are answered here: the AUTH command, the user name and the password.
        for (const char* reply : {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"}) {
            const std::string line = test::ReadLineFrom(fd);
            received += line;
            if (line.empty() || !test::WriteAll(fd, reply)) break;
        }
        received += test::ReadLineFrom(fd, 2000);  // QUIT, or the close
        ::close(fd);
    });
    {
        TIdSMTP smtp;
        smtp.SetHost("::1");
        smtp.SetPort(six.Port());
        smtp.SetHeloName("client.example");
        smtp.SetReadTimeout(5000);
        smtp.SetUsername("user@example.org");
        smtp.SetPassword("secret");
        smtp.SetAuthenticationType(atLogin);
        // The error is only recorded, so that the join below is still reached.
        try {
            smtp.Connect();
            EXPECT_TRUE(smtp.Authenticate());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        smtp.Disconnect();
    }
    // The server thread appends to received without a lock, so it may be read only after the join.
    server.join();
    // Without a QUIT, find returns npos and substr keeps everything, so a session that just closes
    // compares equal too.
    EXPECT_EQ(received.substr(0, received.find("QUIT")),
              "EHLO client.example\r\nAUTH LOGIN\r\ndXNlckBleGFtcGxlLm9yZw==\r\nc2VjcmV0\r\n");
}

}  // namespace
}  // namespace korvalo
