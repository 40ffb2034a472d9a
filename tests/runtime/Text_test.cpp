// Byte-string helpers: integer text, formatting, trimming, case.
#include "runtime/Text.h"

#include <gtest/gtest.h>

namespace korvalo {
namespace {

// The whole text has to be the number, so a blank on either side refuses it. The range applies to
// the signed result: 2147483648 fails, with a minus sign it passes, and 0x80000000 is refused and
// does not wrap to a negative value.
TEST(TryStrToInt, AcceptsDecimalAndHexWithinThirtyTwoBits) {
    struct Case {
        const char* text;
        bool ok;
        // Compared only where ok is true; the 0 in the refused rows is a filler.
        int32_t value;
    } cases[] = {
        {"25", true, 25},
        {"-1", true, -1},
        {"+7", true, 7},
        {"0x19", true, 25},
        {"0X1a", true, 26},
        {"$FF", true, 255},
        {"-$10", true, -16},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"0x80000000", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"0x", false, 0},
        {"$", false, 0},
        {"25a", false, 0},
        {" 25", false, 0},
        {"12 ", false, 0},
        {"abc", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        int32_t value = 0;
        EXPECT_EQ(TryStrToInt(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    EXPECT_EQ(StrToIntDef("x", -9), -9);
}

TEST(Format, SubstitutesTextsAndNumbers) {
    EXPECT_EQ(Format("Cannot open file \"%s\". %s", {"/etc/x", "No such file or directory"}),
              "Cannot open file \"/etc/x\". No such file or directory");
    EXPECT_EQ(Format("Socket Error # %d\r\n%s", {int64_t{111}, "Connection refused."}),
              "Socket Error # 111\r\nConnection refused.");
    // The precision is a minimum number of digits, filled with zeros: 5 and 0 become "05" and
    // "00".
    EXPECT_EQ(Format(" %0.2d%0.2d", {int64_t{5}, int64_t{0}}), " 0500");
    EXPECT_EQ(Format("%.2d:%.2d", {int64_t{13}, int64_t{7}}), "13:07");
    EXPECT_EQ(Format("%d", {int64_t{-42}}), "-42");
    EXPECT_EQ(Format("%5d|%-5d|%05d", {int64_t{42}, int64_t{42}, int64_t{42}}),
              "   42|42   |00042");
    // A missing argument leaves nothing, a surplus one is ignored, and an unknown conversion such
    // as %q stays as written.
    EXPECT_EQ(Format("%s", {}), "");
    EXPECT_EQ(Format("Connected.", {"ignored"}), "Connected.");
    EXPECT_EQ(Format("100%% %q", {}), "100% %q");
    // The smallest value has no positive counterpart in 64 bits, so plain negation before writing
    // the digits would overflow.
    EXPECT_EQ(Format("%d", {int64_t{INT64_MIN}}), "-9223372036854775808");
}

TEST(Trim, RemovesBytesUpToBlank) {
    // The length 11 is needed because the last byte is a NUL. Control bytes go along with blanks,
    // while the blank between a and b stays.
    EXPECT_EQ(Trim(std::string("\x01 \t a b \r\n\0", 11)), "a b");
    EXPECT_EQ(TrimLeft("  a "), "a ");
    EXPECT_EQ(TrimRight("  a "), "  a");
    EXPECT_EQ(Trim("   "), "");
    // Where char is signed, 0xE4 is negative and would count as less than a blank if compared
    // without conversion.
    EXPECT_EQ(Trim("\xE4"), "\xE4");  // 8-bit bytes are not blanks
    // In place, the same bytes go.
    for (std::string text : {std::string("\x01 \t a b \r\n\0", 11), std::string("   "),
                             std::string("\xE4"), std::string("  a ")}) {
        const std::string expected = Trim(text);
        TrimInPlace(text);
        EXPECT_EQ(text, expected);
    }
}

// The nearer of the two break bytes wins, whichever it is. The result is an index into the whole
// text, not a distance from the start point: searching "a\rb\nc" from 2 gives 3.
TEST(FindLineBreak, FindsTheFirstCrOrLfFromTheStart) {
    using namespace std::string_literals;
    constexpr size_t npos = std::string_view::npos;
    struct Case {
        std::string text;
        size_t from;
        size_t expected;
    } cases[] = {
        {"", 0, npos},
        {"plain", 0, npos},
        {"a\rb\nc", 0, 1},  // CR before LF
        {"a\nb\rc", 0, 1},  // LF before CR
        {"ab\r\n", 0, 2},
        {"\n", 0, 0},
        {"a\rb\nc", 2, 3},  // from past the CR
        {"a\rb\nc", 3, 3},
        {"a\rb\nc", 4, npos},
        {"ab", 5, npos},     // from beyond the end
        {"x\0y\rz"s, 0, 3},  // a NUL byte is no break and ends no scan
        {std::string(200, 'a') + "\r" + std::string(10, 'b') + "\n", 0, 200},
        {std::string(200, 'a') + "\n" + std::string(10, 'b') + "\r", 0, 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindLineBreak(c.text, c.from), c.expected)
            << "text of " << c.text.size() << " bytes, from " << c.from;
    }
}

TEST(CaseHelpers, TouchOnlyAsciiLetters) {
    // In Latin-1 the bytes 0xE4 and 0xC4 are a case pair, yet both stay unchanged.
    EXPECT_EQ(UpperCase("From: \xE4x-1"), "FROM: \xE4X-1");
    EXPECT_EQ(LowerCase("ABC\xC4"), "abc\xC4");
    EXPECT_TRUE(SameText("Content-Type", "CONTENT-type"));
    EXPECT_FALSE(SameText("From", "Fro"));
    // By byte value "a" (97) would come after "B" (66); without regard to case it comes first.
    EXPECT_LT(CompareText("a", "B"), 0);
}

TEST(ReplaceAll, ScansLeftToRightWithoutOverlap) {
    EXPECT_EQ(ReplaceAll("a\\nb", "\\n", "\r"), "a\rb");
    // The first two letters are replaced and the scan goes on behind them, where a single "a" is
    // left.
    EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(ReplaceAll("xx", "x", "xx"), "xxxx");  // replaced text is not searched again
    // An empty search text would match everywhere, so it changes nothing.
    EXPECT_EQ(ReplaceAll("abc", "", "z"), "abc");
}

}  // namespace
}  // namespace korvalo
