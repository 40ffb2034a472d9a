// Reading and writing rules of the INI file's in-memory form.
#include "entry/IniFile.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace korvalo {
namespace {

using namespace std::string_literals;

TEST(IniFileTest, ParsingRulesAndCanonicalText) {
    TIniFile ini;
    ini.SetText(
        "before=dropped\r\n"
        "; comment\n"
        "  [ A ]  \r"
        "\t key1 =  value = with = signs \r\n"
        "# not a comment\n"
        "\n"
        "[x\n"
        "[]\n"
        "k=v\n"
        "[A]\n"
        "key1=second\n");
    EXPECT_EQ(ini.Text(),
              "[A]\n"
              "key1=value = with = signs\n"
              "# not a comment\n"
              "[x\n"
              "\n"
              "[]\n"
              "k=v\n"
              "\n"
              "[A]\n"
              "key1=second\n"
              "\n");
    // The last section of a name is the one looked up, and sections match case-sensitively.
    EXPECT_EQ(ini.ReadString("A", "key1", "absent"), "second");
    EXPECT_EQ(ini.ReadString("a", "key1", "absent"), "absent");
    EXPECT_EQ(ini.ReadString("", "k", "absent"), "v");
    // A line without "=" has no key.
    EXPECT_EQ(ini.ReadString("A", "# not a comment", "absent"), "absent");
    EXPECT_EQ(ini.ReadString("A", "[x", "absent"), "absent");
}

TEST(IniFileTest, NulEndsTheText) {
    TIniFile ini;
    ini.SetText("[S]\nk=a\0b\nlater=1\n"s);
    EXPECT_EQ(ini.Text(), "[S]\nk=a\n\n");
}

TEST(IniFileTest, KeysAreCaseSensitiveAndLastOccurrenceWins) {
    TIniFile ini;
    ini.SetText("[S]\nk=1\nK=2\nk=3\n");
    EXPECT_EQ(ini.ReadString("S", "k", ""), "3");
    EXPECT_EQ(ini.ReadString("S", "K", ""), "2");
    ini.WriteString("S", "k", "new");
    ini.WriteInteger("S", "n", -42);
    ini.WriteString("T", "x", "");
    EXPECT_EQ(ini.Text(), "[S]\nk=1\nK=2\nk=new\nn=-42\n\n[T]\nx=\n\n");
}

// What a report of the file lists: the sections once each, and the keys of the section that
// lookups read (the last of its name) in their order, a repeated key once.
TEST(IniFileTest, SectionAndKeyNamesAsLookupsSeeThem) {
    TIniFile ini;
    ini.SetText("[S]\nold=1\n[T]\nt=1\n[S]\nb=1\na=2\nb=3\nno key\n=v\n");
    EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"S", "T"}));
    EXPECT_EQ(ini.KeyNames("S"), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(ini.KeyNames("U"), std::vector<std::string>{});
}

// TextChanged is what UpdateFile decides on: a file in its written form is not rewritten, one
// with a comment (which the form drops) or a value added is.
TEST(IniFileTest, TextChangedSaysWhetherTheRewriteWouldWrite) {
    test::TempDir dir;
    const std::string path = dir.File("k.conf");
    const struct {
        const char* text;
        bool addValue;
        bool changed;
    } cases[] = {
        {"[S]\nk=1\n\n", false, false},
        {"[S]\nk=1\n\n", true, true},
        {"; note\n[S]\nk=1\n\n", false, true},
        {"[S]\nk = 1\n", false, true},
    };
    for (const auto& c : cases) {
        test::WriteFile(path, c.text);
        TIniFile ini(path, TIniFile::ReadOnly{});
        if (c.addValue) ini.WriteString("S", "new", "v");
        EXPECT_EQ(ini.TextChanged(), c.changed) << c.text << " add " << c.addValue;
    }
}

TEST(IniFileTest, IntegerValues) {
    struct Case {
        const char* value;
        int32_t expected;  // -7 is the fallback
    };
    const Case cases[] = {
        {"25", 25},
        {"+587", 587},
        {"-5", -5},
        {"0x1A", 26},
        {"0X1a", 26},
        {"$1A", 26},
        {"-$10", -16},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"$7FFFFFFF", 2147483647},
        {"2147483648", -7},
        {"0xFFFFFFFF", -7},
        {"99999999999999999999", -7},
        {"", -7},
        {"25x", -7},
        {"2 5", -7},
        {"0x", -7},
        {"$", -7},
        {"-", -7},
        {"abc", -7},
        {"1.0", -7},
    };
    for (const Case& c : cases) {
        TIniFile ini;
        ini.SetText(std::string("[S]\nn=") + c.value + "\n");
        EXPECT_EQ(ini.ReadInteger("S", "n", -7), c.expected) << "value \"" << c.value << "\"";
    }
    TIniFile ini;
    EXPECT_EQ(ini.ReadInteger("S", "missing", -7), -7);
}

}  // namespace
}  // namespace korvalo
