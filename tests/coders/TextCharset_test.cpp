// The per-call charset decision, the UTF-8 checks it rests on and the charset-name syntax.
#include "coders/TextCharset.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalo {
namespace {

// Checks how one charset label is chosen for all texts of a call, and the checks on UTF-8 and
// charset names beside it. Pure ASCII gets an empty label. Otherwise a caller known to pass UTF-8
// comes first, then the configured name, then a guess from the bytes: UTF-8 if the texts are valid
// as a whole, windows-1252 if a C1 byte occurs, else ISO-8859-1.
TEST(TextCharset, ChoosesOnceForAllTextsOfACall) {
    struct Case {
        const char* what;
        std::string sender, subject, body, configured;
        TextCharset known;
        std::string want;
    };
    // Two rows differ by one byte. Beside a Latin-1 body, "Grün" holds C3 BC, with no C1 byte, and
    // gives ISO-8859-1; "Gruß" holds C3 9F, and the 9F turns the guess to windows-1252.
    const Case cases[] = {
        {"all ASCII: nothing to label", "a@example.org", "Hi", "body", "", TextCharset::Unknown,
         ""},
        {"all ASCII with a charset configured", "a@example.org", "Hi", "b", "windows-1251",
         TextCharset::Unknown, ""},
        {"all ASCII, the caller knows UTF-8", "a@example.org", "Hi", "b", "", TextCharset::Utf8,
         ""},
        {"UTF-8 in the subject only", "a@example.org", "Grüße", "b", "", TextCharset::Unknown,
         "UTF-8"},
        {"UTF-8 four-byte character", "a@example.org", "🎉", "b", "", TextCharset::Unknown, "UTF-8"},
        {"Latin-1 in the body", "a@example.org", "Hi",
         "Gr\xfc\xdf"
         "e",
         "", TextCharset::Unknown, "ISO-8859-1"},
        {"a C1 byte: windows-1252", "a@example.org", "\x93quoted\x94", "b", "",
         TextCharset::Unknown, "windows-1252"},
        {"UTF-8 subject, Latin-1 body: not UTF-8 as a whole", "a@example.org", "Grün", "K\xf6ln",
         "", TextCharset::Unknown, "ISO-8859-1"},
        {"the bytes of UTF-8 text count too: 0x9F of \"ß\"", "a@example.org", "Gruß", "K\xf6ln", "",
         TextCharset::Unknown, "windows-1252"},
        {"the euro sign in windows-1252 beside Latin-1 letters", "a@example.org", "\x80 5",
         "K\xf6ln", "", TextCharset::Unknown, "windows-1252"},
        {"configured names non-ASCII bytes instead of the guess", "a@example.org", "\xcf\xf0\xe8",
         "b", "windows-1251", TextCharset::Unknown, "windows-1251"},
        {"configured wins over valid UTF-8 too", "a@example.org", "Grüße", "b", "KOI8-R",
         TextCharset::Unknown, "KOI8-R"},
        {"a UTF-8 caller labels UTF-8 whatever is configured", "a@example.org", "Grüße", "b",
         "windows-1251", TextCharset::Utf8, "UTF-8"},
        {"non-ASCII in the sender counts", "Jörg <j@example.org>", "Hi", "b", "",
         TextCharset::Unknown, "UTF-8"},
    };
    for (const Case& c : cases) {
        // The second text is fixed ASCII, so it can never be what decides a row.
        EXPECT_EQ(ChooseTextCharset({c.sender, "r@example.org", c.subject, c.body}, c.configured,
                                    c.known),
                  c.want)
            << c.what;
    }
}

TEST(TextCharset, Utf8IsCheckedByRfc3629) {
    // Several rows sit at a limit: F4 8F BF BF is the highest code point and F4 90 80 80 the first
    // beyond it. The lead byte alone cannot settle E0, ED, F0 or F4; the second byte must be
    // looked at too.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa4", true},           // ä
        {"\xe2\x82\xac", true},       // €
        {"\xf0\x9f\x8e\x89", true},   // 🎉
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc3", false},              // cut
        {"\xe2\x82", false},          // cut
        {"\xc0\x80", false},          // overlong NUL
        {"\xc1\xbf", false},          // overlong
        {"\xe0\x80\x80", false},      // overlong
        {"\xf0\x80\x80\x80", false},  // overlong
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},  // no such lead byte
        {"\x80", false},              // stray continuation byte
        {"a\xc3\xa4"
         "b\xff",
         false},  // valid, then a byte never in UTF-8
    };
    for (const auto& [text, valid] : cases) {
        // PrintToString escapes the invalid bytes, so a failure stays readable.
        EXPECT_EQ(IsValidUtf8(text), valid) << testing::PrintToString(text);
    }
    EXPECT_EQ(Utf8SequenceLength("\xf0\x9f\x8e\x89", 0), 4u);
    // A sequence cut short counts as one byte, so a loop that steps by the result still moves
    // forward.
    EXPECT_EQ(Utf8SequenceLength("\xf0\x9f\x8e", 0), 1u);
    EXPECT_EQ(Utf8SequenceLength("a\xc3\xa4", 1), 2u);
}

TEST(TextCharset, CharsetNamesFollowRfc2978) {
    for (const char* good : {"UTF-8", "utf-8", "windows-1251", "KOI8-R", "ISO-8859-2", "Big5",
                             "x-mac-roman", "ISO_8859-1", "a"}) {
        EXPECT_TRUE(IsCharsetName(good)) << good;
    }
    // "?" and "=" are delimiters of an encoded word, so a name holding them would break it. The
    // last name has only permitted characters and fails on its length, which is over 40.
    for (const char* bad :
         {"", "windows 1251", "UTF-8;", "\"UTF-8\"", "ISO-8859-1?Q", "a=b", "ISO_8859-1:1987",
          "utf\xc3\xa4", "tab\tname", "x12345678901234567890123456789012345678901"}) {
        EXPECT_FALSE(IsCharsetName(bad)) << bad;
    }
    EXPECT_TRUE(IsUtf8CharsetName("utf-8"));
    EXPECT_TRUE(IsUtf8CharsetName("UTF8"));
    EXPECT_FALSE(IsUtf8CharsetName("UTF-16"));
}

}  // namespace
}  // namespace korvalo
