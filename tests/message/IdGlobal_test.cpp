// Substring search, token cutting and the date text of the "Date" header.
#include "message/IdGlobal.h"

#include <gtest/gtest.h>

#include <string>

#include "ScopedTimeZone.h"

namespace korvalo {
namespace {

// Covers the text helpers first, then the date text, whose offset comes from the host's time zone;
// the date tests therefore hold a ScopedTimeZone while they format. Positions count from 1, which
// leaves 0 free to mean "absent", and an empty search text also gives 0. The search works on bytes
// of the given length, so a NUL can be found and a lone 8-bit byte counts as one place.
TEST(SubstringPos, CountsFromOneAndGivesZeroWhenAbsent) {
    EXPECT_EQ(SubstringPos("a", "abc"), 1);
    EXPECT_EQ(SubstringPos("c", "abc"), 3);
    EXPECT_EQ(SubstringPos("bc", "abcbc"), 2);
    EXPECT_EQ(SubstringPos("x", "abc"), 0);
    EXPECT_EQ(SubstringPos("abcd", "abc"), 0);
    EXPECT_EQ(SubstringPos("", "abc"), 0);
    EXPECT_EQ(SubstringPos(std::string("\0", 1), std::string("a\0b", 3)), 2);
    EXPECT_EQ(SubstringPos("\xE9", "caf\xE9"), 4);
}

TEST(Fetch, CutsTokensOffTheFront) {
    std::string text = "a b c";
    EXPECT_EQ(Fetch(text, " "), "a");
    EXPECT_EQ(text, "b c");
    EXPECT_EQ(Fetch(text, " "), "b");
    EXPECT_EQ(text, "c");
    // Without a delimiter the whole rest is the token and the text is left empty. A further call
    // gives an empty token, just as two delimiters in a row would, so a loop should stop on the
    // empty text and not on an empty token.
    EXPECT_EQ(Fetch(text, " "), "c");
    EXPECT_EQ(text, "");
    EXPECT_EQ(Fetch(text, " "), "");
    EXPECT_EQ(text, "");
}

TEST(Fetch, KeepsTheTextWithoutDeleteAndRemovesTheWholeDelimiter) {
    std::string text = "a b c";
    EXPECT_EQ(Fetch(text, ";", FetchRest::Keep), "a b c");
    EXPECT_EQ(text, "a b c");
    EXPECT_EQ(Fetch(text, " ", FetchRest::Keep), "a");
    EXPECT_EQ(text, "a b c");

    // Both bytes of the delimiter must go; removing just one would leave an LF at the front of
    // "two". The final CRLF leaves an empty text.
    std::string lines = "one\r\ntwo\r\n";
    EXPECT_EQ(Fetch(lines, "\r\n"), "one");
    EXPECT_EQ(lines, "two\r\n");
    EXPECT_EQ(Fetch(lines, "\r\n"), "two");
    EXPECT_EQ(lines, "");

    std::string with_nul("x\0y", 3);
    EXPECT_EQ(Fetch(with_nul, std::string("\0", 1)), "x");
    EXPECT_EQ(with_nul, "y");
}

TEST(Fetch, IgnoresLetterCaseOnlyWhenAsked) {
    std::string text = "axb";
    EXPECT_EQ(Fetch(text, "X", FetchRest::Remove, LetterCase::Insensitive), "a");
    EXPECT_EQ(text, "b");

    // By default the case counts: the capital X at the second place is passed over and the cut
    // falls at the fourth.
    text = "aXbxc";
    EXPECT_EQ(Fetch(text, "x"), "aXb");
    EXPECT_EQ(text, "c");

    text = "Hello World";
    // "O W" matches "o W" from the fifth place, and three bytes go with it, leaving "orld"; the
    // token keeps its own letter case.
    EXPECT_EQ(Fetch(text, "O W", FetchRest::Remove, LetterCase::Insensitive), "Hell");
    EXPECT_EQ(text, "orld");
}

TEST(FormatUtcOffset, SignHoursAndMinutes) {
    struct Case {
        TDateTime offset;
        bool gmt;
        const char* expected;
    };
    // Offsets are fractions of a day, so 1.5 / 24 is 90 minutes and gives +0130. The sign applies
    // to the whole offset: -570 minutes is nine hours and thirty minutes behind, -0930. 570 / 1440
    // has no exact binary form, so cutting off instead of rounding could yield 29 minutes. The
    // flag changes the result for a zero offset only.
    const Case cases[] = {
        {0, true, "GMT"},
        {0, false, "+0000"},
        {-5.0 / 24, false, "-0500"},
        {-5.0 / 24, true, "-0500"},
        {1.5 / 24, false, "+0130"},
        {(14 * 60.0) / 1440, false, "+1400"},
        {-(9 * 60 + 30.0) / 1440, false, "-0930"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatUtcOffset(c.offset, c.gmt), c.expected) << c.offset << " " << c.gmt;
    }
}

using test::ScopedTimeZone;

TEST(FormatInternetDate, WritesTheFixedFormInUtc) {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(FormatInternetDate(EncodeDateTime(2026, 12, 18, 1, 29, 58), false),
              "Fri, 18 Dec 2026 01:29:58 +0000");
    EXPECT_EQ(FormatInternetDate(EncodeDateTime(2026, 12, 18, 1, 29, 58), true),
              "Fri, 18 Dec 2026 01:29:58 GMT");
    // No leading zero in the day, always two digits in the clock.
    EXPECT_EQ(FormatInternetDate(EncodeDateTime(2026, 3, 5, 0, 0, 0), false),
              "Thu, 5 Mar 2026 00:00:00 +0000");
    EXPECT_EQ(FormatInternetDate(EncodeDateTime(2024, 2, 29, 23, 59, 59), false),
              "Thu, 29 Feb 2024 23:59:59 +0000");
}

TEST(FormatInternetDate, UsesEveryDayAndMonthName) {
    // With a fixed zero offset the twelve dates differ in their names alone, and between them they
    // use all seven days.
    ScopedTimeZone zone("UTC0");
    // 2023-01-01 was a Sunday; the first of each month walks through the day names.
    const char* const expected[12] = {"Sun, 1 Jan 2023", "Wed, 1 Feb 2023", "Wed, 1 Mar 2023",
                                      "Sat, 1 Apr 2023", "Mon, 1 May 2023", "Thu, 1 Jun 2023",
                                      "Sat, 1 Jul 2023", "Tue, 1 Aug 2023", "Fri, 1 Sep 2023",
                                      "Sun, 1 Oct 2023", "Wed, 1 Nov 2023", "Fri, 1 Dec 2023"};
    for (int month = 1; month <= 12; ++month) {
        EXPECT_EQ(FormatInternetDate(EncodeDateTime(2023, month, 1, 12, 0, 0), false),
                  std::string(expected[month - 1]) + " 12:00:00 +0000");
    }
    EXPECT_EQ(FormatInternetDate(EncodeDateTime(2023, 1, 2, 12, 0, 0), false).substr(0, 4), "Mon,");
    EXPECT_EQ(FormatInternetDate(EncodeDateTime(2023, 1, 3, 12, 0, 0), false).substr(0, 4), "Tue,");
}

TEST(FormatInternetDate, WritesTheHostOffsetOfThatInstant) {
    // Central European time, written as a POSIX rule so that no zone database is needed.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatInternetDate(EncodeDateTime(2026, 12, 18, 1, 29, 58), false),
              "Fri, 18 Dec 2026 01:29:58 +0100");
    EXPECT_EQ(FormatInternetDate(EncodeDateTime(2026, 7, 14, 9, 5, 7), false),
              "Tue, 14 Jul 2026 09:05:07 +0200");
    // "GMT" stands only for a zero offset.
    EXPECT_EQ(FormatInternetDate(EncodeDateTime(2026, 7, 14, 9, 5, 7), true),
              "Tue, 14 Jul 2026 09:05:07 +0200");
    // The offset is a fraction of a day, 60 of 1440 minutes, and is compared exactly, so it must
    // come out as the very same double.
    EXPECT_EQ(LocalUtcOffsetAt(EncodeDateTime(2026, 1, 10, 12, 0, 0)), 60.0 / 1440);
}

TEST(FormatInternetDate, WritesNegativeAndHalfHourOffsets) {
    {
        // Each zone has a block of its own, so the first is gone before the next is set. EST5EDT
        // is five hours behind, four from the second Sunday in March to the first in November.
        ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(FormatInternetDate(EncodeDateTime(2026, 1, 15, 8, 0, 0), false),
                  "Thu, 15 Jan 2026 08:00:00 -0500");
        EXPECT_EQ(FormatInternetDate(EncodeDateTime(2026, 6, 15, 8, 0, 0), false),
                  "Mon, 15 Jun 2026 08:00:00 -0400");
    }
    {
        // No summer rule here, so June keeps the plain offset; the half hour checks that the
        // minutes aren't dropped.
        ScopedTimeZone zone("IST-5:30");
        EXPECT_EQ(FormatInternetDate(EncodeDateTime(2026, 6, 15, 8, 0, 0), false),
                  "Mon, 15 Jun 2026 08:00:00 +0530");
    }
}

}  // namespace
}  // namespace korvalo
