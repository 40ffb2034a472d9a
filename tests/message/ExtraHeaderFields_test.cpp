// Extra header fields: names, the fields a caller may not set, line breaks; the priority word.
#include "message/ExtraHeaderFields.h"

#include <gtest/gtest.h>

#include <string>

#include "message/MailPriority.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"

namespace korvalo {
namespace {

using test::ExpectThrowMessage;

// Pins down how caller-written header lines become name and value pairs, which ones are refused,
// and how a priority word ends up in the built headers. Refusals are compared with the full error
// text, so rewording a message in the parser breaks these tests. The mixed spellings here (to, CC,
// content-disposition) require the reserved names to match in any letter case, while the error
// repeats the name as the caller spelled it. Content-X is refused too, so the rule covers the
// Content- prefix and not just the known fields.
TEST(ExtraHeaderFields, ReservedNamesAreRefusedWithTheFieldNamed) {
    const char* reserved[] = {"From",       "to",           "CC",           "Bcc",
                              "Reply-To",   "Sender",       "Subject",      "Date",
                              "Message-Id", "MIME-Version", "Content-Type", "content-disposition",
                              "Content-X",  "X-Priority",   "Importance",   "X-Mailer",
                              "X-Library",  "Return-Path",  "Received"};
    for (const char* name : reserved) {
        EXPECT_TRUE(IsReservedHeaderName(name)) << name;
        ExpectThrowMessage<EIdMessageException>(
            [&] { ParseExtraHeaderFields(std::string(name) + ": x"); },
            std::string("Extra header field not allowed: ") + name);
    }
    // Near misses of the reserved rule: X-Contented holds the word but not at its start, and
    // Contents lacks the hyphen, so a prefix test on "Content" alone would refuse it wrongly.
    const char* allowed[] = {
        "List-Unsubscribe", "List-Unsubscribe-Post", "X-Report-Id", "Auto-Submitted",
        "Precedence",       "X-Contented",           "Contents"};
    for (const char* name : allowed) EXPECT_FALSE(IsReservedHeaderName(name)) << name;
}

TEST(ExtraHeaderFields, ParsesOneFieldALine) {
    // Mixes CRLF, bare LF and a last line with no break. The first value has further colons
    // (https:, mailto:), so a line must be cut at its first colon only.
    const auto fields = ParseExtraHeaderFields(
        "List-Unsubscribe: <https://example.org/u?id=1>, <mailto:u@example.org>\r\n"
        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n"
        "\n"
        "X-Report-Id :  42  \n"
        "Auto-Submitted: auto-generated");
    // Five lines give four fields, because the empty one is skipped instead of being taken for a
    // line without a name.
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].Name, "List-Unsubscribe");
    EXPECT_EQ(fields[0].Value, "<https://example.org/u?id=1>, <mailto:u@example.org>");
    EXPECT_EQ(fields[1].Name, "List-Unsubscribe-Post");
    EXPECT_EQ(fields[1].Value, "List-Unsubscribe=One-Click");
    EXPECT_EQ(fields[2].Name, "X-Report-Id") << "blanks before the colon are not the name's";
    EXPECT_EQ(fields[2].Value, "42");
    EXPECT_EQ(fields[3].Value, "auto-generated");
    EXPECT_TRUE(ParseExtraHeaderFields("").empty());
    EXPECT_TRUE(ParseExtraHeaderFields("\r\n\n").empty());
}

TEST(ExtraHeaderFields, BadLinesAreRefused) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    // A line that starts with a blank or tab is reported as a line break, not as a bad name. The
    // error names the field above it (X-A for " two"); with no field above, it shows the line
    // itself without the tab. The last case shows that one bad line refuses the whole text, good
    // fields before it included.
    const Case cases[] = {
        {"a folded value (continuation line)", "X-A: one\r\n two",
         "Extra header field holds a line break: X-A"},
        {"a continuation with nothing above", "\tX-A: one",
         "Extra header field holds a line break: X-A: one"},
        {"a line without a colon", "X-A one", "Extra header line has no field name: X-A one"},
        {"an empty name", ": value", "Extra header field name is not valid: "},
        {"a blank inside the name", "X A: v", "Extra header field name is not valid: X A"},
        {"a non-ASCII name", "X-\xC3\xA4: v", "Extra header field name is not valid: X-\xC3\xA4"},
        {"a control byte in the name", "X\x01: v", "Extra header field name is not valid: X\x01"},
        {"a bare CR inside the value", "X-A: a\rBcc: x@example.org",
         "Extra header field holds a line break: X-A"},
        {"a reserved name after good ones", "X-A: 1\nSubject: forged",
         "Extra header field not allowed: Subject"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectThrowMessage<EIdMessageException>([&] { ParseExtraHeaderFields(c.text); }, c.error);
    }
    // The explicit length 3 keeps the NUL in the value; built from the bare literal, the string
    // would end after "a" and nothing would be refused. NUL is reported with the same error as a
    // line break.
    ExpectThrowMessage<EIdMessageException>(
        [] { CheckExtraHeaderField("X-A", std::string("a\0b", 3)); },
        "Extra header field holds a line break: X-A");
    // An LF has to be tested on the single-field check: the parser splits its text at LF, so there
    // "b" would become a line of its own and fail for having no colon.
    ExpectThrowMessage<EIdMessageException>([] { CheckExtraHeaderField("X-A", "a\nb"); },
                                            "Extra header field holds a line break: X-A");
}

TEST(MailPriority, WordsSetXPriorityAndImportance) {
    struct Case {
        std::string word;
        TIdMessagePriority priority;
        std::string importance;
    };
    // Letter case and surrounding blanks don't matter: " HIGH " gives the same priority and the
    // same lower-case Importance word as "high".
    const Case cases[] = {{"high", mpHighest, "high"},
                          {" HIGH ", mpHighest, "high"},
                          {"Normal", mpNormal, "normal"},
                          {"low", mpLowest, "low"}};
    for (const Case& c : cases) {
        TIdMessage message;
        ApplyMailPriority(message, ParseMailPriority(c.word));
        EXPECT_EQ(message.Priority(), c.priority) << c.word;
        EXPECT_EQ(message.ExtraHeaders().Values("Importance"), c.importance) << c.word;
        // Importance is already among the message's extra headers at this point; building the list
        // must carry it over and add the X-Priority digit, 1 for highest, 3 for normal and 5 for
        // lowest.
        std::unique_ptr<TIdHeaderList> headers = message.BuildHeaders();
        const char digit = c.priority == mpHighest ? '1' : c.priority == mpNormal ? '3' : '5';
        EXPECT_EQ(headers->Values("X-Priority"), std::string(1, digit)) << c.word;
        EXPECT_EQ(headers->Values("Importance"), c.importance) << c.word;
    }
    // Neither the X-Priority digit nor the enum's own wording is accepted as input, and an empty
    // word is an error, not a silent "normal".
    for (const char* bad : {"urgent", "", "1", "highest"}) {
        ExpectThrowMessage<EIdMessageException>([&] { ParseMailPriority(bad); },
                                                std::string("Priority must be high, normal or "
                                                            "low: ") +
                                                    bad);
    }
}

}  // namespace
}  // namespace korvalo
