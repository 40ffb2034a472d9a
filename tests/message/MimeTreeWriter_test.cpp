// The nested MIME layout, decoded by two independent parsers (Python's email and MIME-tools),
// the dot rule on the wire, the measured size, and constant memory for a large attachment.
#include "message/MimeTreeWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "coders/HtmlText.h"
#include "message/ExtraHeaderFields.h"
#include "message/IdMessageClient.h"
#include "message/MailContent.h"
#include "message/MailPriority.h"
#include "message/StreamAttachment.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"
#include "support/MimeTree.h"
#include "support/Sanitizers.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::BytesOpener;
using test::NormalizedText;
using test::PerlMimeTree;
using test::PythonMimeTree;
using test::RandomBytes;
using test::Sha256;
using test::TreeRecords;

// Returns the message as laid out in memory, before any dot is doubled for the wire. Several tests
// write or measure one message more than once, so each attachment opener has to yield its full
// content again on every call.
std::string Write(TIdMessage& message) {
    TMemoryStream out;
    MimeTreeWriter(out).WriteMessage(message);
    return out.DataString();
}

// The date is a constant, so the Date field does not depend on when a test runs.
void FillEnvelope(TIdMessage& message) {
    message.From().SetText("Reports <reports@example.org>");
    message.Recipients().SetListText("Ann <ann@example.org>");
    message.SetSubject("Report");
    message.SetDate(46000.5);
}

