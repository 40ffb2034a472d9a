// Reply record: parsing raw reply lines, the two code fields kept consistent, clear and copy.
#include "transport/IdRFCReply.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvalo {
namespace {

struct ParseCase {
    std::vector<std::string> raw;
    int32_t numeric;
    std::string text_code;
    std::vector<std::string> text;
};

class ParseReplyLinesTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseReplyLinesTest, FillsCodeAndLines) {
    const ParseCase& c = GetParam();
    TStringList raw;
    for (const auto& line : c.raw) raw.Add(line);
    TIdRFCReply reply;
    reply.SetNumericCode(999);
    reply.Text().Add("stale");
    reply.ParseReplyLines(raw);
    EXPECT_EQ(reply.NumericCode(), c.numeric);
    EXPECT_EQ(reply.TextCode(), c.text_code);
    EXPECT_EQ(std::vector<std::string>(reply.Text().begin(), reply.Text().end()), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseReplyLinesTest,
    testing::Values(
        ParseCase{{"250-first", "250-second", "250 last"}, 250, "250", {"first", "second", "last"}},
        ParseCase{
            {"220 mail.example.org ESMTP ready"}, 220, "220", {"mail.example.org ESMTP ready"}},
        ParseCase{{"250"}, 250, "250", {""}}, ParseCase{{"250 "}, 250, "250", {""}},
        ParseCase{{"354 "}, 354, "354", {""}},
        // Only the first line's code counts; the others are cut at the fifth byte regardless.
        ParseCase{{"250-a", "xyz", "251 b"}, 250, "250", {"a", "", "b"}},
        // Not a number: code 0, the trimmed characters kept as the code text.
        ParseCase{{"abcd efg"}, 0, "abcd", {" efg"}}, ParseCase{{"ab"}, 0, "ab", {""}},
        ParseCase{{"xyz-more"}, 0, "xyz", {"more"}}, ParseCase{{}, 0, "", {}}));

TEST(RFCReplyTest, CodeSettersKeepTheFieldsConsistent) {
    TIdRFCReply reply;
    reply.SetNumericCode(421);
    EXPECT_EQ(reply.TextCode(), "421");
    reply.SetNumericCode(0);  // 0 or less leaves the text alone
    EXPECT_EQ(reply.NumericCode(), 0);
    EXPECT_EQ(reply.TextCode(), "421");
    reply.SetNumericCode(-5);
    EXPECT_EQ(reply.TextCode(), "421");

    reply.SetTextCode("550");
    EXPECT_EQ(reply.NumericCode(), 550);
    reply.SetTextCode("");  // an empty text leaves the number alone
    EXPECT_EQ(reply.NumericCode(), 550);
    EXPECT_EQ(reply.TextCode(), "");
    reply.SetTextCode("5x0");
    EXPECT_EQ(reply.NumericCode(), 0);
    EXPECT_EQ(reply.TextCode(), "5x0");
}

TEST(RFCReplyTest, ClearCopyAndReplyText) {
    TIdRFCReply reply;
    TStringList raw{"250-mail.example.org", "250-SIZE 1000", "250 AUTH LOGIN"};
    reply.ParseReplyLines(raw);
    EXPECT_EQ(reply.ReplyText(), "mail.example.org\nSIZE 1000\nAUTH LOGIN\n");

    TIdRFCReply copy;
    copy.SetTextCode("abc");
    copy.Text().Add("old");
    copy.Assign(reply);
    EXPECT_EQ(copy.NumericCode(), 250);
    EXPECT_EQ(copy.TextCode(), "250");
    EXPECT_EQ(copy.Text(), reply.Text());

    // The copy owns its lines.
    reply.Text().Clear();
    EXPECT_EQ(copy.Text().Count(), 3);

    TIdRFCReply assigned;
    assigned = copy;
    EXPECT_EQ(assigned.ReplyText(), copy.ReplyText());

    copy.Clear();
    EXPECT_EQ(copy.NumericCode(), 0);
    EXPECT_EQ(copy.TextCode(), "");
    EXPECT_TRUE(copy.Text().Empty());
    EXPECT_EQ(copy.ReplyText(), "");

    TStringList lines{"one"};
    copy.SetText(lines);
    lines.Add("two");
    EXPECT_EQ(copy.Text().Count(), 1);
    EXPECT_EQ(copy.ReplyText(), "one\n");
}

}  // namespace
}  // namespace korvalo
