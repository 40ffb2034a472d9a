// An HTML mail with an inline image and attachments delivered through a real SMTP server
// (aiosmtpd): Cc and Bcc in the envelope, Bcc in no header, and what the server stored decodes
// back part for part with two independent MIME parsers.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "coders/HtmlText.h"
#include "message/IdMessage.h"
#include "message/MailContent.h"
#include "message/MailPriority.h"
#include "smtp/IdSMTP.h"
#include "support/AiosmtpdServer.h"
#include "support/MimeTree.h"

namespace korvalo::test {
namespace {

// Builds one message whose parts differ in type, size and character set, sends it, and compares
// what the server stored with a list of expected records. Each record describes one leaf: the path
// of multiparts around it, its type, disposition, two readings of the file name, content ID and
// the SHA-256 of its content. The same list must come out of the Python and the Perl parser, so a
// fault that one of them forgives can still show. The envelope and the header are checked apart
// from the parts.
TEST(NestedMailDelivery, EveryPartArrivesAndDecodesBack) {
    ASSERT_TRUE(AiosmtpdServer::Available());
    AiosmtpdServer server;
    ASSERT_TRUE(server.Running());

    // These are random bytes and not a picture, so the image/png expected below cannot come from
    // looking at the content.
    const std::string png = RandomBytes(4096, 11);
    const std::string binary = RandomBytes(5 * 1000 * 1000, 12);
    const std::string csv = "Konto;Saldo\r\n\xC3\x96l;12,50\r\n";
    // The literal is split because a hex escape takes in all hex digits that follow: the "be" of
    // "bersicht" would otherwise become part of \x9C.
    const std::string csv_name =
        "\xC3\x9C"
        "bersicht.csv";
    const std::string binary_name = "Sicherung \xE2\x80\x93 M\xC3\xA4rz.bin";
    // The cid in the img tag must equal the content ID of the first attachment. Both are written
    // without angle brackets; the header that arrives has them.
    const std::string html =
        "<p>Guten Tag,</p><p>der Bericht f\xC3\xBCr <b>M\xC3\xA4rz</b>:</p>"
        "<img src=\"cid:chart@reports\" alt=\"Diagramm\">";

    TIdMessage message;
    message.From().SetText("Reports <reports@example.org>");
    message.Recipients().SetListText("Ann <ann@example.org>, bob@example.org");
    message.CCList().SetListText("carl@example.org");
    message.BccList().SetListText("hidden@example.org");
    message.ReplyTo().SetListText("dba@example.org");
    message.SetSubject("Monatsbericht M\xC3\xA4rz");
    message.OnInitializeISO = [](TTransfer&, char&, std::string& charset) { charset = "UTF-8"; };
    ApplyMailPriority(message, ParseMailPriority("low"));
    MailContent content;
    // Only the HTML is set. The text/plain part expected below is derived from it and must equal
    // the result of HtmlToPlainText.
    content.Html = html;
    // The attachment with a content ID is expected inline within multipart/related, next to the
    // HTML; the two without one become ordinary attachments in multipart/mixed.
    content.Attachments.push_back({"chart.png", "", "chart@reports", BytesOpener(png)});
    content.Attachments.push_back({csv_name, "", "", BytesOpener(csv)});
    content.Attachments.push_back({binary_name, "", "", BytesOpener(binary)});
    AddMailContent(message, content);

    TIdSMTP smtp;
    smtp.SetHost("127.0.0.1");
    smtp.SetPort(server.Port());
    smtp.SetReadTimeout(30000);
    smtp.SetMailAgent("Korvalo test agent");
    smtp.Connect();
    // No envelope is passed here: the recipients come from the message, in the order To, Cc, Bcc.
    smtp.Send(message);
    smtp.Disconnect();

    ASSERT_TRUE(server.WaitForMessages(1, 20000)) << server.LogText();
    const auto delivered = server.Messages();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].rcptTo,
              (std::vector<std::string>{"ann@example.org", "bob@example.org", "carl@example.org",
                                        "hidden@example.org"}));
    const std::string& text = delivered[0].text;
    // The stored file has bare LF line ends, so the first empty line, which ends the header, shows
    // as two LFs in a row.
    const size_t header_end = text.find("\n\n");
    ASSERT_NE(header_end, std::string::npos);
    // The envelope lines the Maildir handler put in front name the Bcc; no field of ours does.
    std::string header;
    std::istringstream lines(text.substr(0, header_end));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("X-RcptTo:", 0) != 0 && line.rfind("X-MailFrom:", 0) != 0 &&
            line.rfind("X-Peer:", 0) != 0)
            header += line + "\n";
    }
    EXPECT_EQ(header.find("hidden@example.org"), std::string::npos) << header;

    // The plain text and the CSV are hashed in normalized form on both sides of the comparison;
    // the HTML has no line breaks and is hashed as it is.
    const std::vector<std::string> want = {
        "/mixed/related/alternative|text/plain|-|-|-|-|" +
            Sha256(NormalizedText(HtmlToPlainText(html))),
        "/mixed/related/alternative|text/html|-|-|-|-|" + Sha256(html),
        "/mixed/related|image/png|inline|chart.png|chart.png|<chart@reports>|" + Sha256(png),
        "/mixed|text/csv|attachment|" + csv_name + "|" + csv_name + "|-|" +
            Sha256(NormalizedText(csv)),
        "/mixed|application/octet-stream|attachment|" + binary_name + "|" + binary_name + "|-|" +
            Sha256(binary),
    };
    const std::string python = PythonMimeTree(text);
    EXPECT_EQ(TreeRecords(python, "LEAF"), want) << python;
    EXPECT_TRUE(TreeRecords(python, "DEFECT").empty()) << python;
    const std::vector<std::string> fields = TreeRecords(python, "HEADER");
    // The priority "low" set above must show in two fields, as X-Priority 5 and as Importance low.
    for (const char* field :
         {"cc|carl@example.org", "reply-to|dba@example.org", "subject|Monatsbericht M\xC3\xA4rz",
          "x-priority|5", "importance|low"}) {
        EXPECT_NE(std::find(fields.begin(), fields.end(), field), fields.end()) << field << "\n"
                                                                                << python;
    }
    const std::string perl = PerlMimeTree(text);
    EXPECT_EQ(TreeRecords(perl, "LEAF"), want) << perl;
}

}  // namespace
}  // namespace korvalo::test
