// String list: whole-text split and join, comma text, editing.
#include "runtime/StringList.h"

#include <gtest/gtest.h>

namespace korvalo {
namespace {

// CR LF together is one break, but LF CR is two, which leaves an empty line between them. A break
// at the end closes the last line and opens no further one.
TEST(StringList, SplitsTextAtCrLfAndCrLf) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\n", {"a"}},
        {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
        {"a\n\rb", {"a", "", "b"}},
        {"a\r\n\r\n", {"a", ""}},
        {"\n", {""}},
        {"a\r\r\nb", {"a", "", "b"}},
    };
    for (const auto& c : cases) {
        TStringList list;
        list.SetText(c.text);
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.lines);
    }
}

TEST(StringList, TextEndsEveryLineWithCrLf) {
    TStringList list{"a", "", "b"};
    EXPECT_EQ(list.Text(), "a\r\n\r\nb\r\n");
    EXPECT_EQ(TStringList().Text(), "");
}

TEST(StringList, CommaTextQuotesWhereNeeded) {
    EXPECT_EQ((TStringList{"comp.lang", "alt.test"}).CommaText(), "comp.lang,alt.test");
    // A blank, comma, quote or tab puts the item in quotes, and a quote inside is doubled.
    EXPECT_EQ((TStringList{"a b", "c,d", "e\"f", "g\th"}).CommaText(),
              "\"a b\",\"c,d\",\"e\"\"f\",\"g\th\"");
    // A single empty item is written as two quotes, which tells it from an empty list.
    EXPECT_EQ((TStringList{""}).CommaText(), "\"\"");
    EXPECT_EQ(TStringList().CommaText(), "");
}

TEST(StringList, EditsInPlace) {
    TStringList list;
    EXPECT_EQ(list.Add("b"), 0);
    list.Insert(0, "a");
    // An index equal to the count appends, giving a, b, c before the deletion.
    list.Insert(2, "c");
    list.Delete(1);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0], "a");
    EXPECT_EQ(list[1], "c");
    EXPECT_EQ(list.IndexOf("c"), 1);
    EXPECT_EQ(list.IndexOf("b"), -1);
    // Adding a list to itself must stop at its old end: 2 items become 4.
    list.AddStrings(list);
    EXPECT_EQ(list.Count(), 4);
    TStringList copy;
    copy.Assign(list);
    EXPECT_EQ(copy, list);
}

}  // namespace
}  // namespace korvalo