// The decoded tree of each layout: which multipart holds which leaf.
TEST(MimeTreeWriter, LayoutOfEachCombination) {
    const std::string png = RandomBytes(300, 1);
    // One input and the leaves expected from it. The leaves are compared as a whole vector, so
    // their order in the message counts as well as their paths.
    struct Case {
        const char* what;
        std::string text, html;
        bool inline_image, attachment;
        std::vector<std::string> leaves;  // path|type
    };
    // The expected nesting has alternative innermost, related around it and mixed outermost, and a
    // level appears only where there is something for it to hold. With "Hi" and a CSV there is no
    // HTML, so the text sits directly in mixed.
    const Case cases[] = {
        {"HTML only: alternative with the derived text",
         "",
         "<p>Hi</p>",
         false,
         false,
         {"/alternative|text/plain", "/alternative|text/html"}},
        {"text and HTML: alternative of both",
         "Hi",
         "<p>Hi</p>",
         false,
         false,
         {"/alternative|text/plain", "/alternative|text/html"}},
        {"HTML with an inline image: related around the alternative",
         "",
         "<img src=cid:logo>",
         true,
         false,
         {"/related/alternative|text/plain", "/related/alternative|text/html",
          "/related|image/png"}},
        {"everything: mixed around related around alternative",
         "",
         "<img src=cid:logo>",
         true,
         true,
         {"/mixed/related/alternative|text/plain", "/mixed/related/alternative|text/html",
          "/mixed/related|image/png", "/mixed|text/csv"}},
        {"text and an attachment: mixed",
         "Hi",
         "",
         false,
         true,
         {"/mixed|text/plain", "/mixed|text/csv"}},
        {"an inline part without HTML is an attachment",
         "Hi",
         "",
         true,
         false,
         {"/mixed|text/plain", "/mixed|image/png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIdMessage message;
        FillEnvelope(message);
        MailContent content;
        content.Text = c.text;
        content.Html = c.html;
        // The four values are file name, content type, Content-ID and opener. The empty type
        // leaves it to be found from the name, which the expected image/png checks, and the ID
        // "logo" is what cid:logo in the HTML refers to.
        if (c.inline_image)
            content.Attachments.push_back({"logo.png", "", "logo", BytesOpener(png)});
        // An empty Content-ID makes this a plain attachment, which belongs in mixed and not in
        // related.
        if (c.attachment)
            content.Attachments.push_back({"r.csv", "", "", BytesOpener("a;b\n1;2\n")});
        AddMailContent(message, content);
        const std::string tree = PythonMimeTree(Write(message));
        std::vector<std::string> leaves;
        for (const std::string& leaf : TreeRecords(tree, "LEAF")) {
            // Keeps the first two fields of a record by cutting at the second bar: a record that
            // starts "/mixed|text/csv|attachment|" becomes "/mixed|text/csv".
            leaves.push_back(leaf.substr(0, leaf.find('|', leaf.find('|') + 1)));
        }
        EXPECT_EQ(leaves, c.leaves) << tree;
        EXPECT_TRUE(TreeRecords(tree, "DEFECT").empty()) << tree;
        // For the second parser only the number of leaves is compared here; the next test compares
        // its records in full.
        EXPECT_EQ(TreeRecords(PerlMimeTree(Write(message)), "LEAF").size(), c.leaves.size());
    }
}

// The mail a DBA sends: To, Cc, Bcc, Reply-To, HTML with an inline image, a CSV and a binary
// file with non-ASCII names, priority and list headers.
TEST(MimeTreeWriter, TwoIndependentParsersDecodeEveryPartBack) {
    const std::string png = RandomBytes(20000, 2);
    // The length is 307207 bytes, one more than a multiple of three, so the last base64 group
    // needs padding. The 20000 bytes of the image leave two over, which covers the other padded
    // ending.
    const std::string binary = RandomBytes(300 * 1024 + 7, 3);
    const std::string csv = "Tabelle;Zeilen\r\nKunden;42\r\n\xC3\x84nderungen;7\r\n";
    const std::string csv_name = "Bericht M\xC3\xA4rz 2026.csv";
    // The literal is split after \xA9 because a hex escape takes in every hex digit that follows,
    // and the "e" of "es" is one. Once encoded, the name is longer than a header line of 78
    // characters.
    const std::string binary_name =
        "donn\xC3\xA9"
        "es-\xC3\xA9t\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC-with-a-rather-long-file-name-"
        "that-needs-sections.bin";
    // The cid in the image link has to equal the Content-ID given to logo.png below, without the
    // angle brackets.
    const std::string html =
        "<html><body><h1>Bericht f\xC3\xBCr M\xC3\xA4rz</h1><p>Siehe <a "
        "href=\"https://example.org/r\">Bericht</a>.</p><img src=\"cid:logo.1@example.org\" "
        "alt=\"Logo\"><p>.a line with a dot</p></body></html>";

    TIdMessage message;
    FillEnvelope(message);
    message.CCList().SetListText("Carl <carl@example.org>");
    message.BccList().SetListText("hidden@example.org");
    message.ReplyTo().SetListText("dba@example.org");
    message.SetSubject("Bericht M\xC3\xA4rz");
    // Sets the charset for encoding header text, so the umlaut in the subject can be written and
    // later read back as the same UTF-8 bytes.
    message.OnInitializeISO = [](TTransfer&, char&, std::string& charset) { charset = "UTF-8"; };
    // One priority word gives two header fields, both checked below: X-Priority 1 and Importance
    // high.
    ApplyMailPriority(message, ParseMailPriority("high"));
    for (const ExtraHeaderField& field :
         ParseExtraHeaderFields("List-Unsubscribe: <https://example.org/u?id=7>\n"
                                "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n")) {
        message.ExtraHeaders().SetValues(field.Name, field.Value);
    }
    MailContent content;
    content.Html = html;
    content.Attachments.push_back({"logo.png", "", "logo.1@example.org", BytesOpener(png)});
    content.Attachments.push_back({csv_name, "", "", BytesOpener(csv)});
    content.Attachments.push_back(
        {binary_name, "application/octet-stream", "", BytesOpener(binary)});
    AddMailContent(message, content);
    const std::string text = Write(message);

    // Cuts at the first blank line, so the two Bcc checks look at the header block alone and no
    // text in a body part can affect them.
    const std::string header = text.substr(0, text.find("\r\n\r\n"));
    EXPECT_EQ(header.find("hidden@example.org"), std::string::npos) << "Bcc only in the envelope";
    EXPECT_EQ(header.find("Bcc"), std::string::npos);

    const std::string python = PythonMimeTree(text);
    EXPECT_TRUE(TreeRecords(python, "DEFECT").empty()) << python;
    const std::vector<std::string> headers = TreeRecords(python, "HEADER");
    // Compares whole records, so a field with the right value and something extra after it does
    // not count as found. The records carry field names in lower case.
    auto has = [&](const std::string& record) {
        return std::find(headers.begin(), headers.end(), record) != headers.end();
    };
    EXPECT_TRUE(has("to|Ann <ann@example.org>")) << python;
    EXPECT_TRUE(has("cc|Carl <carl@example.org>")) << python;
    EXPECT_TRUE(has("reply-to|dba@example.org")) << python;
    EXPECT_TRUE(has("subject|Bericht M\xC3\xA4rz")) << python;
    EXPECT_TRUE(has("x-priority|1")) << python;
    EXPECT_TRUE(has("importance|high")) << python;
    EXPECT_TRUE(has("list-unsubscribe|<https://example.org/u?id=7>")) << python;
    EXPECT_TRUE(has("list-unsubscribe-post|List-Unsubscribe=One-Click")) << python;
    EXPECT_TRUE(has("mime-version|1.0")) << python;
    EXPECT_FALSE(has("bcc|hidden@example.org")) << python;

    // Fields are path, type, disposition, the file name twice, Content-ID and a SHA-256 of the
    // decoded content, with "-" for what is absent. Plain text and CSV are hashed after
    // normalising; HTML, image and binary must come back byte for byte.
    const std::vector<std::string> want = {
        "/mixed/related/alternative|text/plain|-|-|-|-|" +
            Sha256(NormalizedText(HtmlToPlainText(html))),
        "/mixed/related/alternative|text/html|-|-|-|-|" + Sha256(html),
        "/mixed/related|image/png|inline|logo.png|logo.png|<logo.1@example.org>|" + Sha256(png),
        "/mixed|text/csv|attachment|" + csv_name + "|" + csv_name + "|-|" +
            Sha256(NormalizedText(csv)),
        "/mixed|application/octet-stream|attachment|" + binary_name + "|" + binary_name + "|-|" +
            Sha256(binary),
    };
    EXPECT_EQ(TreeRecords(python, "LEAF"), want) << python;
    const std::string perl = PerlMimeTree(text);
    // Both parsers are held to the same list, so a layout that only one of them reads correctly
    // fails.
    EXPECT_EQ(TreeRecords(perl, "LEAF"), want) << perl;
}

// Captures what the client writes, checks each line, takes the doubled dots out again and expects
// the plain layout back. That only works if two writes of one message give identical bytes,
// multipart boundaries included.
TEST(MimeTreeWriter, WireKeepsTheDotRuleAndShortLines) {
    TIdMessage message;
    FillEnvelope(message);
    MailContent content;
    // At 3000 characters the line is far over the 998 that a mail line may hold, so the text has
    // to be encoded in a way that breaks it up.
    std::string long_line(3000, 'x');
    content.Text = ".starts with a dot\n.\n..\n" + long_line + "\nend";
    content.Html = "<p>.</p>\n.\n<pre>\n.\n</pre>";
    // Forty lines of 57 bytes, each giving 76 base64 characters. Three dots encode to "Li4u", and
    // 57 is a multiple of three, so every such line begins with "L".
    std::string dots(57 * 40, '.');  // base64 never starts a line with ".", but try anyway
    content.Attachments.push_back({"dots.txt", "text/plain", "", BytesOpener(dots)});
    AddMailContent(message, content);

    const std::string plain = Write(message);
    TIdMessageClient client;
    // Only the message is written here, without the closing dot line of the DATA command, so a
    // lone dot in the capture is an error.
    const std::string wire = client.CaptureWrites([&] { client.WriteMessage(message); });
    std::istringstream lines(wire);
    std::string line;
    std::string unstuffed;
    int stuffed = 0;
    while (std::getline(lines, line)) {
        // getline splits at LF and leaves the CR in place, so even a blank line holds one
        // character. An empty string here means an LF without its CR, and the check must come
        // before back() is called.
        ASSERT_FALSE(line.empty()) << "every line ends in CR LF";
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        // RFC 5322 sets 998 characters as the hard limit and 78 as the recommended one, both
        // without CR LF. The length is taken before a doubled dot is removed, so it is the length
        // on the wire.
        EXPECT_LE(line.size(), 998u);
        EXPECT_LE(line.size(), 78u) << line;
        EXPECT_NE(line, ".") << "a lone dot would end the data";
        // Undoes the doubling as a receiver would: ".." becomes "." and "..." becomes "..". The
        // size check comes first because line[1] is read after it.
        if (!line.empty() && line[0] == '.') {
            ASSERT_GE(line.size(), 2u);
            EXPECT_EQ(line[1], '.') << line;
            line.erase(0, 1);
            ++stuffed;
        }
        unstuffed += line + "\r\n";
    }
    // Shows that the message really had lines that start with a dot; without any, the checks in
    // the loop would prove nothing about doubling.
    EXPECT_GT(stuffed, 2);
    EXPECT_EQ(unstuffed, plain) << "the wire is the layout with its dots doubled";
    const std::string tree = PythonMimeTree(plain);
    EXPECT_TRUE(TreeRecords(tree, "DEFECT").empty()) << tree;
}

TEST(MimeTreeWriter, MeasureIsTheWrittenSize) {
    // The sizes sit around the base64 line of 57 bytes: 57 fills one line, 58 starts a second one
    // with four characters, and 114 fills two exactly. Zero covers an empty attachment.
    for (size_t size : {0, 1, 56, 57, 58, 114, 1000, 100000}) {
        TIdMessage message;
        FillEnvelope(message);
        MailContent content;
        content.Html = "<p>Hi</p>";
        content.Attachments.push_back({"a.bin", "", "", BytesOpener(RandomBytes(size, 4))});
        AddMailContent(message, content);
        EXPECT_EQ(MimeTreeWriter::MeasureMessage(message),
                  static_cast<int64_t>(Write(message).size()))
            << size;
    }
}

// AddMailContent itself has to throw, with the exact text, before anything is written. The forged
// type shows CR and LF turned into two blanks in the error, so the text stays on one line.
TEST(MimeTreeWriter, BadAttachmentsAreRefused) {
    struct Case {
        const char* what;
        MailContentFile attachment;
        std::string error;
    };
    const Case cases[] = {
        {"no name", {"", "", "", BytesOpener("x")}, "Attachment has no file name"},
        {"only a directory", {"dir/", "", "", BytesOpener("x")}, "Attachment has no file name"},
        {"no content", {"a.txt", "", "", nullptr}, "Attachment has no content: a.txt"},
        {"a forged content type",
         {"a.txt", "text/plain\r\nBcc: x@example.org", "", BytesOpener("x")},
         "Attachment content type is not valid: text/plain  Bcc: x@example.org"},
        {"a Content-ID with a blank",
         {"a.png", "", "a b", BytesOpener("x")},
         "Attachment Content-ID is not valid: a b"},
        {"a Content-ID in brackets",
         {"a.png", "", "<a@b>", BytesOpener("x")},
         "Attachment Content-ID is not valid: <a@b>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIdMessage message;
        MailContent content;
        content.Html = "<p>x</p>";
        content.Attachments.push_back(c.attachment);
        test::ExpectThrowMessage<EIdMessageException>([&] { AddMailContent(message, content); },
                                                      c.error);
    }
    // Each of these attachments is valid alone; only the pair is refused, because a cid link to
    // "same" could not tell them apart.
    TIdMessage message;
    MailContent content;
    content.Html = "<p>x</p>";
    content.Attachments.push_back({"a.png", "", "same", BytesOpener("x")});
    content.Attachments.push_back({"b.png", "", "same", BytesOpener("y")});
    test::ExpectThrowMessage<EIdMessageException>([&] { AddMailContent(message, content); },
                                                  "Two attachments have the Content-ID same");
}

// A source that makes its bytes as they are read, so the test itself holds none of them.
class GeneratedStream : public TStream {
  public:
    explicit GeneratedStream(int64_t size) : size_(size) {}
    // Gives at most what is left, then 0 at the end of the stream.
    size_t Read(void* buffer, size_t count) override {
        const size_t n = static_cast<size_t>(std::min<int64_t>(count, size_ - position_));
        auto* bytes = static_cast<unsigned char*>(buffer);
        // A byte depends only on its absolute position (position 1 gives 131, position 2 gives
        // 262, stored as 6), so the content is the same whatever the size of the reads and after a
        // Seek back.
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>((position_ + i) * 131);
        position_ += static_cast<int64_t>(n);
        return n;
    }
    size_t Write(const void*, size_t) override { return 0; }
    int64_t Seek(int64_t offset, SeekOrigin origin) override {
        if (origin == SeekOrigin::Beginning) position_ = offset;
        // The offset is added to the size, so a negative one counts back from the end and Seek(0,
        // End) returns the full size.
        if (origin == SeekOrigin::End) position_ = size_ + offset;
        if (origin == SeekOrigin::Current) position_ += offset;
        return position_;
    }
    int64_t Size() override { return size_; }

  private:
    int64_t size_;
    int64_t position_ = 0;
};

// Reads the VmRSS line of Linux's status file, which gives the value in kB. Returns -1 if there is
// no such line, which the test rules out before it relies on the number.
int64_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            int64_t kib = 0;
            status >> kib;
            return kib;
        }
        // Drops the rest of the line, so the next word read is again the key of a line and not a
        // value.
        std::string rest;
        std::getline(status, rest);
    }
    return -1;
}

