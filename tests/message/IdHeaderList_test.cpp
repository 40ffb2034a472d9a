// Header lines: access by name, folding at 78 columns, unfolding, and the guard that keeps a
// value from starting a new header field.
#include "message/IdHeaderList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Text.h"

namespace korvalo {
namespace {

// Copies the list into a vector so that one EXPECT_EQ checks count, order and text of all entries
// together.
std::vector<std::string> Entries(const TStringList& list) {
    return std::vector<std::string>(list.begin(), list.end());
}

// Zero or a negative count gives an empty string. A piece such as "word " leaves a blank at the
// very end of the result, which the tests below expect the stored field to lose.
std::string Repeat(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

// Thirteen words fill "Subject:" up to column 73 (8 + 13 * 5). A fourteenth would end at column
// 78, but the blank after it stands at column 79, past the limit, so the break falls one word
// earlier. The blank at the break moves to the start of the next entry, which makes the rest 7 * 5
// = 35 columns, and unfolding restores the value without its final blank.
TEST(HeaderListFolding, BreaksAfterTheLastBlankWithinTheLimit) {
    TIdHeaderList headers;
    headers.SetValues("Subject", Repeat("word ", 20));
    ASSERT_EQ(headers.Count(), 2);
    EXPECT_EQ(headers[0], "Subject:" + Repeat(" word", 13));
    EXPECT_EQ(headers[0].size(), 73u);
    EXPECT_EQ(headers[1], Repeat(" word", 7));
    EXPECT_EQ(headers[1].size(), 35u);
    EXPECT_EQ(headers.Values("Subject"), Repeat("word ", 19) + "word");
}

// The blank behind the colon is the only place to break, so the name stands alone and the 100
// letters follow on one over-long line. A word is never cut to meet the limit.
TEST(HeaderListFolding, BreaksAfterTheColonWhenTheValueHasNoBreakPosition) {
    TIdHeaderList headers;
    const std::string letters(100, 'a');
    headers.SetValues("X", letters);
    EXPECT_EQ(Entries(headers), (std::vector<std::string>{"X:", " " + letters}));
    EXPECT_EQ(headers.Values("X"), letters);
}

// The opening quote of the boundary stands at column 73, so the limit of 78 is passed inside the
// quotes, where no break may fall. The field then stays one entry of 111 columns, even though
// there are blanks further left.
TEST(HeaderListFolding, ABreakPositionAtTheVeryEndGivesNoBreak) {
    TIdHeaderList headers;
    const std::string value =
        "multipart/related; type=\"multipart/alternative\"; "
        "boundary=\"=_NextPart_2relrfksadvnqorvaw3nerasdf\"";
    headers.SetValues("Content-Type", value);
    ASSERT_EQ(headers.Count(), 1);
    EXPECT_EQ(headers[0], "Content-Type: " + value);
    EXPECT_EQ(headers[0].size(), 111u);
}

TEST(HeaderListFolding, NeverBreaksInsideDoubleQuotesAndKeepsCommas) {
    TIdHeaderList headers;
    std::string quoted = "\"";
    quoted.append(Repeat("x y ", 25)).append("\"");  // 102 characters
    headers.SetValues("X-Quoted", quoted + " tail");
    // The quoted string is too long for any line; breaks fall only before and after it.
    EXPECT_EQ(Entries(headers), (std::vector<std::string>{"X-Quoted:", " " + quoted, " tail"}));

    headers.Clear();
    // Each address with its comma and leading blank takes 21 columns. Three of them give 3 + 63 =
    // 66, while a fourth would reach 87, so the break comes after the third and its comma stays at
    // the end of the line. The second line is 2 * 21 + 17 = 59 columns.
    headers.SetValues("To", Repeat("someone@example.org, ", 5) + "last@example.org");
    ASSERT_EQ(headers.Count(), 2);
    EXPECT_EQ(headers[0], "To:" + Repeat(" someone@example.org,", 3));
    EXPECT_EQ(headers[1], Repeat(" someone@example.org,", 2) + " last@example.org");
    for (const std::string& line : headers) EXPECT_LE(line.size(), 78u) << line;
}

TEST(HeaderListFolding, FoldsAVeryLongValueIntoLinesWithinTheLimit) {
    TIdHeaderList headers;
    std::string value;
    // No blank goes before the first word, so the value has none at either end and can be compared
    // unchanged after unfolding. The words come to 195,600 bytes less one, far more than a
    // thousand lines can hold.
    for (int i = 0; i < 40000; ++i) value += (i > 0 ? " w" : "w") + std::to_string(i % 1000);
    headers.SetValues("Subject", value);
    EXPECT_GT(headers.Count(), 1000);
    // The column count of a continuation line starts behind its leading blank, so it may
    // reach one column past the limit; the last line is never broken once more, since the
    // break would fall at the very end of the text.
    EXPECT_LE(headers[0].size(), 78u);
    for (int32_t i = 0; i < headers.Count(); ++i) {
        ASSERT_FALSE(headers[i].empty());
        if (i + 1 < headers.Count()) {
            ASSERT_LE(headers[i].size(), 79u) << i;
        }
    }
    EXPECT_EQ(headers.Values("Subject"), value);
}

// With a limit of 20, "Subject: one two" ends at column 16, and "three" would run to 22. The
// second entry is exactly 20 characters with its leading blank, and "seven" is left for a third.
TEST(HeaderListFolding, HonoursTheFoldLength) {
    TIdHeaderList headers;
    headers.SetFoldLength(20);
    headers.SetValues("Subject", "one two three four five six seven");
    EXPECT_EQ(Entries(headers),
              (std::vector<std::string>{"Subject: one two", " three four five six", " seven"}));
}

// The break already in the value is used as the fold and its tab stays at the front of the
// continuation entry. Reading the value back turns break and tab into a single blank.
TEST(HeaderListFolding, KeepsAnEmbeddedFoldThatBeginsWithATab) {
    TIdHeaderList headers;
    headers.SetValues("Content-Type", "text/plain;\r\n\tcharset=\"ISO-8859-1\"");
    EXPECT_EQ(Entries(headers),
              (std::vector<std::string>{"Content-Type: text/plain;", "\tcharset=\"ISO-8859-1\""}));
    EXPECT_EQ(headers.Values("Content-Type"), "text/plain; charset=\"ISO-8859-1\"");
}

// The frame "=?ISO-8859-1?Q?" plus "?=" is 17 characters, so word() needs a length of at least 17
// or the unsigned subtraction wraps. At 74 the first word does not fit behind "Subject: " (9 + 74
// = 83) and moves to its own line; at 60 it ends at column 69 and stays. In both cases the second
// word follows the first directly, with no empty entry between them, and here the tab of the fold
// is stored as a blank.
TEST(HeaderListFolding, TwoLongEncodedWordsNeverGiveAnEmptyEntry) {
    const auto word = [](size_t length, char fill) {
        return "=?ISO-8859-1?Q?" + std::string(length - 17, fill) + "?=";
    };
    {
        TIdHeaderList headers;
        const std::string a = word(74, 'a'), b = word(74, 'b');
        headers.SetValues("Subject", a + "\r\n\t" + b);
        EXPECT_EQ(Entries(headers), (std::vector<std::string>{"Subject:", " " + a, " " + b}));
    }
    {
        TIdHeaderList headers;
        const std::string a = word(60, 'a'), b = word(60, 'b');
        headers.SetValues("Subject", a + "\r\n\t" + b);
        EXPECT_EQ(Entries(headers), (std::vector<std::string>{"Subject: " + a, " " + b}));
    }
}

// Blanks and tabs at the end are both dropped, even when mixed, so the stored line ends with its
// last visible character.
TEST(HeaderListFolding, StoresValuesWithoutTrailingBlanks) {
    TIdHeaderList headers;
    headers.SetValues("Subject", "hello   \t ");
    EXPECT_EQ(Entries(headers), (std::vector<std::string>{"Subject: hello"}));
}

// A field put in place is exactly its folded form, also for short fields of one line, where
// the list takes the text without folding it: at and around the limit, with trailing blanks,
// quotes, commas, 8-bit bytes and nothing but blanks (which removes the entry).
TEST(HeaderListFolding, PutInPlaceIsTheFoldedFormAroundTheLimit) {
    const std::string pieces[] = {"ab, cd", "\"q, r\"", "x\t", "\xC3\xA9", "   ", "To: a@b"};
    for (int limit : {1, 2, 10, 20, 78}) {
        for (const std::string& piece : pieces) {
            // Lengths run from nothing to three past the limit, for 78 from 0 to 81, so that the
            // change from one line to several is crossed for each piece.
            for (size_t length = 0; length <= static_cast<size_t>(limit) + 3; ++length) {
                std::string text;
                while (text.size() < length) text += piece;
                // Cutting to the exact length can leave an open quote or half of a two-byte
                // character at the end. Both forms must give the same text on either path.
                text.resize(length);
                TIdHeaderList put;
                put.SetFoldLength(limit);
                put.Add("Old: x");
                // This continuation must survive, because ReplaceFolded exchanges only the entry
                // at the given index and not the lines that follow it.
                put.Add(" continued");
                put.ReplaceFolded(text, 0);
                TIdHeaderList expected;
                expected.Add(" continued");
                const TStringList folded = put.FoldLine(text);
                // Inserting from the last line to the first, each time at index 0, leaves the
                // folded lines in their own order. The signed index matters when FoldLine returns
                // nothing: it starts at -1, the loop does not run, and only " continued" is
                // expected.
                for (int32_t i = folded.Count() - 1; i >= 0; --i) expected.Insert(0, folded[i]);
                EXPECT_EQ(Entries(put), Entries(expected))
                    << "limit " << limit << ", " << length << " bytes of \"" << piece << "\"";
            }
        }
    }
}

// A line break inside a value must neither start a new header field nor end the header block.
TEST(HeaderListFolding, LineBreaksInAValueOnlyContinueTheField) {
    // The entries are the lines expected for the Subject field alone; the loop adds the "X-After"
    // line. Runs of breaks and blanks shrink to one fold, so "Hi\r\n \r\n\t\nbody" gives just
    // "Subject: Hi" and " body".
    struct Case {
        const char* name;
        std::string value;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases = {
        {"CR LF", "Hi\r\nBcc: x@example.org", {"Subject: Hi", " Bcc: x@example.org"}},
        {"bare LF", "Hi\nBcc: x@example.org", {"Subject: Hi", " Bcc: x@example.org"}},
        {"bare CR", "Hi\rBcc: x@example.org", {"Subject: Hi", " Bcc: x@example.org"}},
        {"empty line", "Hi\r\n\r\nbody text", {"Subject: Hi", " body text"}},
        {"blank line", "Hi\r\n \r\n\t\nbody", {"Subject: Hi", " body"}},
        {"LF CR", "Hi\n\rBcc: y", {"Subject: Hi", " Bcc: y"}},
        {"trailing break", "Hi\r\n", {"Subject: Hi"}},
        {"kept fold", "Hi\r\n there", {"Subject: Hi", " there"}},
    };
    for (const Case& c : cases) {
        // Turning folding off must not turn off the guard, so both settings are held to the same
        // lines.
        for (const bool fold : {true, false}) {
            TIdHeaderList headers;
            headers.SetFoldLines(fold);
            headers.SetValues("Subject", c.value);
            headers.Add("X-After: 1");
            std::vector<std::string> lines;
            for (const std::string& entry : headers) {
                // What goes on the wire: every entry is written as its own line.
                TStringList wire;
                // SetText splits an entry at any break inside it. A fold kept within one entry and
                // a fold spread over two entries therefore compare equal, and a blank line hidden
                // in an entry would show up as an extra line.
                wire.SetText(entry);
                for (const std::string& line : wire) lines.push_back(line);
            }
            std::vector<std::string> expected = c.entries;
            expected.push_back("X-After: 1");
            EXPECT_EQ(lines, expected) << c.name << (fold ? " folded" : " unfolded");
            EXPECT_EQ(headers.IndexOfName("Bcc"), -1) << c.name;
            // The field added last must still be found by name and be the last entry, so the value
            // has neither swallowed it nor left anything behind it.
            EXPECT_EQ(headers.IndexOfName("X-After"), headers.Count() - 1) << c.name;
        }
    }
}

// An entry that starts with a blank or tab continues the field above it and is joined by one
// blank, with outer blanks dropped. The empty entry ends the field, so the blank-led line after it
// is not joined. With unfolding off only the field's own line is read.
TEST(HeaderListValues, UnfoldsContinuationLines) {
    TIdHeaderList headers;
    headers.Add("Subject: a");
    headers.Add(" b");
    headers.Add("\tc  ");
    headers.Add("");
    headers.Add(" not a continuation of Subject");
    EXPECT_EQ(headers.Values("Subject"), "a b c");
    headers.SetUnfoldLines(false);
    EXPECT_EQ(headers.Values("Subject"), "a");
}

// Lookup ignores case and takes the first match, here index 1. Writing replaces that field
// together with its continuation, keeps its position and uses the case passed in. Later fields of
// the same name stay untouched.
TEST(HeaderListValues, ReplacesTheFirstFieldInPlaceWithTheWritersCase) {
    TIdHeaderList headers;
    headers.Add("Received: one");
    headers.Add("SUBJECT: old");
    headers.Add(" old continuation");
    headers.Add("Subject: second");
    headers.Add("X-Tail: 1");
    EXPECT_EQ(headers.Values("subject"), "old old continuation");
    EXPECT_EQ(headers.IndexOfName("sUbJeCt"), 1);

    headers.SetValues("Subject", "new");
    EXPECT_EQ(Entries(headers), (std::vector<std::string>{"Received: one", "Subject: new",
                                                          "Subject: second", "X-Tail: 1"}));
    // Twenty words fold into two entries, so the list grows from four to five and the second
    // Subject moves from index 2 to 3.
    headers.SetValues("Subject", Repeat("word ", 20));
    EXPECT_EQ(headers.Count(), 5);
    EXPECT_EQ(headers[3], "Subject: second");

    headers.SetValues("X-New", "appended");
    EXPECT_EQ(headers[headers.Count() - 1], "X-New: appended");
}

// Removal takes every continuation line along; one left behind would attach itself to "A: 1".
// Removing a name that is not there changes nothing.
TEST(HeaderListValues, AnEmptyValueRemovesTheFieldAndItsContinuations) {
    TIdHeaderList headers;
    headers.Add("A: 1");
    headers.Add("Subject: x");
    headers.Add(" y");
    headers.Add("\tz");
    headers.Add("B: 2");
    headers.SetValues("subject", "");
    EXPECT_EQ(Entries(headers), (std::vector<std::string>{"A: 1", "B: 2"}));
    headers.SetValues("Absent", "");
    EXPECT_EQ(Entries(headers), (std::vector<std::string>{"A: 1", "B: 2"}));
}

// With folding off a field counts as a single entry: the 100-character value is stored uncut and "
// y" is not treated as part of it. The same holds for removal, which leaves " y" alone in the
// list.
TEST(HeaderListValues, WithoutFoldingReplacesOnlyTheFieldLine) {
    TIdHeaderList headers;
    headers.SetFoldLines(false);
    headers.Add("Subject: x");
    headers.Add(" y");
    const std::string long_value = Repeat("word ", 20);
    headers.SetValues("Subject", long_value);
    EXPECT_EQ(Entries(headers), (std::vector<std::string>{"Subject: " + long_value, " y"}));
    headers.SetValues("Subject", "");
    EXPECT_EQ(Entries(headers), (std::vector<std::string>{" y"}));
}

// Names come back in upper case unless the list is case sensitive. An entry without a separator
// has an empty name, and an index outside the list, on either side, gives an empty string instead
// of an error.
TEST(HeaderListNames, NamesEndAtTheSeparator) {
    TIdHeaderList headers;
    headers.Add("Content-Type: text/plain");
    headers.Add("no separator here");
    headers.Add("X-Empty:");
    EXPECT_EQ(headers.NameAt(0), "CONTENT-TYPE");
    EXPECT_EQ(headers.NameAt(1), "");
    EXPECT_EQ(headers.NameAt(2), "X-EMPTY");
    EXPECT_EQ(headers.ValueAt(2), "");
    EXPECT_EQ(headers.NameAt(3), "");
    EXPECT_EQ(headers.ValueAt(-1), "");
    EXPECT_EQ(headers.ValueAt(3), "");
    EXPECT_EQ(headers.IndexOfName("Missing"), -1);
    EXPECT_EQ(headers.Values("Missing"), "");
    headers.SetCaseSensitive(true);
    EXPECT_EQ(headers.NameAt(0), "Content-Type");
    // Case sensitivity changes how NameAt reports a name, but the lookup still finds it in any
    // case.
    EXPECT_EQ(headers.IndexOfName("content-type"), 0);
}

// A lookup finds the first entry whose name (text before the first separator) is the name, for
// every name in the list and some that are not: also the empty name, which every entry without
// a separator has, and names that hold the separator themselves.
TEST(HeaderListNames, LookupAgreesWithTheNamesOfTheEntries) {
    for (const std::string separator : {": ", ":", "==", ""}) {
        TIdHeaderList headers;
        headers.SetSeparator(separator);
        for (const char* line : {"Subject: a", "no separator", "X-Long-Name: b", "A:b: c", ":lead",
                                 "k==v", "k==w==x", "short", " continued", "SUBJECT: again"}) {
            headers.Add(line);
        }
        for (const std::string name :
             {"", "subject", "SUBJECT", "A", "A:b", "k", "k==w", "X", "X-Long-Name", "no separator",
              "short", "shorter", " continued", "Missing"}) {
            // The expected index comes from a plain scan with NameAt, which stops at the first
            // hit. NameAt reports upper case here, so the sought name is raised too. With the
            // separator "==", both "k==v" and "k==w==x" are named K: "k" gives index 5, the first
            // of them, and "k==w" gives -1.
            int32_t expected = -1;
            for (int32_t i = 0; i < headers.Count() && expected < 0; ++i) {
                if (headers.NameAt(i) == UpperCase(name)) expected = i;
            }
            EXPECT_EQ(headers.IndexOfName(name), expected)
                << "name \"" << name << "\", separator \"" << separator << "\"";
        }
    }
}

// The separator is written exactly as set, with no blank added, and only its first occurrence
// divides an entry, so "other=x=y" has the value "x=y".
TEST(HeaderListNames, UsesTheConfiguredSeparator) {
    TIdHeaderList headers;
    headers.SetSeparator("=");
    headers.SetValues("key", "value");
    headers.Add("other=x=y");
    EXPECT_EQ(headers[0], "key=value");
    EXPECT_EQ(headers.Values("KEY"), "value");
    EXPECT_EQ(headers.Values("other"), "x=y");
}

// The target keeps its own fold length, so copying entries from a list with a narrow limit does
// not change how later fields are folded.
TEST(HeaderListCopy, AssignCopiesEntriesNotSettings) {
    TIdHeaderList source;
    source.SetFoldLength(20);
    source.Add("A: 1");
    TIdHeaderList target;
    target.Assign(source);
    EXPECT_EQ(Entries(target), Entries(source));
    EXPECT_EQ(target.FoldLength(), kHeaderFoldLength);
}

// The third argument lists the characters a break may follow, and the break text goes in behind
// them. With a limit of 6, "aaaa " ends at column 5 and the next word would pass the limit, so "|"
// is placed after the blank, which stays on the earlier line. Text that already holds the break
// text is returned with it in place, not broken twice.
TEST(WrapHeaderText, AnExistingBreakTextAlwaysBreaks) {
    EXPECT_EQ(WrapHeaderText("ab\r\n cd", "\r\n ", " ,", 78), "ab\r\n cd");
    EXPECT_EQ(WrapHeaderText("short line", "\r\n ", " ", 78), "short line");
    EXPECT_EQ(WrapHeaderText("aaaa bbbb cccc", "|", " ", 6), "aaaa |bbbb |cccc");
}

}  // namespace
}  // namespace korvalo
