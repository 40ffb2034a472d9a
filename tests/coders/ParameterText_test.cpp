// File-name parameters: RFC 2231 sections and the RFC 2047 form beside them.
#include "coders/ParameterText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalo {
namespace {

// Checks two ways to write a value such as a file name into a header parameter. ExtendedParameter
// returns a list: one quoted string for short printable ASCII, one percent-encoded text for other
// bytes, and numbered sections when a line would grow too long. EncodedWordParameter returns one
// string and puts Base64 encoded words inside the quotes when the value has non-ASCII bytes.
TEST(ParameterText, ExtendedParameterForms) {
    struct Case {
        const char* what;
        std::string value;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"plain ASCII: a quoted string", "report.csv", {"filename=\"report.csv\""}},
        {"quotes and backslashes escaped", "a\"b\\c.txt", {"filename=\"a\\\"b\\\\c.txt\""}},
        {"non-ASCII: extended form",
         "\xC3\xA9t\xC3\xA9.csv",
         {"filename*=UTF-8''%C3%A9t%C3%A9.csv"}},
        {"printable ASCII with specials: still quoted",
         "a b*c'd%e;f.txt",
         {"filename=\"a b*c'd%e;f.txt\""}},
        {"a control byte is never quoted", "a\tb", {"filename*=UTF-8''a%09b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExtendedParameter("filename", c.value, "UTF-8"), c.want) << c.what;
    }
}

TEST(ParameterText, LongValuesSplitIntoNumberedSectionsWithinTheLine) {
    std::string value;
    for (int i = 0; i < 30; ++i) value += "\xC3\xA4";  // 30 x a-umlaut: 180 percent octets
    value += ".csv";
    const std::vector<std::string> sections = ExtendedParameter("filename", value, "UTF-8");
    // A section has at most 76 characters. After the 12 of "filename*0*=" and the 7 of "UTF-8''"
    // the first holds 57 and the second 64, so two cannot carry the 184 needed.
    ASSERT_GE(sections.size(), 3u);
    std::string joined;
    for (size_t i = 0; i < sections.size(); ++i) {
        const std::string head = "filename*" + std::to_string(i) + "*=";
        ASSERT_EQ(sections[i].rfind(head, 0), 0u) << sections[i];
        EXPECT_LE(sections[i].size() + 2, 78u) << "tab and \";\" included";
        std::string body = sections[i].substr(head.size());
        if (i == 0) {
            ASSERT_EQ(body.rfind("UTF-8''", 0), 0u);
            // Only the first section carries the charset and the empty language, 7 characters, so
            // they are taken off before joining.
            body = body.substr(7);
        }
        // No percent-encoded octet is cut: every "%" has its two digits in the same section.
        for (size_t p = body.find('%'); p != std::string::npos; p = body.find('%', p + 1)) {
            EXPECT_LE(p + 3, body.size()) << sections[i];
        }
        joined += body;
    }
    std::string want;
    for (int i = 0; i < 30; ++i) want += "%C3%A4";
    EXPECT_EQ(joined, want + ".csv");

    const std::string long_ascii(100, 'x');
    const std::vector<std::string> ascii = ExtendedParameter("filename", long_ascii, "UTF-8");
    // Quoted, the name would take 111 characters; two sections have room for 57 + 64 = 121.
    ASSERT_EQ(ascii.size(), 2u) << "a printable name too long for one line";
    EXPECT_EQ(ascii[0].rfind("filename*0*=UTF-8''xxx", 0), 0u);
}

TEST(ParameterText, EncodedWordParameter) {
    EXPECT_EQ(EncodedWordParameter("name", "report.csv", "UTF-8"), "name=\"report.csv\"");
    EXPECT_EQ(EncodedWordParameter("name", "\xC3\xA9t\xC3\xA9.csv", "UTF-8"),
              "name=\"=?UTF-8?B?w6l0w6kuY3N2?=\"");
    // Every byte is inside the encoded words, so a quote cannot end the quoted string early.
    const std::string tricky = "\xC3\xA9\"x\".csv";
    const std::string got = EncodedWordParameter("name", tricky, "UTF-8");
    // The opening quote is at index 5, so the search starts behind it and the first quote found
    // must be the closing one.
    EXPECT_EQ(got.find('"', 6), got.size() - 1) << got;
    // 80 bytes make 108 Base64 characters, more than the 75 that RFC 2047 allows an encoded word,
    // so the value must be split and folded.
    const std::string long_name(80, '\xE4');
    const std::string folded = EncodedWordParameter("name", long_name, "ISO-8859-1");
    EXPECT_NE(folded.find("?=\r\n\t=?ISO-8859-1?B?"), std::string::npos) << folded;
}

}  // namespace
}  // namespace korvalo
