// The message writer: exact text of the plain layout and its edge cases, and every MIME layout
// read back by Python's email package after the SMTP dot-unstuffing a server does.
#include "message/IdMessageClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "message/IdGlobal.h"
#include "message/IdMessage.h"
#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "support/FdIOHandler.h"
#include "support/MailParser.h"
#include "support/SocketPair.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace korvalo::test {
namespace {

// A writer over one end of a socket pair; Finish returns every byte it sent.
class Writer {
  public:
    Writer() : handler_(std::make_unique<FdIOHandler>(pair_.ReleaseLocal())) {
        client_.SetIOHandler(handler_.get());
    }
    // Detaches the handler also when a test leaves without calling Finish, for example after a
    // failed assertion. After Finish this only sets the null pointer again.
    ~Writer() { client_.SetIOHandler(nullptr); }
    TIdMessageClient& Client() { return client_; }
    // The order matters. Buffered bytes must be flushed while the handler is still attached, the
    // client must let go of the handler before it is destroyed, and the descriptor must be closed
    // before reading, since ReceiveAll waits for the end of the stream. A writer can be finished
    // only once.
    std::string Finish() {
        client_.FlushWriteBuffer();
        client_.SetIOHandler(nullptr);
        handler_.reset();  // closes the descriptor: the peer reads to its end
        return pair_.ReceiveAll();
    }