// Counts what it is given and samples the resident size while the message streams through.
class MeasuringSink : public TStream {
  public:
    size_t Read(void*, size_t) override { return 0; }
    size_t Write(const void*, size_t count) override {
        written_ += static_cast<int64_t>(count);
        // Samples at writes 16, 32, 48 and so on. With fewer than 16 writes peak_ would stay 0 and
        // the memory check would pass without having measured anything.
        if (++writes_ % 16 == 0) peak_ = std::max(peak_, ResidentKiB());
        return count;
    }
    // Moves nothing and reports the bytes taken so far, whatever position is asked for.
    int64_t Seek(int64_t, SeekOrigin) override { return written_; }
    int64_t written_ = 0;
    int64_t writes_ = 0;
    int64_t peak_ = 0;
};

TEST(MimeTreeWriter, FiftyMebibytesStreamInConstantMemory) {
    if (test::kAddressSanitized) {
        GTEST_SKIP() << "resident size is not meaningful under AddressSanitizer";
    }
    // Static because the opener below captures nothing, while make_unique binds a reference to the
    // constant, which a plain local would not allow.
    static constexpr int64_t kSize = 50 * 1024 * 1024;
    TIdMessage message;
    FillEnvelope(message);
    MailContent content;
    content.Html = "<p>big</p>";
    content.Attachments.push_back({"big.bin", "", "", []() -> std::unique_ptr<TStream> {
                                       return std::make_unique<GeneratedStream>(kSize);
                                   }});
    AddMailContent(message, content);
    MeasuringSink sink;
    // Taken after the content is added and just before writing, so the difference covers the
    // writing alone.
    const int64_t before = ResidentKiB();
    ASSERT_GT(before, 0);
    MimeTreeWriter(sink).WriteMessage(message);
    // Measuring comes after the write, so its own pass over the attachment cannot raise the
    // sampled peak.
    EXPECT_EQ(sink.written_, MimeTreeWriter::MeasureMessage(message));
    // Base64 turns three bytes into four: 52428800 bytes become over 69905066 even before line
    // ends and headers.
    EXPECT_GT(sink.written_, kSize * 4 / 3);
    // More than 100 writes also means at least six memory samples.
    EXPECT_GT(sink.writes_, 100) << "written piece by piece";
    // The limit is 4 MiB of growth, far below the 50 MiB attachment, so holding the whole of it in
    // memory fails the test.
    EXPECT_LT(sink.peak_ - before, 4 * 1024)
        << "resident KiB before " << before << ", peak " << sink.peak_;
}

}  // namespace
}  // namespace korvalo
