// A mail request with HTML, attachments and a priority composed into the nested layout; a plain
// request keeps the layout of today.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "message/MailComposer.h"
#include "message/MimeTreeWriter.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"
#include "support/MimeTree.h"

namespace korvalo {
namespace {

// Runs the whole path from request to text: ComposeMessage fills a new message, and MimeTreeWriter
// writes it to memory. Tests can search the raw result or hand it to a parser.
std::string Composed(const MailRequest& request) {
    TIdMessage message;
    ComposeMessage(message, request, ComposeSettings{});
    TMemoryStream out;
    MimeTreeWriter(out).WriteMessage(message);
    return out.DataString();
}

// Looks for a complete record, name and value together, so "x-priority|1" does not match a record
// that only begins that way.
bool Has(const std::vector<std::string>& records, const std::string& record) {
    return std::find(records.begin(), records.end(), record) != records.end();
}

TEST(MailComposerContent, RequestWithHtmlAttachmentsAndPriority) {
    // The text has bare LF line ends, which may change on the way through the mail. The digest of
    // the attachment is therefore compared over the normalized text.
    const std::string csv = "a;b\n\xC3\xA4;2\n";
    MailRequest request{"Reports <reports@example.org>", "ann@example.org", "Bericht M\xC3\xA4rz",
                        ""};
    request.Cc = "carl@example.org";
    request.Bcc = "hidden@example.org";
    request.ReplyTo = "dba@example.org";
    request.Charset = TextCharset::Utf8;
    request.Html =
        "<p>Gr\xC3\xBC\xC3\x9F"
        "e, <a href=\"https://example.org/r\">Bericht</a></p>";
    // The content type is left empty, and the leaf below still says text/csv, so it is derived
    // from the file name. The name itself is not ASCII and has to come back unchanged.
    request.Attachments.push_back(
        {"\xC3\x9C"
         "bersicht.csv",
         "", "", test::BytesOpener(csv)});
    request.Priority = "high";
    request.ExtraHeaders = {{"List-Unsubscribe", "<https://example.org/u>"}};
    const std::string text = Composed(request);
    const std::string tree = test::PythonMimeTree(text);
    const auto leaves = test::TreeRecords(tree, "LEAF");
    // The body text of the request is empty, yet there are three leaves: a plain text made from
    // the HTML, the HTML and the attachment. ASSERT guards the indexes used below.
    ASSERT_EQ(leaves.size(), 3u) << tree;
    EXPECT_EQ(leaves[0].rfind("/mixed/alternative|text/plain|", 0), 0u) << tree;
    EXPECT_EQ(leaves[1].rfind("/mixed/alternative|text/html|", 0), 0u) << tree;
    EXPECT_EQ(leaves[2],
              "/mixed|text/csv|attachment|\xC3\x9C"
              "bersicht.csv|\xC3\x9C"
              "bersicht.csv|-|" +
                  test::Sha256(test::NormalizedText(csv)))
        << tree;
    const auto headers = test::TreeRecords(tree, "HEADER");
    // The single word "high" yields two fields, X-Priority with 1 and Importance with high.
    EXPECT_TRUE(Has(headers, "x-priority|1")) << tree;
    EXPECT_TRUE(Has(headers, "importance|high")) << tree;
    EXPECT_TRUE(Has(headers, "cc|carl@example.org")) << tree;
    EXPECT_TRUE(Has(headers, "subject|Bericht M\xC3\xA4rz")) << tree;
    EXPECT_TRUE(Has(headers, "list-unsubscribe|<https://example.org/u>")) << tree;
    // Searches the raw text rather than the parsed headers, so the blind copy address may not turn
    // up in any part either.
    EXPECT_EQ(text.find("hidden@example.org"), std::string::npos);
    EXPECT_NE(text.find("Content-Type: text/plain; charset=\"UTF-8\""), std::string::npos);
    EXPECT_NE(text.find("Gr=C3=BC=C3=9Fe, Bericht (https://example.org/r)"), std::string::npos)
        << "the text alternative made from the HTML, quoted-printable";
}

TEST(MailComposerContent, PlainRequestKeepsTodaysLayout) {
    TIdMessage message;
    ComposeMessage(message, MailRequest{"a@example.org", "b@example.org", "s", "line"},
                   ComposeSettings{});
    EXPECT_FALSE(message.NestedLayout());
    EXPECT_EQ(message.Parts().Count(), 0);
    // Without a priority in the request no Importance line may be added, which keeps the headers
    // of plain mails as they were.
    EXPECT_EQ(message.ExtraHeaders().IndexOfName("Importance"), -1);
}

TEST(MailComposerContent, RefusalsNameWhatIsWrong) {
    MailRequest bad_priority{"a@example.org", "b@example.org", "s", "x"};
    bad_priority.Priority = "urgent";
    TIdMessage message;
    test::ExpectThrowMessage<EIdMessageException>(
        [&] { ComposeMessage(message, bad_priority, ComposeSettings{}); },
        "Priority must be high, normal or low: urgent");
    MailRequest bad_type{"a@example.org", "b@example.org", "s", "x"};
    // The type carries a line break that would start a header line of its own. It is refused, and
    // the message shows CR and LF as two blanks, so the error text stays on one line.
    bad_type.Attachments.push_back({"a.txt", "text/plain\r\nX: y", "", test::BytesOpener("x")});
    TIdMessage second;
    test::ExpectThrowMessage<EIdMessageException>(
        [&] { ComposeMessage(second, bad_type, ComposeSettings{}); },
        "Attachment content type is not valid: text/plain  X: y");
}

}  // namespace
}  // namespace korvalo