  private:
    // Must be declared before handler_, because members are initialized in this order and the
    // handler takes its descriptor from the pair.
    SocketPair pair_;
    std::unique_ptr<FdIOHandler> handler_;
    TIdMessageClient client_;
};

// Takes the message by non-const reference because writing stores default types and transfers in
// its parts. Each call uses a new connection, so the same message can be written several times and
// each result stands alone.
std::string Write(TIdMessage& message, bool headersOnly = false) {
    Writer w;
    w.Client().WriteMessage(message, headersOnly);
    return w.Finish();
}

// What the receiving server makes of the data (RFC 5321 4.5.2): one leading dot removed.
std::string Unstuff(const std::string& wire) {
    std::string out;
    size_t pos = 0;
    while (pos < wire.size()) {
        // The line keeps its CR LF, and a last line without one runs to the end of the data, so
        // nothing but the dots is lost.
        size_t end = wire.find("\r\n", pos);
        end = end == std::string::npos ? wire.size() : end + 2;
        std::string line = wire.substr(pos, end - pos);
        // Only one dot goes: "..x" becomes ".x" and "..." becomes "..".
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        out += line;
        pos = end;
    }
    return out;
}

// Drops a CR only where an LF follows, so a lone CR in a decoded body stays visible to the
// comparison.
std::string Lf(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

TStringList Lines(std::initializer_list<const char*> lines) {
    TStringList list;
    for (const char* l : lines) list.Add(l);
    return list;
}

// A message with fixed header fields, so that header lines are predictable.
void Fill(TIdMessage& m) {
    m.From().SetAddress("a@example.org");
    m.Recipients().Add()->SetAddress("b@example.org");
    m.SetSubject("Test");
    m.SetDate(EncodeDate(2026, 1, 2) + EncodeTime(3, 4, 5, 0));
}

// Builds the expected block without the empty line that ends it. The extra lines go between To and
// Date, where the MIME fields are written; entries from ExtraHeaders come after X-Library instead.
// The date is formatted from the message itself, so the result does not depend on the local time
// zone.
std::string Headers(const TIdMessage& m, const std::string& extra = "") {
    return "From: a@example.org\r\nSubject: Test\r\nTo: b@example.org\r\n" + extra +
           "Date: " + FormatInternetDate(m.Date(), false) +
           "\r\nX-Priority: 3\r\nX-Library: Korvalo 2.0.0\r\n";
}

std::string BinaryContent() {
    std::string data;
    // Since 7 and 256 share no factor, the first 256 bytes hold each byte value once, including
    // NUL, CR and LF. Any step that treats the data as text would damage it.
    for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7 % 256);
    return data;
}

TEST(MessageClientTest, PlainMessageAndItsEdgeCases) {
    TIdMessage m;
    Fill(m);
    m.SetBody(Lines({"a", ".", "..", " .", ".x", ""}));
    // A dot is doubled only in the first column, so " ." passes unchanged while ".." becomes
    // "...". The empty last entry is written as an empty line of its own.
    EXPECT_EQ(Write(m), Headers(m) + "\r\na\r\n..\r\n...\r\n .\r\n..x\r\n\r\n");
    EXPECT_EQ(Write(m, true), Headers(m) + "\r\n");
    m.Body().Clear();
    // An empty body gives the same bytes as writing headers only: the header block and the empty
    // line that closes it.
    EXPECT_EQ(Write(m), Headers(m) + "\r\n");

    TIdMessage raw;
    // Without encoding the raw header list is written in place of generated fields. When it is
    // empty, the output starts at once with the separating empty line. Raw header lines still get
    // the extra dot.
    raw.SetNoEncode(true);
    raw.SetBody(Lines({"a", "b"}));
    EXPECT_EQ(Write(raw), "\r\na\r\nb\r\n");
    raw.RawHeaders().Add("Subject: as it is");
    raw.RawHeaders().Add(".odd: header");
    raw.SetBody(Lines({".", "x"}));
    EXPECT_EQ(Write(raw), "Subject: as it is\r\n..odd: header\r\n\r\n..\r\nx\r\n");
    EXPECT_EQ(Write(raw, true), "Subject: as it is\r\n..odd: header\r\n\r\n");
}

TEST(MessageClientTest, HeaderLinesFromListsFollowTheDotRule) {
    TIdMessage m;
    Fill(m);
    m.ExtraHeaders().Add(".X-Odd: 1");
    m.Body().Add("b");
    EXPECT_EQ(Write(m), Headers(m) + "..X-Odd: 1\r\n\r\nb\r\n");
}

// The message has no text part, so its body is written as a first text/plain part ahead of the
// attachment. The file sits in nested directories to show that only "data.bin" reaches the name
// and filename fields.
TEST(MessageClientTest, AttachmentWithoutTextPartsExactLayoutAndParsed) {
    TempDir dir;
    std::filesystem::create_directories(dir.File("sub/dir"));
    const std::string path = dir.File("sub/dir/data.bin");
    WriteFile(path, BinaryContent());
    TIdMessage m;
    Fill(m);
    m.SetBody(Lines({"see the file", ".dot"}));
    TIdAttachment* a = TIdAttachment::Create(m.Parts(), path);
    a->ExtraHeaders().Add("X-Part: one");
    std::string wire = Write(m);

    const std::string b = "=_NextPart_2rfkorvasadvnqw3nerasdf";
    const std::string head =
        Headers(m,
                "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\nMIME-Version: 1.0\r\n") +
        "\r\nThis is a multi-part message in MIME format\r\n\r\n--" + b +
        "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nsee the file\r\n"
        "..dot\r\n\r\n--" +
        b +
        "\r\nContent-Type: application/octet-stream;\r\n        name=\"data.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n"
        "        filename=\"data.bin\"\r\nX-Part: one\r\n\r\n";
    // The text up to the encoded data and the text after it are compared byte for byte, while the
    // base64 lines between them are checked through the parser further down.
    ASSERT_EQ(wire.substr(0, head.size()), head);
    const std::string tail = "\r\n\r\n--" + b + "--\r\n";
    // Without this check a short result would make the unsigned subtraction below wrap.
    ASSERT_GE(wire.size(), head.size() + tail.size());
    EXPECT_EQ(wire.substr(wire.size() - tail.size()), tail);

    ParsedMail p = ParseMail(Unstuff(wire));
    EXPECT_EQ(p.contentType, "multipart/mixed");
    EXPECT_EQ(p.preamble, "This is a multi-part message in MIME format\r\n");
    ASSERT_EQ(p.parts.size(), 2u);
    EXPECT_EQ(p.parts[0].contentType, "text/plain");
    // The body line ".dot" was sent as "..dot" and has its single dot again once Unstuff has run.
    EXPECT_EQ(Lf(p.parts[0].body), "see the file\n.dot\n");
    EXPECT_EQ(p.parts[1].contentType, "application/octet-stream");
    EXPECT_EQ(p.parts[1].filename, "data.bin");
    EXPECT_EQ(p.parts[1].Header("X-Part"), "one");
    EXPECT_EQ(p.parts[1].body, BinaryContent());
    EXPECT_TRUE(p.defects.empty() && p.parts[1].defects.empty());
    // The defaults stay in the part.
    EXPECT_EQ(a->ContentType(), "application/octet-stream");
    EXPECT_EQ(a->ContentTransfer(), "base64");
    EXPECT_EQ(a->ContentDisposition(), "attachment");
}

// Each text part: type, transfer, body lines; the decoded body is compared after parsing.
void AddTextParts(TIdMessage& m, int count) {
    for (int i = 0; i < count; ++i) {
        TIdText* t = TIdText::Create(m.Parts());
        // Only the second part is given a type; the others rely on the text/plain default that
        // writing fills in.
        if (i == 1) t->SetContentType("text/html");
        // The byte E9 and the equals sign both need escapes in quoted-printable, and the other two
        // lines force a doubled dot and a soft line break. One round trip thus covers all three.
        t->Body().Add("part " + std::to_string(i) + " caf\xe9 = 100%");
        t->Body().Add(".starts with a dot");
        t->Body().Add(std::string(100, 'x'));  // longer than a quoted-printable line
    }
}

// Beside attachments each text part is followed by one more empty line than on its own, which
// the parser counts as part of its text.
void ExpectTextParts(const ParsedMail& alt, int count, bool nested = false) {
    EXPECT_EQ(alt.contentType, "multipart/alternative");
    // A fatal failure leaves only this helper, not the calling test, but it does keep the loop
    // from indexing parts that do not exist.
    ASSERT_EQ(alt.parts.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Adds the part number to each failure message, since all parts are checked by the same
        // lines.
        SCOPED_TRACE(i);
        const ParsedMail& t = alt.parts[i];
        EXPECT_EQ(t.contentType, i == 1 ? "text/html" : "text/plain");
        EXPECT_EQ(t.Header("Content-Transfer-Encoding"), "quoted-printable");
        EXPECT_EQ(Lf(t.body), "part " + std::to_string(i) +
                                  " caf\xe9 = 100%\n.starts with a dot\n" + std::string(100, 'x') +
                                  (nested ? "\n\n" : "\n"));
        EXPECT_TRUE(t.defects.empty());
    }
}

TEST(MessageClientTest, TextPartLayoutsMatchTheAnnouncedType) {
    for (int count : {1, 2, 3}) {
        SCOPED_TRACE(count);
        TIdMessage m;
        Fill(m);
        // Text parts take the place of the message body, and the search at the end of the loop
        // proves that none of this line was sent.
        m.Body().Add("not written: the parts carry the text");
        AddTextParts(m, count);
        std::string wire = Write(m);
        EXPECT_NE(
            wire.find("\r\n--=_NextPart_2rfkorvasadvnqw3nerasdf\r\nContent-Type: text/plain\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\n"),
            std::string::npos);
        ParsedMail p = ParseMail(Unstuff(wire));
        EXPECT_EQ(p.Param("boundary"), "=_NextPart_2rfkorvasadvnqw3nerasdf");
        EXPECT_EQ(p.Header("MIME-Version"), "1.0");
        ExpectTextParts(p, count);
        EXPECT_TRUE(p.defects.empty());
        EXPECT_EQ(wire.find("not written"), std::string::npos);
        // Writing has a lasting effect on the part: type and transfer were left unset and now hold
        // the values that went into its header.
        auto* first = dynamic_cast<TIdText*>(m.Parts().Items(0));
        EXPECT_EQ(first->ContentType(), "text/plain");
        EXPECT_EQ(first->ContentTransfer(), "quoted-printable");
    }
}

// The attachment makes the outer type multipart/mixed, and the text parts move into an inner
// multipart/alternative section with its own boundary. This happens with a single text part as
// well. The parser therefore sees two parts at the top, whatever the count.
TEST(MessageClientTest, TextPartsBesideAttachmentsNestAnAlternativeSection) {
    TempDir dir;
    // The second line starts with a dot to show that attached content comes back exactly, with no
    // dot gained or lost.
    WriteFile(dir.File("a.txt"), "attached\r\n.text\r\n");
    for (int count : {1, 2}) {
        SCOPED_TRACE(count);
        TIdMessage m;
        Fill(m);
        AddTextParts(m, count);
        TIdAttachment::Create(m.Parts(), dir.File("a.txt"));
        std::string wire = Write(m);
        EXPECT_NE(wire.find("Content-Type: multipart/alternative; \r\n        boundary=\""
                            "=_NextPart_2altrfkorvasadvnqw3nerasdf\"\r\n\r\n"),
                  std::string::npos);
        ParsedMail p = ParseMail(Unstuff(wire));
        EXPECT_EQ(p.contentType, "multipart/mixed");
        ASSERT_EQ(p.parts.size(), 2u);
        ExpectTextParts(p.parts[0], count, true);
        EXPECT_EQ(p.parts[1].filename, "a.txt");
        EXPECT_EQ(p.parts[1].body, "attached\r\n.text\r\n");
    }
}

TEST(MessageClientTest, RelatedAttachmentsShareTheRelatedBoundary) {
    TempDir dir;
    WriteFile(dir.File("one.bin"), "first");
    WriteFile(dir.File("two.png"), BinaryContent());
    TIdMessage m;
    Fill(m);
    AddTextParts(m, 2);
    TIdAttachment::Create(m.Parts(), dir.File("one.bin"));
    TIdAttachment* two = TIdAttachment::Create(m.Parts(), dir.File("two.png"));
    // Only the second attachment is given an image type, an inline disposition and a Content-ID,
    // yet the first one, left at its defaults, must use the related boundary too.
    two->SetContentType("image/png");
    two->SetContentDisposition("inline");
    two->ExtraHeaders().SetValues("Content-ID", "<img1@example.org>");
    std::string wire = Write(m);
    const std::string rel = "--=_NextPart_2relrfksadvnqorvaw3nerasdf\r\n";
    size_t first = wire.find(rel);
    ASSERT_NE(first, std::string::npos);
    size_t count = 0;
    // The search text includes the CR LF, so the closing marker, which ends in two more dashes, is
    // not counted. Starting again at p + 1 moves past the previous hit.
    for (size_t p = first; p != std::string::npos; p = wire.find(rel, p + 1)) ++count;
    EXPECT_EQ(count, 3u);  // the text section and both attachments
    // No line may open a part with the mixed boundary, since the header does not announce it and a
    // reader would take that part as text.
    EXPECT_EQ(wire.find("--=_NextPart_2rfkorvasadvnqw3nerasdf\r\n"), std::string::npos);

    ParsedMail p = ParseMail(Unstuff(wire));
    EXPECT_EQ(p.contentType, "multipart/related");
    EXPECT_EQ(p.Param("type"), "multipart/alternative");
    ASSERT_EQ(p.parts.size(), 3u);
    ExpectTextParts(p.parts[0], 2, true);
    EXPECT_EQ(p.parts[1].body, "first");
    EXPECT_EQ(p.parts[2].contentType, "image/png");
    EXPECT_EQ(p.parts[2].Header("Content-ID"), "<img1@example.org>");
    EXPECT_EQ(p.parts[2].Header("Content-Disposition"), "inline;\r\n        filename=\"two.png\"");
    EXPECT_EQ(p.parts[2].body, BinaryContent());
}

TEST(MessageClientTest, PartDefaultsAndTransfersAsSet) {
    TempDir dir;
    WriteFile(dir.File("f"), "x");
    TIdMessage m;
    Fill(m);
    TIdText* t = TIdText::Create(m.Parts());
    // A transfer set by the caller is kept, so "=not encoded" goes out without an escape. The dot
    // rule applies all the same, because it belongs to the sending and not to the encoding.
    t->SetContentTransfer("7bit");
    t->Body().Add(".seven bit");
    t->Body().Add("=not encoded");
    TIdText::Create(m.Parts())->Body().Add("second");
    // The writer still emits the Content-Type line with an empty type, and the name parameter
    // follows it as usual.
    TIdAttachment* a = TIdAttachment::Create(m.Parts(), dir.File("f"));
    a->SetContentTransfer("BASE64");  // not exactly "base64": the type stays empty
    std::string wire = Write(m);
    EXPECT_NE(wire.find("Content-Transfer-Encoding: 7bit\r\n\r\n..seven bit\r\n=not encoded\r\n"),
              std::string::npos);
    EXPECT_NE(wire.find("\r\nContent-Type: ;\r\n        name=\"f\"\r\n"
                        "Content-Transfer-Encoding: BASE64\r\n"),
              std::string::npos);
    EXPECT_EQ(a->ContentType(), "");
    EXPECT_EQ(t->ContentType(), "text/plain");
}

TEST(MessageClientTest, StatusReportsAndWorkBracket) {
    TempDir dir;
    WriteFile(dir.File("f"), "x");
    TIdMessage m;
    Fill(m);
    AddTextParts(m, 3);
    TIdAttachment::Create(m.Parts(), dir.File("f"));
    Writer w;
    std::vector<std::string> events;
    w.Client().OnStatus = [&](TIdComponent*, TIdStatus status, const std::string& text) {
        // Keeps only the text reports, so that other status changes cannot disturb the expected
        // order.
        if (status == hsStatusText) events.push_back(text);
    };
    w.Client().OnWorkBegin = [&](TIdComponent*, TWorkMode mode, int64_t max) {
        // A maximum of 0 is what the writer reports for the whole message. Comparing it here makes
        // any other size or mode appear as "begin other" and fail the list.
        events.push_back(mode == wmWrite && max == 0 ? "begin write" : "begin other");
    };
    w.Client().OnWorkEnd = [&](TIdComponent*, TWorkMode mode) {
        events.push_back(mode == wmWrite ? "end write" : "end other");
    };
    w.Client().WriteMessage(m);
    // Three text parts and one attachment give four reports in writing order, all inside a single
    // pair of begin and end events.
    EXPECT_EQ(events,
              (std::vector<std::string>{"begin write", "Encoding text", "Encoding text",
                                        "Encoding text", "Encoding attachment", "end write"}));
}

// The file is opened only when its content is due, after the part header has been written. The
// error therefore reaches the caller with half a message already out, and the end event must still
// fire so that begin and end stay balanced.
TEST(MessageClientTest, MissingAttachmentFileEndsTheWriteAndTheBracket) {
    TempDir dir;
    TIdMessage m;
    Fill(m);
    m.Body().Add("body");
    TIdAttachment::Create(m.Parts(), dir.File("missing.bin"));
    Writer w;
    int begins = 0, ends = 0;
    w.Client().OnWorkBegin = [&](TIdComponent*, TWorkMode, int64_t) { ++begins; };
    w.Client().OnWorkEnd = [&](TIdComponent*, TWorkMode) { ++ends; };
    EXPECT_THROW(w.Client().WriteMessage(m), EFOpenError);
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 1);
    std::string wire = w.Finish();  // what was written stays written
    EXPECT_NE(wire.find("filename=\"missing.bin\"\r\n\r\n"), std::string::npos);
    // The closing boundary is absent, so a reader can tell that the message was cut short.
    EXPECT_EQ(wire.find("=_NextPart_2rfkorvasadvnqw3nerasdf--"), std::string::npos);
}

