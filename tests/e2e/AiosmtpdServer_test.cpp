// The aiosmtpd fixture: it starts, accepts one delivery, stores the envelope, and stops.
#include "support/AiosmtpdServer.h"

#include <gtest/gtest.h>

#include "support/MailParser.h"
#include "support/RawClient.h"

namespace korvalo::test {
namespace {

// Runs one SMTP dialogue by hand against the fixture, then compares the stored envelope and
// message with what was sent. The replies must be read in step with the commands, since each one
// is checked against its own command.
TEST(AiosmtpdServerTest, DeliversOneMessageWithItsEnvelope) {
    ASSERT_TRUE(AiosmtpdServer::Available()) << "python3-aiosmtpd is not installed";
    // Declared outside the block, because the port is tried again once the server object is gone.
    int port;
    {
        AiosmtpdServer server;
        ASSERT_TRUE(server.Running());
        port = server.Port();
        RawClient c(port);
        ASSERT_TRUE(c.Connected());
        EXPECT_EQ(c.ReadReply().substr(0, 4), "220 ");
        for (std::string cmd : {"HELO me", "MAIL FROM:<a@example.org>", "RCPT TO:<b@example.org>",
                                "RCPT TO:<c@example.org>", "DATA"}) {
            c.Send(cmd + "\r\n");
            EXPECT_EQ(c.ReadReply().substr(0, 1), cmd == "DATA" ? "3" : "2") << cmd;
        }
        // The sender doubles a leading dot and a lone dot ends the data, so "..dotted" must be
        // stored as ".dotted".
        c.Send("Subject: hello\r\n\r\nline one\r\n..dotted\r\n.\r\n");
        EXPECT_EQ(c.ReadReply().substr(0, 3), "250");
        c.Send("QUIT\r\n");
        c.Close();
        ASSERT_TRUE(server.WaitForMessages(1));
        auto messages = server.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].mailFrom, "a@example.org");
        EXPECT_EQ(messages[0].rcptTo, (std::vector<std::string>{"b@example.org", "c@example.org"}));
        ParsedMail m = ParseMail(messages[0].text);
        EXPECT_EQ(m.Header("Subject"), "hello");
        EXPECT_EQ(m.body, "line one\n.dotted\n");
    }
    RawClient after(port);  // stopped with its object
    EXPECT_FALSE(after.Connected());
}

}  // namespace
}  // namespace korvalo::test
