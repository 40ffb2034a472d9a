// The message model: defaults, parts and their ownership, and the generated header block.
#include "message/IdMessage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ScopedTimeZone.h"
#include "coders/IdMessageCoder.h"
#include "message/IdGlobal.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::ScopedTimeZone;
using test::TempDir;

// Copies the list entry by entry, so a folded field shows up as several elements and a line break
// left inside one entry stays inside one element. Use it to check how the list is stored, and
// WireLines to check what a receiver would see.
std::vector<std::string> Entries(const TStringList& list) {
    return std::vector<std::string>(list.begin(), list.end());
}

// The lines as they go on the wire: every entry is written as its own line.
std::vector<std::string> WireLines(const TStringList& list) {
    std::vector<std::string> lines;
    for (const std::string& entry : list) {
        TStringList split;
        split.SetText(entry);
        // SetText gives no line for an empty entry, so without this push the entry would vanish
        // from the result. On the wire it is a blank line, which ends the header block, and the
        // tests have to see that.
        if (split.Empty()) lines.push_back("");
        for (const std::string& line : split) lines.push_back(line);
    }
    return lines;
}

// The names of the header fields a receiver sees (RFC 5322 2.2): every wire line that does not
// begin with a blank or TAB starts a field.
std::vector<std::string> FieldNames(const TStringList& list) {
    std::vector<std::string> names;
    for (const std::string& line : WireLines(list)) {
        // A folded field counts once: its continuation lines are skipped. An empty line is tested
        // first, because line[0] would say nothing useful for it, and falls through to the push
        // below.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
        // Without a colon, find returns npos and the whole line becomes the name; a blank line
        // gives "". Stray text and an early end of the header block therefore both appear as
        // unexpected names when the list is compared.
        names.push_back(line.substr(0, line.find(':')));
    }
    return names;
}