TEST(MessageClientTest, UuencodedLineStartingWithADotIsStuffed) {
    // 14 bytes make the length character of the only data line "." (32 + 14).
    TempDir dir;
    const std::string content = "fourteen bytes";
    ASSERT_EQ(content.size(), 14u);
    WriteFile(dir.File("f.txt"), content);
    TIdMessage m;
    Fill(m);
    m.SetEncoding(meUU);
    m.Body().Add("uu");
    TIdAttachment::Create(m.Parts(), dir.File("f.txt"));
    std::string wire = Write(m);
    // The data line is the length character plus 20 characters, as 14 bytes are padded to 15 and
    // each 3 bytes give 4. The first of the two dots is the one added for sending.
    EXPECT_NE(wire.find(" f.txt\r\n..9F]U<G1E96X@8GET97,`\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("Content-Type"), std::string::npos);
    // uudecode reads the text as the server stores it.
    std::string body = Unstuff(wire);
    // Cuts away the mail header and the text, leaving the block from its "begin" line on. Lf then
    // gives uudecode plain LF line ends.
    body = body.substr(body.find("begin "));
    std::string out;
    ASSERT_EQ(RunProcess({"/usr/bin/uudecode", "-o", "/dev/stdout"}, Lf(body), &out), 0);
    EXPECT_EQ(out, content);
}

// A text part cannot be written with the meUU encoding, and this is found while the headers are
// being prepared. The peer receives nothing at all, unlike with a missing attachment file, where
// the first part of the message has already gone out.
TEST(MessageClientTest, HeaderErrorComesBeforeAnyByte) {
    TIdMessage m;
    Fill(m);
    m.SetEncoding(meUU);
    TIdText::Create(m.Parts())->Body().Add("x");
    Writer w;
    EXPECT_THROW(w.Client().WriteMessage(m), EIdMessageException);
    EXPECT_EQ(w.Finish(), "");
}

}  // namespace
}  // namespace korvalo::test

