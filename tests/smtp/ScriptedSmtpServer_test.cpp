// The scripted SMTP peer and the mail parser that the session tests rely on.
#include "support/ScriptedSmtpServer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/MailParser.h"
#include "support/RawClient.h"

namespace korvalo::test {
namespace {

// Drives the scripted server over loopback with a raw client and compares replies and recorded
// bytes literally, then feeds one multipart mail to the parser. A script's first step plays when a
// client connects, and later steps answer its commands in turn. The record is read only after
// WaitForClosed has confirmed that the connections ended, since the server runs alongside the
// test. The parser test needs no server.
TEST(ScriptedSmtpServerTest, PlaysScriptCollectsDataAndRecordsEveryByte) {
    ScriptedSmtpServer server(AcceptingScript(1, {"AUTH LOGIN PLAIN"}));
    RawClient c(server.Port());
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(c.ReadReply(), "220 test.example ESMTP ready\r\n");
    c.Send("EHLO me\r\n");
    EXPECT_EQ(c.ReadReply(), "250-test.example greets you\r\n250 AUTH LOGIN PLAIN\r\n");
    // A command split across two writes is still one command.
    c.Send("RS");
    // This write ends RSET and carries a whole MAIL command, so two replies may arrive together;
    // ReadReply has to hand them out one at a time.
    c.Send("ET\r\nMAIL FROM:<a@b>\r\n");
    EXPECT_EQ(c.ReadReply(), "250 2.0.0 Reset state\r\n");
    EXPECT_EQ(c.ReadReply(), "250 2.1.0 Sender ok\r\n");
    c.Send("RCPT TO:<c@d>\r\n");
    EXPECT_EQ(c.ReadReply().substr(0, 3), "250");
    c.Send("DATA\r\n");
    EXPECT_EQ(c.ReadReply().substr(0, 3), "354");
    // Data lines get no reply until the final ".", even when they look like commands.
    c.Send("Subject: x\r\n\r\nQUIT\r\n..dot\r\n.\r\n");
    EXPECT_EQ(c.ReadReply(), "250 2.0.0 Ok: queued\r\n");
    c.Send("QUIT\r\n");
    EXPECT_EQ(c.ReadReply(), "221 2.0.0 Bye\r\n");
    c.Close();
    ASSERT_TRUE(server.WaitForClosed(1));
    EXPECT_EQ(server.Received(),
              "EHLO me\r\nRSET\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n"
              "Subject: x\r\n\r\nQUIT\r\n..dot\r\n.\r\nQUIT\r\n");
    // The collected data keeps the doubled dot of "..dot" as it was sent and leaves out the final
    // "." line, which shows up only in Received().
    EXPECT_EQ(server.Data(), "Subject: x\r\n\r\nQUIT\r\n..dot\r\n");
}

TEST(ScriptedSmtpServerTest, RefusesDropsAndServesSequentialConnections) {
    ScriptedSmtpServer server(std::vector<SmtpScript>{
        {Drop()},                                       // refused: closed before a greeting
        {Reply("220 hi"), ReplyThenDrop("421 going")},  // drops after its answer
        {Reply("220 again"), Drop()},                   // drops instead of answering
    });
    {
        RawClient c(server.Port());
        ASSERT_TRUE(c.Connected());
        EXPECT_TRUE(c.AtEnd());
    }
    {
        RawClient c(server.Port());
        EXPECT_EQ(c.ReadReply(), "220 hi\r\n");
        c.Send("EHLO x\r\n");
        EXPECT_EQ(c.ReadReply(), "421 going\r\n");
        EXPECT_TRUE(c.AtEnd());
    }
    for (int i = 0; i < 2; ++i) {  // the last script serves every further connection
        RawClient c(server.Port());
        EXPECT_EQ(c.ReadReply(), "220 again\r\n");
        c.Send("NOOP\r\n");
        EXPECT_TRUE(c.AtEnd());
    }
    ASSERT_TRUE(server.WaitForClosed(4));
    EXPECT_EQ(server.ConnectionCount(), 4);
    // Indexes count connections from 0 in the order they were made: 0 was dropped before the
    // client sent anything, and 3 is the second pass of the loop.
    EXPECT_EQ(server.Received(0), "");
    EXPECT_EQ(server.Received(1), "EHLO x\r\n");
    EXPECT_EQ(server.Received(3), "NOOP\r\n");
}

TEST(ScriptedSmtpServerTest, StallDelaysTheAnswerAndEndOfScriptCloses) {
    ScriptedSmtpServer server(SmtpScript{Stall(300, Reply("220 late")), Silent()});
    RawClient c(server.Port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.ReadReply(100), "");  // nothing yet
    EXPECT_EQ(c.ReadReply(), "220 late\r\n");
    // The clock starts after the connection is made, when part of the 300 ms stall may already
    // have passed, hence the slightly lower bound of 290.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    c.Send("HELO a\r\n");  // Silent: consumed, not answered
    EXPECT_EQ(c.ReadReply(200), "");
    c.Send("HELO b\r\n");  // nothing left in the script: the server closes
    EXPECT_TRUE(c.AtEnd());
    EXPECT_TRUE(server.WaitForClosed(1));
}

TEST(ScriptedSmtpServerTest, DestructorEndsAStalledConnectionPromptly) {
    // Taken outside the block so that the measured time includes the server's destructor, which
    // must cut the 60 s stall short.
    auto start = std::chrono::steady_clock::now();
    {
        ScriptedSmtpServer server(SmtpScript{Stall(60000, Reply("220 never"))});
        RawClient c(server.Port());
        ASSERT_TRUE(c.Connected());
        // A false result after 100 ms shows that the connection is still open when the block ends.
        EXPECT_EQ(server.WaitForClosed(1, 100), false);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(MailParserTest, ReadsHeadersPartsAndDecodedBodies) {
    ParsedMail m = ParseMail(
        "From: a@b\r\nSubject: =?ISO-8859-1?Q?=E4?=\r\n\tx\r\n"
        "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\npre\r\n--XX\r\n"
        "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "aGVsbG8=\r\n--XX\r\nContent-Type: application/octet-stream;\r\n\tname=\"f.bin\"\r\n"
        "Content-Disposition: attachment;\r\n\tfilename=\"f.bin\"\r\n\r\nraw\r\n--XX--\r\n");
    EXPECT_EQ(m.contentType, "multipart/mixed");
    EXPECT_EQ(m.Param("boundary"), "XX");
    EXPECT_EQ((std::vector<std::string>{"From", "Subject", "Content-Type"}), m.HeaderNames());
    // The lookup ignores case, and the raw value keeps its folding line break and tab.
    EXPECT_EQ(m.Header("subject"), "=?ISO-8859-1?Q?=E4?=\r\n\tx");
    // Byte E4 in ISO-8859-1 is U+00E4, which is C3 A4 in UTF-8; the fold becomes a single space.
    EXPECT_EQ(m.DecodedHeader("Subject"), "\xc3\xa4 x");
    // The line break before a boundary belongs to the boundary, so neither the preamble nor a
    // part's raw text ends with one.
    EXPECT_EQ(m.preamble, "pre");
    ASSERT_EQ(m.parts.size(), 2u);
    EXPECT_EQ(m.parts[0].body, "hello");
    EXPECT_EQ(m.parts[0].raw, "aGVsbG8=");
    EXPECT_EQ(m.parts[1].filename, "f.bin");
    EXPECT_TRUE(m.defects.empty());
}

}  // namespace
}  // namespace korvalo::test