std::string Repeat(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

// GoogleTest builds a new fixture for each test, so message_ starts with its defaults every time.
// Members are initialised in the order of declaration: zone_ has to stay first so that UTC is in
// force before the message and the date are made.
class MessageTest : public ::testing::Test {
  protected:
    ScopedTimeZone zone_{"UTC0"};
    TIdMessage message_;
    const TDateTime date_ = EncodeDateTime(2026, 12, 18, 1, 29, 58);
    // The written form of date_. The "+0000" holds only while zone_ sets the local zone to UTC;
    // under another zone the expected header lines would no longer match.
    const std::string date_line_ = "Date: Fri, 18 Dec 2026 01:29:58 +0000";
};

TEST_F(MessageTest, StartsEmptyWithItsDefaults) {
    EXPECT_TRUE(message_.UseNowForDate());
    // A date of 0 goes together with UseNowForDate being true: it stands for "no date set", not
    // for a moment in time.
    EXPECT_EQ(message_.Date(), 0);
    EXPECT_EQ(message_.Priority(), mpNormal);
    EXPECT_EQ(message_.Encoding(), meMIME);
    EXPECT_EQ(message_.AttachmentEncoding(), "MIME");
    // The encoder description is already looked up for a new message, so attachments can be
    // encoded without a call to SetEncoding first.
    EXPECT_NE(message_.Parts().EncoderInfo(), nullptr);
    EXPECT_EQ(message_.Parts().Count(), 0);
    EXPECT_FALSE(message_.NoEncode());
    EXPECT_FALSE(message_.NoDecode());
    EXPECT_EQ(message_.Owner(), nullptr);
}

// The date and the flag move together. Setting a date switches the flag off, and switching the
// flag on resets the date to 0, so a caller who wants a fixed date must not call
// SetUseNowForDate(true) after SetDate. Passing false leaves the stored date alone.
TEST_F(MessageTest, DateDecidesUseNowForDate) {
    message_.SetDate(date_);
    EXPECT_FALSE(message_.UseNowForDate());
    message_.SetUseNowForDate(false);
    EXPECT_EQ(message_.Date(), date_);
    message_.SetUseNowForDate(true);
    EXPECT_EQ(message_.Date(), 0);
    EXPECT_TRUE(message_.UseNowForDate());
}

// SetEncoding also picks the attachment encoder: meUU gives "UUE" and meMIME gives "MIME".
// Comparing pointers shows that switching back finds the same description object again instead of
// making a new one.
TEST_F(MessageTest, EncodingSelectsTheAttachmentEncoder) {
    TIdMessageEncoderInfo* mime = message_.Parts().EncoderInfo();
    message_.SetEncoding(meUU);
    EXPECT_EQ(message_.AttachmentEncoding(), "UUE");
    EXPECT_NE(message_.Parts().EncoderInfo(), mime);
    message_.SetEncoding(meMIME);
    EXPECT_EQ(message_.AttachmentEncoding(), "MIME");
    EXPECT_EQ(message_.Parts().EncoderInfo(), mime);

    // The link runs one way only: choosing an attachment encoder by name leaves Encoding at
    // meMIME, although the attachments now use XXE.
    message_.SetAttachmentEncoding("XXE");
    EXPECT_EQ(message_.Encoding(), meMIME);
    TIdMessageEncoderInfo* xxe = message_.Parts().EncoderInfo();
    // An unknown name must throw before anything is changed. The two checks that follow make sure
    // that the name and the encoder description still belong together, both at XXE, after the
    // failure.
    test::ExpectThrowMessage<EIdException>([&] { message_.SetAttachmentEncoding("BINHEX"); },
                                           "Message encoder not found: BINHEX");
    EXPECT_EQ(message_.AttachmentEncoding(), "XXE");
    EXPECT_EQ(message_.Parts().EncoderInfo(), xxe);
}

// Each property gets a value that differs from its default first, so a property that Clear forgets
// makes its check below fail. A new property of the message needs a line in both halves of this
// test.
TEST_F(MessageTest, ClearEmptiesEverything) {
    message_.From().SetText("a@example.org");
    message_.Sender().SetText("s@example.org");
    message_.ReceiptRecipient().SetText("r@example.org");
    message_.Recipients().SetListText("b@example.org, c@example.org");
    message_.CCList().Add()->SetAddress("d@example.org");
    message_.BccList().Add()->SetAddress("e@example.org");
    message_.ReplyTo().Add()->SetAddress("f@example.org");
    message_.SetSubject("s");
    message_.SetOrganization("o");
    message_.SetReferences("<r@x>");
    message_.SetCharSet("UTF-8");
    message_.SetContentType("text/plain");
    message_.SetContentTransferEncoding("8bit");
    message_.SetContentDisposition("inline");
    // Any value but mpNormal would do here; with mpNormal the check after Clear would pass even if
    // Clear left the priority alone.
    message_.SetPriority(mpHighest);
    message_.SetDate(date_);
    message_.NewsGroups().Add("comp.test");
    message_.RawHeaders().Add("X-Raw: 1");
    message_.ExtraHeaders().Add("X-Extra: 1");
    message_.BoundaryStack().Push("b1");
    message_.Body().Add("line");
    TIdText::Create(message_.Parts());

    message_.Clear();
    EXPECT_EQ(message_.From().Text(), "");
    EXPECT_EQ(message_.Sender().Text(), "");
    EXPECT_EQ(message_.ReceiptRecipient().Text(), "");
    EXPECT_EQ(message_.Recipients().Count(), 0);
    EXPECT_EQ(message_.CCList().Count(), 0);
    EXPECT_EQ(message_.BccList().Count(), 0);
    EXPECT_EQ(message_.ReplyTo().Count(), 0);
    EXPECT_EQ(message_.Subject(), "");
    EXPECT_EQ(message_.Organization(), "");
    EXPECT_EQ(message_.References(), "");
    EXPECT_EQ(message_.CharSet(), "");
    EXPECT_EQ(message_.ContentType(), "");
    EXPECT_EQ(message_.ContentTransferEncoding(), "");
    EXPECT_EQ(message_.ContentDisposition(), "");
    EXPECT_EQ(message_.Priority(), mpNormal);
    // Stands for the date as well: SetDate had switched the flag off, so true here means that the
    // fixed date is gone.
    EXPECT_TRUE(message_.UseNowForDate());
    EXPECT_TRUE(message_.NewsGroups().Empty());
    EXPECT_TRUE(message_.RawHeaders().Empty());
    EXPECT_TRUE(message_.ExtraHeaders().Empty());
    EXPECT_EQ(message_.BoundaryStack().Count(), 0);
    EXPECT_TRUE(message_.Body().Empty());
    EXPECT_EQ(message_.Parts().Count(), 0);
}

TEST_F(MessageTest, PropertiesTakeCopiesOfLines) {
    TStringList lines{"one", "two"};
    message_.SetBody(lines);
    message_.SetNewsGroups(lines);
    // The temporary list is destroyed at the end of this statement, so the message can only pass
    // the later check if it holds its own copy of the lines.
    message_.SetExtraHeaders(TStringList{"X-A: 1"});
    // Changes the source after the setters have run. Both counts stay at 2, where a list shared
    // with the message would give 3.
    lines.Add("three");
    EXPECT_EQ(message_.Body().Count(), 2);
    EXPECT_EQ(message_.NewsGroups().Count(), 2);
    EXPECT_EQ(Entries(message_.ExtraHeaders()), (std::vector<std::string>{"X-A: 1"}));
}

// What the database entry point sends: no parts, meMIME, no charset or content type, a date,
// one blind copy and the mailer line of the SMTP session.
TEST_F(MessageTest, TheEntryPointsMessageGivesExactlyItsHeaderBlock) {
    message_.From().SetText("Database <db@example.org>");
    message_.Recipients().SetListText("a@example.org, \"Bee, B.\" <b@example.org>");
    // The blind copy must leave no trace in the headers: the exact comparison below has no Bcc
    // line, so writing one would fail the test.
    message_.BccList().Add()->SetAddress("archive@example.org");
    message_.SetSubject("Nightly report");
    message_.SetDate(date_);
    message_.ExtraHeaders().SetValues("X-Mailer", "Korvalo UDF for Firebird");

    const auto headers = message_.BuildHeaders();
    // Compares the complete list, so a field too many, a field missing and a changed order all
    // fail. The quotes around "Bee, B." are needed, since its comma would otherwise separate two
    // addresses; the plain name Database is written in quotes too.
    EXPECT_EQ(Entries(*headers),
              (std::vector<std::string>{
                  "From: \"Database\" <db@example.org>", "Subject: Nightly report",
                  "To: a@example.org, \"Bee, B.\" <b@example.org>", date_line_, "X-Priority: 3",
                  "X-Library: Korvalo 2.0.0", "X-Mailer: Korvalo UDF for Firebird"}));
    // Building the headers must not store a default content type in a message that has neither
    // parts nor a charset.
    EXPECT_EQ(message_.ContentType(), "");
}

TEST_F(MessageTest, WritesEveryFieldThatHasAValueInOrder) {
    message_.From().SetText("a@example.org");
    message_.SetSubject("s");
    message_.Recipients().Add()->SetAddress("b@example.org");
    message_.CCList().Add()->SetAddress("c@example.org");
    message_.NewsGroups().Add("comp.lang.c");
    // A group name with a blank is written in quotes, and the names are joined by a comma without
    // a blank after it, as the Newsgroups line below shows.
    message_.NewsGroups().Add("alt.test group");
    message_.SetContentType("text/plain");
    message_.SetContentTransferEncoding("8bit");
    message_.Sender().SetText("s@example.org");
    message_.ReplyTo().Add()->SetAddress("r@example.org");
    message_.SetOrganization("Example Inc.");
    message_.ReceiptRecipient().SetText("n@example.org");
    message_.SetReferences("<1@example.org> <2@example.org>");
    message_.SetDate(date_);
    message_.SetPriority(mpLowest);
    message_.SetContentDisposition("inline");

    const auto headers = message_.BuildHeaders();
    // The order is that of the generator and not that of the setter calls: References was set
    // before the priority and Content-Disposition last, yet the block follows its own sequence.
    // MIME-Version has no setter call here; it comes with Content-Type. The disposition given to
    // the message adds no line of its own.
    EXPECT_EQ(Entries(*headers),
              (std::vector<std::string>{
                  "From: a@example.org", "Subject: s", "To: b@example.org", "Cc: c@example.org",
                  "Newsgroups: comp.lang.c,\"alt.test group\"", "Content-Type: text/plain",
                  "MIME-Version: 1.0", "Content-Transfer-Encoding: 8bit", "Sender: s@example.org",
                  "Reply-To: r@example.org", "Organization: Example Inc.",
                  "Disposition-Notification-To: n@example.org",
                  "References: <1@example.org> <2@example.org>", date_line_, "X-Priority: 5",
                  "X-Library: Korvalo 2.0.0"}));
}

TEST_F(MessageTest, WritesThePriorityAsOneToFive) {
    const std::pair<TIdMessagePriority, const char*> cases[] = {
        {mpHighest, "1"}, {mpHigh, "2"}, {mpNormal, "3"}, {mpLow, "4"}, {mpLowest, "5"}};
    // One message serves all five cases. BuildHeaders returns a new list per call, so the line
    // reflects the priority set just before it and no earlier X-Priority is left over.
    for (const auto& [priority, text] : cases) {
        message_.SetPriority(priority);
        EXPECT_EQ(message_.BuildHeaders()->Values("X-Priority"), text);
    }
}

TEST_F(MessageTest, TakesTheCurrentTimeWhenNoDateIsSet) {
    // The clock may move on to the next second while the headers are built. With a sample taken
    // before and one after, the written date has to equal one of them, even if the second changes
    // in between.
    const std::string before = FormatInternetDate(Now(), false);
    const std::string written = message_.BuildHeaders()->Values("Date");
    const std::string after = FormatInternetDate(Now(), false);
    EXPECT_TRUE(written == before || written == after) << written;
    // The time used is not stored in the message, so a later build takes the time of that later
    // moment.
    EXPECT_TRUE(message_.UseNowForDate());
}

TEST_F(MessageTest, RawHeadersAreKeptInPlaceAndOverwrittenByName) {
    message_.RawHeaders().Add("Received: from relay.example.org");
    // Names are matched without regard to case: "FROM:" is replaced at its old position by the
    // generated "From:" line, and Received stays in front of it.
    message_.RawHeaders().Add("FROM: old@example.org");
    message_.RawHeaders().Add("Subject: old");
    // The continuation belongs to the old Subject and has to disappear with it. Left behind, it
    // would be read as a continuation of the new Subject line.
    message_.RawHeaders().Add(" old continuation");
    message_.RawHeaders().Add("MIME-Version: 1.0");
    message_.From().SetText("new@example.org");
    message_.SetSubject("new");
    message_.SetDate(date_);

    const auto headers = message_.BuildHeaders();
    // Five raw entries turn into seven: the continuation is dropped, From and Subject are replaced
    // in place, and Date, X-Priority and X-Library, which had no raw line, are added at the end.
    // MIME-Version remains although no content type is set.
    EXPECT_EQ(Entries(*headers),
              (std::vector<std::string>{"Received: from relay.example.org", "From: new@example.org",
                                        "Subject: new", "MIME-Version: 1.0", date_line_,
                                        "X-Priority: 3", "X-Library: Korvalo 2.0.0"}));
    // The message's own raw list is not changed by generation.
    EXPECT_EQ(message_.RawHeaders().Count(), 5);
}

TEST_F(MessageTest, ExtraHeadersAreAppendedUnchanged) {
    message_.From().SetText("a@example.org");
    message_.SetDate(date_);
    message_.ExtraHeaders().Add("X-Mailer: m");
    // Extra headers are appended rather than matched by name, so the block ends up with two From
    // lines. Avoiding such duplicates is up to the caller who fills the list.
    message_.ExtraHeaders().Add("From: other@example.org");
    // 8 characters of name and separator plus 20 times 5 make 108 characters. The line still comes
    // out as one entry, with its trailing blank, because extra headers are not folded.
    message_.ExtraHeaders().Add("X-Long: " + Repeat("word ", 20));

    const auto headers = message_.BuildHeaders();
    EXPECT_EQ(Entries(*headers),
              (std::vector<std::string>{
                  "From: a@example.org", date_line_, "X-Priority: 3", "X-Library: Korvalo 2.0.0",
                  "X-Mailer: m", "From: other@example.org", "X-Long: " + Repeat("word ", 20)}));
}

TEST_F(MessageTest, AnnouncesTheCharsetInTheContentType) {
    message_.SetCharSet("ISO-8859-1");
    auto headers = message_.BuildHeaders();
    // RFC 2045 4: a Content-Type line comes with the MIME-Version line right after it.
    EXPECT_EQ(headers->IndexOfName("MIME-Version"), headers->IndexOfName("Content-Type") + 1);
    EXPECT_EQ(headers->Values("MIME-Version"), "1.0");
    // With a charset but no content type, the parameter stands alone as the value of the field.
    EXPECT_EQ(headers->Values("Content-Type"), "charset=\"ISO-8859-1\"");
    EXPECT_EQ(headers->Count(), 5);  // Content-Type, MIME-Version, Date, X-Priority, X-Library

    message_.SetContentType("text/plain");
    headers = message_.BuildHeaders();
    const int32_t at = headers->IndexOfName("Content-Type");
    ASSERT_GE(at, 0);
    // The charset parameter goes on a continuation line that begins with a TAB, and this line
    // takes an entry of its own in the list. That is why the test looks at the positions at and at
    // + 1.
    EXPECT_EQ((*headers)[at], "Content-Type: text/plain;");
    EXPECT_EQ((*headers)[at + 1], "\tcharset=\"ISO-8859-1\"");
    // BuildHeaders changes the message here: the extended value is written back to ContentType,
    // with the fold kept as CR LF TAB. This makes a second build a case of its own, tested next.
    EXPECT_EQ(message_.ContentType(), "text/plain;\r\n\tcharset=\"ISO-8859-1\"");

    // Generating the header block again (a second send) does not repeat the parameter.
    headers = message_.BuildHeaders();
    EXPECT_EQ(message_.ContentType(), "text/plain;\r\n\tcharset=\"ISO-8859-1\"");
    // Values joins a folded field into one line with a single blank at the fold, so its result
    // differs from the stored ContentType, which keeps the CR LF TAB.
    EXPECT_EQ(headers->Values("Content-Type"), "text/plain; charset=\"ISO-8859-1\"");
}

// Walks one message through three layouts. Two texts give multipart/alternative, a further
// attachment gives multipart/mixed, and a Content-ID on that attachment gives multipart/related.
// Each build chooses anew, so the type stored by the build before must not stick.
TEST_F(MessageTest, PartsChooseTheMultipartContentType) {
    const std::string alternative =
        "multipart/alternative; boundary=\"=_NextPart_2rfkorvasadvnqw3nerasdf\"";
    const std::string mixed = "multipart/mixed; boundary=\"=_NextPart_2rfkorvasadvnqw3nerasdf\"";
    const std::string related =
        "multipart/related; type=\"multipart/alternative\"; "
        "boundary=\"=_NextPart_2relrfksadvnqorvaw3nerasdf\"";

    TIdText::Create(message_.Parts());
    TIdText::Create(message_.Parts());
    auto headers = message_.BuildHeaders();
    EXPECT_EQ(message_.Parts().TextPartCount(), 2);
    EXPECT_EQ(message_.ContentType(), alternative);
    EXPECT_EQ(headers->Values("Content-Type"), alternative);
    EXPECT_EQ(headers->Values("MIME-Version"), "1.0");

    TIdAttachment* attachment = TIdAttachment::Create(message_.Parts(), "/tmp/report.pdf");
    headers = message_.BuildHeaders();
    EXPECT_EQ(message_.Parts().AttachmentCount(), 1);
    EXPECT_EQ(message_.Parts().RelatedAttachmentCount(), 0);
    EXPECT_EQ(headers->Values("Content-Type"), mixed);

    // The Content-ID alone turns the attachment from a plain one into a related one: the related
    // count goes from 0 to 1, and the boundary changes along with the type.
    attachment->ExtraHeaders().SetValues("Content-ID", "<logo>");
    headers = message_.BuildHeaders();
    EXPECT_EQ(message_.Parts().RelatedAttachmentCount(), 1);
    EXPECT_EQ(message_.ContentType(), related);
    // 111 characters, yet one line: its only late break position is at the very end.
    EXPECT_EQ((*headers)[headers->IndexOfName("Content-Type")], "Content-Type: " + related);
    EXPECT_EQ(headers->Values("MIME-Version"), "1.0");
}

TEST_F(MessageTest, UUEncodingAllowsOnlyBodyAndAttachments) {
    message_.SetEncoding(meUU);
    message_.SetContentType("text/plain");
    message_.SetContentTransferEncoding("7bit");
    TIdAttachment::Create(message_.Parts(), "/tmp/a.bin");
    auto headers = message_.BuildHeaders();
    // In UU mode the MIME fields are left out although the message has values for two of them. The
    // values themselves are kept, as the last check of this test shows.
    EXPECT_EQ(headers->IndexOfName("Content-Type"), -1);
    EXPECT_EQ(headers->IndexOfName("MIME-Version"), -1);
    EXPECT_EQ(headers->IndexOfName("Content-Transfer-Encoding"), -1);

    // A Content-ID makes the attachment a related one, which UU mode cannot express, so the build
    // that worked a moment ago now throws.
    message_.Parts().Items(0)->ExtraHeaders().SetValues("Content-ID", "<x>");
    test::ExpectThrowMessage<EIdMessageException>(
        [&] { message_.BuildHeaders(); }, "Invalid Encoding. UU only allows Body and Attachments");
    EXPECT_EQ(message_.Parts().RelatedAttachmentCount(), 1);

    message_.Parts().Clear();
    // A text part is refused as well, even as the only part: in UU mode the text belongs in the
    // body of the message. The counts after the exception describe the present parts, not those
    // before Clear.
    TIdText::Create(message_.Parts());
    EXPECT_THROW(message_.BuildHeaders(), EIdMessageException);
    EXPECT_EQ(message_.Parts().TextPartCount(), 1);
    EXPECT_EQ(message_.Parts().AttachmentCount(), 0);
    EXPECT_EQ(message_.ContentType(), "text/plain");
}

TEST_F(MessageTest, InitializeISOChangesTheHeaderEncoding) {
    // The three seen_ variables start with values that differ from the expected ones, so the
    // checks below can pass only if the handler was really called.
    TTransfer seen_transfer = iso2022jp;
    char seen_encoding = 0;
    std::string seen_charset;
    // The handler receives the defaults by reference: it records them first, then overwrites two
    // of them. The generator has to use the changed values, so the subject starts with =?UTF-8?B?
    // instead of the ISO-8859-1 and Q it was offered.
    message_.OnInitializeISO = [&](TTransfer& transfer, char& encoding, std::string& charset) {
        seen_transfer = transfer;
        seen_encoding = encoding;
        seen_charset = charset;
        encoding = 'B';
        charset = "UTF-8";
    };
    message_.SetSubject("Caf\xC3\xA9");
    const auto headers = message_.BuildHeaders();
    EXPECT_EQ(seen_transfer, bit8);
    EXPECT_EQ(seen_encoding, 'Q');
    EXPECT_EQ(seen_charset, "ISO-8859-1");
    // rfind with position 0 returns 0 only when the text starts with the prefix, so this checks
    // the beginning of the encoded word and leaves the rest open.
    EXPECT_EQ(headers->Values("Subject").rfind("=?UTF-8?B?", 0), 0u) << headers->Values("Subject");
}

// No text of a caller may start a header field of its own or end the header block.
TEST_F(MessageTest, LineBreaksInValuesYieldNoExtraHeaderField) {
    const std::string breaks[] = {"\r\n", "\n", "\r", "\r\n\r\n"};
    for (const std::string& brk : breaks) {
        // A new message for each kind of line break, so that nothing from the round before, such
        // as a rewritten content type, can hide a failure.
        TIdMessage message;
        message.From().SetAddress("a@example.org");
        message.From().SetName("Eve" + brk + "Bcc: victim@example.org");
        message.Recipients().Add()->SetAddress("b@example.org");
        message.SetSubject("Hi" + brk + "Bcc: victim@example.org");
        message.SetOrganization("Org" + brk + "X-Injected: 1");
        message.Sender().SetAddress("s@example.org");
        message.Sender().SetName("Sam" + brk + "X-Injected: 2");
        message.SetReferences("<r@example.org>" + brk + "X-Injected: 3");
        // The break is doubled to imitate a blank line, which would end the header block and push
        // the remaining fields into the body. For "\r\n\r\n" this makes four line ends in a row.
        message.SetContentType("text/plain" + brk + brk + "X-Injected: 4");
        message.SetDate(date_);

        const auto headers = message.BuildHeaders();
        // The names are taken from wire lines and not from list entries: a line break left inside
        // an entry would show here as an additional name, while a search by entry name could miss
        // it.
        EXPECT_EQ(FieldNames(*headers),
                  (std::vector<std::string>{"From", "Subject", "To", "Content-Type", "MIME-Version",
                                            "Sender", "Organization", "References", "Date",
                                            "X-Priority", "X-Library"}))
            << testing::PrintToString(WireLines(*headers));
        EXPECT_EQ(headers->IndexOfName("Bcc"), -1);
        EXPECT_EQ(headers->IndexOfName("X-Injected"), -1);
    }
}

TEST(MessagePart, TheAbstractPartCannotBeCreated) {
    TIdMessage message;
    test::ExpectThrowMessage<EIdCanNotCreateMessagePart>(
        [&] { TIdMessagePart::Create(message.Parts()); },
        "TIdMessagePart can not be created.  Use descendant classes. ");
    EXPECT_THROW(message.Parts().Add(), EIdMessageException);
    // Neither failed attempt may leave a half-made part in the collection, or later builds would
    // count it.
    EXPECT_EQ(message.Parts().Count(), 0);
}

TEST(MessagePart, PartsAreAddedInOrderAndKeepTheirHeaders) {
    TIdMessage message;
    const TStringList lines{"Hello", "World"};
    // Create puts the part into the collection, which owns it; the test only borrows the pointer
    // and must not delete it. The lines are passed by pointer and are optional: without them the
    // body is empty, as for the third part.
    TIdText* text = TIdText::Create(message.Parts(), &lines);
    TIdAttachment* attachment = TIdAttachment::Create(message.Parts(), "/var/data/report 1.pdf");
    TIdText* empty = TIdText::Create(message.Parts());
    ASSERT_EQ(message.Parts().Count(), 3);
    EXPECT_EQ(message.Parts()[0], text);
    EXPECT_EQ(message.Parts()[1], attachment);
    EXPECT_EQ(empty->Index(), 2);
    EXPECT_EQ(&text->Collection(), &message.Parts());
    EXPECT_EQ(Entries(text->Body()), Entries(lines));
    EXPECT_TRUE(empty->Body().Empty());
    // FileName is what follows the last slash, blanks included, while SourcePath keeps the full
    // path. A path without a slash, such as plain.txt, is the file name as it stands.
    EXPECT_EQ(attachment->FileName(), "report 1.pdf");
    EXPECT_EQ(attachment->SourcePath(), "/var/data/report 1.pdf");
    EXPECT_EQ(TIdAttachment::Create(message.Parts(), "plain.txt")->FileName(), "plain.txt");

    attachment->SetContentType("application/pdf");
    attachment->SetContentTransfer("base64");
    attachment->SetContentDisposition("attachment");
    EXPECT_EQ(Entries(attachment->PartHeaders()),
              (std::vector<std::string>{"Content-Type: application/pdf",
                                        "Content-Transfer-Encoding: base64",
                                        "Content-Disposition: attachment"}));
    EXPECT_EQ(attachment->ContentType(), "application/pdf");
    // An empty value removes the line from the part headers instead of leaving a field without a
    // value.
    attachment->SetContentTransfer("");
    EXPECT_EQ(attachment->PartHeaders().IndexOfName("Content-Transfer-Encoding"), -1);

    // Four parts exist by now, because the check on plain.txt added one. The valid indexes are 0
    // to 3, so 4 is the first one out of range.
    test::ExpectThrowMessage<EListError>([&] { message.Parts().Items(4); },
                                         "List index out of bounds (4)");
    // Deletes the first text, so its pointer must not be used from here on. The other parts move
    // up without being recreated: the attachment keeps its address and its index goes from 1 to 0.
    message.Parts().Delete(0);
    EXPECT_EQ(message.Parts()[0], attachment);
    EXPECT_EQ(attachment->Index(), 0);
}

TEST(MessagePart, AssignCopiesBetweenPartsOfTheSameClassOnly) {
    TIdMessage message;
    const TStringList lines{"body"};
    TIdText* source_text = TIdText::Create(message.Parts(), &lines);
    source_text->SetContentType("text/plain");
    source_text->SetContentTransfer("quoted-printable");
    source_text->ExtraHeaders().Add("X-Part: 1");
    TIdText* target_text = TIdText::Create(message.Parts());
    target_text->Assign(*source_text);
    EXPECT_EQ(target_text->ContentType(), "text/plain");
    EXPECT_EQ(target_text->ContentTransfer(), "quoted-printable");
    EXPECT_EQ(Entries(target_text->ExtraHeaders()), (std::vector<std::string>{"X-Part: 1"}));
    EXPECT_EQ(Entries(target_text->Body()), (std::vector<std::string>{"body"}));

    TIdAttachment* source = TIdAttachment::Create(message.Parts(), "/a/one.bin");
    source->SetContentDisposition("attachment");
    source->SetContentType("application/octet-stream");
    TIdAttachment* target = TIdAttachment::Create(message.Parts(), "/b/two.bin");
    target->Assign(*source);
    EXPECT_EQ(target->FileName(), "one.bin");
    EXPECT_EQ(target->ContentDisposition(), "attachment");
    EXPECT_EQ(target->ContentType(), "application/octet-stream");
    // Assign copies the file name and the headers but not the source path, so afterwards the two
    // no longer match: the name is one.bin and the path still /b/two.bin.
    EXPECT_EQ(target->SourcePath(), "/b/two.bin");

    // The class check has to come before any copying: the refused call leaves the content type of
    // the target as it was. The message names the source class first, then the target class.
    test::ExpectThrowMessage<EConvertError>([&] { target_text->Assign(*source); },
                                            "Cannot assign a TIdAttachment to a TIdText");
    EXPECT_EQ(target_text->ContentType(), "text/plain");
    EXPECT_THROW(target->Assign(*source_text), EConvertError);
}

TEST(MessagePart, AttachmentsEncodeTheirFileWithTheSelectedEncoder) {
    TempDir dir;
    const std::string path = dir.File("hello.txt");
    test::WriteFile(path, "hello world");
    TIdMessage message;
    TIdAttachment* attachment = TIdAttachment::Create(message.Parts(), path);

    TMemoryStream mime;
    attachment->EncodeTo(mime);
    // 11 bytes are three groups of 3 and a rest of 2. That gives 16 characters, the last of them
    // "=" as padding, followed by a line end.
    EXPECT_EQ(mime.DataString(), "aGVsbG8gd29ybGQ=\r\n");

    // The encoder is looked up when EncodeTo runs, not when the part is created, so switching the
    // message affects an attachment that already exists.
    message.SetEncoding(meUU);
    TMemoryStream uu;
    attachment->EncodeTo(uu);
    EXPECT_EQ(uu.DataString().rfind("begin 660 hello.txt\r\n", 0), 0u) << uu.DataString();

    // Creating an attachment does not touch the file. A wrong path is noticed only when the part
    // is encoded, and then the output stream must stay empty.
    TIdAttachment* missing = TIdAttachment::Create(message.Parts(), dir.File("missing.bin"));
    TMemoryStream none;
    test::ExpectThrowMessage<EFOpenError>(
        [&] { missing->EncodeTo(none); },
        "Cannot open file \"" + dir.File("missing.bin") + "\". No such file or directory");
    EXPECT_EQ(none.DataString(), "");

    // A description registered without an encoder refuses to encode instead of failing on it.
    TIdMessageEncoderList::RegisterEncoderInfo("NOCLASS-TEST",
                                               std::make_unique<TIdMessageEncoderInfo>());
    // Selecting the entry succeeds because its name is registered; the refusal comes from
    // EncodeTo. The registry is shared by the whole program and the entry is not removed here,
    // hence a name that no other encoder uses.
    message.SetAttachmentEncoding("NOCLASS-TEST");
    TMemoryStream refused;
    EXPECT_THROW(attachment->EncodeTo(refused), EIdMessageException);
    EXPECT_EQ(refused.DataString(), "");
}

// 8-bit texts must come out as encoded words that an independent decoder (Python's
// email.header) turns back into exactly the original bytes.
TEST(MessageHeaderEncoding, PythonDecodesTheEncodedWordsToTheOriginalBytes) {
    const char* python = "/usr/bin/python3";
    if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
    // This test does not use the fixture, so it has to set the zone itself for the "+0000"
    // expected in the Date field.
    ScopedTimeZone zone("UTC0");

    struct Field {
        const char* name;
        std::string expected;
    };
    // The bytes are ISO-8859-1, one per letter. The literal is split after \xDF because a
    // hexadecimal escape takes in every hex digit that follows, and the "e" of the next word would
    // become part of it.
    const std::string subject =
        "Gr\xFC\xDF"
        "e aus K\xF6ln, 100 % sicher";
    // 8 times 14 bytes plus 4 make 116 bytes, more than one encoded word can hold (RFC 2047 allows
    // 75 characters). The text must be spread over several words and joined again without losing a
    // blank or a byte.
    const std::string long_subject = Repeat(
                                         "\xC4rger \xFC"
                                         "ber \xD6l ",
                                         8) +
                                     "Ende";
    const std::string name = "J\xFCrgen M\xFCller";
    const std::string organization =
        "B\xFCro f\xFCr Stra\xDF"
        "enbau";
    const std::string injected = "Hi\r\nBcc: victim@example.org";

    TempDir dir;
    std::vector<Field> fields;
    {
        TIdMessage message;
        message.SetDate(EncodeDateTime(2026, 12, 18, 1, 29, 58));
        message.From().SetAddress("j@example.org");
        message.From().SetName(name);
        message.SetSubject(subject);
        message.SetOrganization(organization);
        message.Recipients().Add()->SetAddress("a@example.org");
        auto* second = message.Recipients().Add();
        second->SetAddress("b@example.org");
        second->SetName(long_subject);
        message.ReplyTo().Add()->SetAddress("r@example.org");
        // A line break in a name must survive as data inside the encoded word: the decoder has to
        // give back the CR LF, while no Bcc field may appear.
        message.ReplyTo().Items(0)->SetName(injected);
        test::WriteFile(dir.File("one.txt"), message.BuildHeaders()->Text());
        // Listed in the order in which the fields are written, because the decoded lines are later
        // compared as one sequence. The names are expected without quotes.
        fields = {{"From", name + " <j@example.org>"},
                  {"Subject", subject},
                  {"To", "a@example.org, " + long_subject + " <b@example.org>"},
                  {"Reply-To", injected + " <r@example.org>"},
                  {"Organization", organization}};
    }
    {
        TIdMessage message;
        // No date is set here or in the third message, so their Date lines change from run to run
        // and are left out of the comparison.
        message.SetSubject(long_subject);
        test::WriteFile(dir.File("two.txt"), message.BuildHeaders()->Text());
    }
    {
        TIdMessage message;
        message.SetSubject(injected);
        test::WriteFile(dir.File("three.txt"), message.BuildHeaders()->Text());
    }

    // Unfolds (RFC 5322 2.2.3), decodes every field and prints its name and the decoded bytes
    // in hexadecimal.
    test::WriteFile(dir.File("decode.py"),
                    "import sys, re, email.header\n"
                    "for path in sys.argv[1:]:\n"
                    "    data = open(path, 'rb').read().decode('latin-1')\n"
                    "    data = re.sub(r'\\r\\n(?=[ \\t])', '', data)\n"
                    "    for line in data.split('\\r\\n'):\n"
                    "        if not line: continue\n"
                    "        name, _, value = line.partition(':')\n"
                    "        out = b''\n"
                    "        for text, charset in email.header.decode_header(value.strip()):\n"
                    "            out += text if isinstance(text, bytes) else "
                    "text.encode('latin-1')\n"
                    "        print(path.rsplit('/', 1)[-1], name, out.hex())\n");
    const std::string out = dir.File("out.txt");
    // The timeout keeps a hanging interpreter from blocking the test run. Error output goes into
    // the same file, so a failing script shows its traceback in the message of the assertion
    // below.
    const std::string command = std::string("timeout 60 ") + python + " " + dir.File("decode.py") +
                                " " + dir.File("one.txt") + " " + dir.File("two.txt") + " " +
                                dir.File("three.txt") + " > " + out + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << test::ReadFile(out);

    const auto hex = [](const std::string& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string result;
        // The loop variable has to be unsigned: 0xFC gives 15 and 12, hence "fc". As a signed char
        // it would be negative and index in front of the digits.
        for (unsigned char c : bytes) {
            result += digits[c >> 4];
            result += digits[c & 15];
        }
        return result;
    };
    TStringList decoded;
    decoded.SetText(test::ReadFile(out));
    std::vector<std::string> expected;
    for (const Field& field : fields) {
        expected.push_back(std::string("one.txt ") + field.name + " " + hex(field.expected));
    }
    expected.push_back("one.txt Date " + hex("Fri, 18 Dec 2026 01:29:58 +0000"));
    expected.push_back("one.txt X-Priority " + hex("3"));
    expected.push_back("one.txt X-Library " + hex("Korvalo 2.0.0"));
    std::vector<std::string> one;
    std::vector<std::string> two;
    std::vector<std::string> three;
    for (const std::string& line : decoded) {
        // For the first message each line is collected, so an additional field breaks the equality
        // with expected. For the second only Subject counts.
        if (line.rfind("one.txt ", 0) == 0) one.push_back(line);
        if (line.rfind("two.txt Subject ", 0) == 0) two.push_back(line);
        if (line.rfind("three.txt ", 0) == 0) three.push_back(line);
    }
    EXPECT_EQ(one, expected) << test::ReadFile(out);
    EXPECT_EQ(two, (std::vector<std::string>{"two.txt Subject " + hex(long_subject)}))
        << test::ReadFile(out);
    // Must be an ASSERT: with an empty list, three[0] in the next check would read past the end.
    ASSERT_FALSE(three.empty()) << test::ReadFile(out);
    EXPECT_EQ(three[0], "three.txt Subject " + hex(injected));
    // The script prints file, field name and hex digits separated by blanks. Hex digits contain no
    // blank, so " Bcc " can match only a real field of that name.
    for (const std::string& line : three) EXPECT_EQ(line.find(" Bcc "), std::string::npos);
}

}  // namespace
}  // namespace korvalo