namespace korvalo::test {
namespace {

// A body labelled quoted-printable goes out encoded (RFC 2045 6.7): 8-bit bytes escaped, every
// line within 76 by soft breaks, and the dot rule at every line start, soft-broken pieces too.
TEST(MessageClientTest, QuotedPrintableBodyWithoutParts) {
    TIdMessage m;
    Fill(m);
    m.SetContentType("text/plain");
    m.SetCharSet("UTF-8");
    m.SetContentTransferEncoding("quoted-printable");
    // The soft break comes after the 72 letters, which puts the dot at the start of the next
    // physical line. It has to be doubled there, although it is in the middle of the line in the
    // body.
    const std::string dotAfterBreak = std::string(72, 'a') + ".b";
    m.SetBody(Lines({"Grüße", ".", dotAfterBreak.c_str(), "x=y "}));
    const std::string wire = Write(m);
    const std::string mime =
        "Content-Type: text/plain;\r\n\tcharset=\"UTF-8\"\r\nMIME-Version: 1.0\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n";
    // In the first line each 8-bit byte becomes one escape, so "ü" turns into "=C3=BC". The final
    // blank of "x=y " is written as "=20", since a bare blank at a line end may be lost on the
    // way.
    EXPECT_EQ(wire, Headers(m, mime) + "\r\nGr=C3=BC=C3=9Fe\r\n..\r\n" + std::string(72, 'a') +
                        "=\r\n..b\r\nx=3Dy=20\r\n");
    // Dots are removed before decoding, the reverse of the order in which they were added. The
    // piece "..b" becomes ".b" first and is then joined to the letters before it.
    const ParsedMail parsed = ParseMail(Unstuff(wire));
    EXPECT_EQ(Lf(parsed.body), "Grüße\n.\n" + dotAfterBreak + "\nx=y \n");

    // Without the label the lines go as they are.
    m.SetContentTransferEncoding("");
    // Type and character set are cleared along with the label, so that no MIME field remains and
    // the plain header block matches again.
    m.SetContentType("");
    m.SetCharSet("");
    EXPECT_EQ(Write(m), Headers(m) + "\r\nGrüße\r\n..\r\n" + dotAfterBreak + "\r\nx=y \r\n");
}

}  // namespace
}  // namespace korvalo::test
