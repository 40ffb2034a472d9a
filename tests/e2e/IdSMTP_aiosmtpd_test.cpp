// Delivery through a real SMTP server (aiosmtpd): what it stored, read back with Python's email
// package, is what the session meant to send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/IdMessage.h"
#include "smtp/IdSMTP.h"
#include "support/AiosmtpdServer.h"
#include "support/MailParser.h"
#include "support/TempDir.h"

namespace korvalo::test {
namespace {

// Runs one complete session, from connect to disconnect, with host, port, timeout and mailer name
// set before Connect. The agent parameter lets a test pass a mailer name that contains a line
// break.
void Deliver(const AiosmtpdServer& server, TIdMessage& message,
             const std::string& agent = "Korvalo test agent") {
    TIdSMTP smtp;
    smtp.SetHost("127.0.0.1");
    smtp.SetPort(server.Port());
    smtp.SetReadTimeout(10000);
    smtp.SetMailAgent(agent);
    smtp.Connect();
    smtp.Send(message);
    smtp.Disconnect();
}

// Drops every CR, so CRLF text compares equal to LF literals. A stray lone CR vanishes too, so a
// comparison made through this cannot detect one.
std::string Lf(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

TEST(SMTPDeliveryTest, PlainMessageHeadersBodyAndEnvelope) {
    // A missing aiosmtpd fails the test here instead of skipping it.
    ASSERT_TRUE(AiosmtpdServer::Available());
    AiosmtpdServer server;
    ASSERT_TRUE(server.Running());
    TIdMessage m;
    m.From().SetText("Sender Name <sender@example.org>");
    m.Recipients().SetListText("one@example.org, Two <two@example.org>");
    m.CCList().Add()->SetAddress("cc@example.org");
    m.BccList().Add()->SetAddress("hidden@example.org");
    // A caller's subject must never add a header field.
    m.SetSubject("Report\r\nBcc: x@example.org");
    m.SetDate(EncodeDate(2026, 7, 1) + EncodeTime(12, 0, 0, 0));
    // A lone "." would end the SMTP DATA phase, so leading dots must be doubled in transit:
    // ".leading" travels as "..leading" and the server strips one dot.
    for (const char* line : {"Dear admin,", ".", "..two dots", ".leading", "", "end"})
        m.Body().Add(line);
    // Nor can the mailer name, which goes in through the header list.
    Deliver(server, m, "Korvalo test agent\r\nBcc: y@example.org");
    ASSERT_TRUE(server.WaitForMessages(1)) << server.LogText();
    auto delivered = server.Messages();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].mailFrom, "sender@example.org");
    // The hidden recipient belongs in the envelope only; the header count below checks that no Bcc
    // field reveals it.
    EXPECT_EQ(delivered[0].rcptTo,
              (std::vector<std::string>{"one@example.org", "two@example.org", "cc@example.org",
                                        "hidden@example.org"}));

    ParsedMail p = ParseMail(delivered[0].text);
    std::vector<std::string> names;
    for (const std::string& n : p.HeaderNames())
        if (n.rfind("X-Peer", 0) != 0 && n != "X-MailFrom" && n != "X-RcptTo") names.push_back(n);
    // Names and order must both match, so a field injected through the subject or mailer name
    // would show up as an extra entry.
    EXPECT_EQ(names, (std::vector<std::string>{"From", "Subject", "To", "Cc", "Date", "X-Priority",
                                               "X-Library", "X-Mailer"}));
    EXPECT_EQ(p.HeaderCount("Bcc"), 0) << delivered[0].text;
    EXPECT_NE(p.DecodedHeader("Subject").find("Bcc: x@example.org"), std::string::npos)
        << p.Header("Subject");
    EXPECT_EQ(p.DecodedHeader("From"), "\"Sender Name\" <sender@example.org>");
    EXPECT_EQ(p.DecodedHeader("To"), "one@example.org, \"Two\" <two@example.org>");
    EXPECT_EQ(p.Header("X-Priority"), "3");
    EXPECT_EQ(p.Header("X-Library"), "Korvalo 2.0.0");
    // The space after the line break makes "Bcc:" a continuation of X-Mailer instead of a field of
    // its own.
    EXPECT_EQ(Lf(p.Header("X-Mailer")), "Korvalo test agent\n Bcc: y@example.org");  // folded
    EXPECT_EQ(Lf(p.body), "Dear admin,\n.\n..two dots\n.leading\n\nend\n");
    EXPECT_TRUE(p.defects.empty());
}

TEST(SMTPDeliveryTest, MimeMessageWithAttachmentsArrivesIntact) {
    ASSERT_TRUE(AiosmtpdServer::Available());
    AiosmtpdServer server;
    ASSERT_TRUE(server.Running());
    TempDir dir;
    std::string binary;
    // 31 is odd, so each run of 256 steps yields every byte value once (7, 38, 69, ...), including
    // NUL, CR and LF.
    for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 31 + 7) % 256);
    WriteFile(dir.File("blob.bin"), binary);
    TIdMessage m;
    m.From().SetAddress("sender@example.org");
    m.Recipients().Add()->SetAddress("rcpt@example.org");
    m.SetSubject("With parts");
    TIdText* plain = TIdText::Create(m.Parts());
    plain->Body().Add(".a line with a leading dot");
    plain->Body().Add("caf\xe9");
    TIdText* html = TIdText::Create(m.Parts());
    html->SetContentType("text/html");
    html->Body().Add("<p>.</p>");
    TIdAttachment::Create(m.Parts(), dir.File("blob.bin"));
    Deliver(server, m);
    ASSERT_TRUE(server.WaitForMessages(1)) << server.LogText();
    ParsedMail p = ParseMail(server.Messages()[0].text);
    EXPECT_EQ(p.contentType, "multipart/mixed");
    ASSERT_EQ(p.parts.size(), 2u);
    // Both text parts sit together inside the first child; the attachment is its sibling.
    ASSERT_EQ(p.parts[0].parts.size(), 2u);
    EXPECT_EQ(Lf(p.parts[0].parts[0].body), ".a line with a leading dot\ncaf\xe9\n\n");
    EXPECT_EQ(p.parts[0].parts[1].contentType, "text/html");
    EXPECT_EQ(p.parts[1].filename, "blob.bin");
    // Compared without Lf, because the data itself contains CR bytes.
    EXPECT_EQ(p.parts[1].body, binary);
}

}  // namespace
}  // namespace korvalo::test
