// The text alternative of an HTML body, its character references and its wrapping.
#include "coders/HtmlText.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalo {
namespace {

// HtmlToPlainText wraps its result as well, so the rows stay short enough that wrapping does not
// alter them. A link gets its URL in parentheses only where that adds something: it is left out
// when the text already shows the address, and for "#top" and javascript targets. References
// inside an href are decoded too, so "id=1&amp;x=2" comes out as "id=1&x=2".
TEST(HtmlText, PlainTextOfHtml) {
    struct Case {
        // Printed on failure to name the rule that broke, since the HTML and its result are hard
        // to tell apart in a log.
        const char* what;
        std::string html;
        std::string want;
    };
    // Some literals are split in two, as between "\xAC" and "5", because a hex escape takes in
    // every hex digit after it and would swallow the 5.
    const Case cases[] = {
        {"tags dropped, words kept", "<b>bold</b> and <i>italic</i>", "bold and italic"},
        {"white space collapses", "a \n\t  b\r\n c", "a b c"},
        {"paragraphs stand apart", "<p>one</p><p>two</p>", "one\n\ntwo"},
        {"div and br are line breaks", "<div>a</div><div>b<br>c</div>", "a\nb\nc"},
        {"two br make an empty line", "a<br><br>b", "a\n\nb"},
        {"many br: at most one empty line", "a<br><br><br><br>b", "a\n\nb"},
        {"headings stand apart", "<h1>Title</h1>text", "Title\n\ntext"},
        {"link as text (URL)", "see <a href=\"https://example.org/r?id=1&amp;x=2\">the report</a>.",
         "see the report (https://example.org/r?id=1&x=2)."},
        {"link whose text is the URL", "<a href='https://example.org/'>https://example.org/</a>",
         "https://example.org/"},
        {"mailto link showing the address",
         "<a href=\"mailto:dba@example.org\">dba@example.org</a>", "dba@example.org"},
        {"link into the page", "<a href=\"#top\">top</a>", "top"},
        {"javascript link", "<a href=\"javascript:void(0)\">run</a>", "run"},
        {"link without text", "<a href=\"https://example.org/x\"><img src=x></a>",
         "https://example.org/x"},
        {"unquoted href", "<a href=https://example.org/a>go</a>", "go (https://example.org/a)"},
        {"named entities", "&lt;tag&gt; &amp; &quot;q&quot; caf&eacute; &euro;5 &mdash; &copy;",
         "<tag> & \"q\" caf\xC3\xA9 \xE2\x82\xAC"
         "5 \xE2\x80\x94 \xC2\xA9"},
        {"numeric references", "&#65;&#x42;&#X43; &#128512;", "ABC \xF0\x9F\x98\x80"},
        {"a bare ampersand stays", "R&D &unknown; a & b", "R&D &unknown; a & b"},
        {"invalid code point", "&#0;&#xD800;", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"script, style and head content dropped",
         "<html><head><title>T</title><style>p{color:red}</style></head><body>"
         "<script>var a = '<p>';</script>visible</body></html>",
         "visible"},
        {"comments and declarations dropped", "<!DOCTYPE html><!-- <p>hidden</p> -->shown<?x?>",
         "shown"},
        {"unordered list", "<ul><li>one</li><li>two</li></ul>after", "- one\n- two\n\nafter"},
        {"ordered list", "<ol><li>one<li>two</ol>", "1. one\n2. two"},
        {"nested list indents", "<ul><li>a<ul><li>b</li></ul></li></ul>", "- a\n  - b"},
        {"table rows and cells",
         "<table><tr><th>Name</th><th>Rows</th></tr>"
         "<tr><td>T1</td><td>42</td></tr></table>",
         "Name | Rows\nT1 | 42"},
        {"pre keeps its lines", "<pre>a  b\n  c</pre>", "a  b\n  c"},
        {"image alt text", "x <img src=\"cid:logo\" alt=\"Logo\"> y", "x Logo y"},
        {"a lone < is text", "1 < 2 and 3 <= 4", "1 < 2 and 3 <= 4"},
        {"upper-case tags", "<P>a</P><BR><A HREF=\"http://e.org\">b</A>", "a\n\nb (http://e.org)"},
        {"no empty line at either end", "<p></p><br><p>x</p><br><br>", "x"},
        {"empty input", "", ""},
        {"an unclosed tag ends the input", "text <a href=\"x", "text"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HtmlToPlainText(c.html), c.want) << c.what;
    }
}

// The width is an inclusive limit counted in characters: "aaa bbb" fits 7 exactly, and the UTF-8
// row has 11 bytes but 6 characters, so it stays whole at width 6. A word longer than the width is
// never cut; it takes a line of its own and overruns. Each existing line is measured afresh, so
// "a\nb c" needs no break at width 3.
TEST(HtmlText, WrapsLongLinesAtBlanks) {
    struct Case {
        const char* what;
        std::string text;
        size_t width;
        std::string want;
    };
    const Case cases[] = {
        {"fits", "aaa bbb", 7, "aaa bbb"},
        {"breaks at the last blank within the width", "aaa bbb ccc", 7, "aaa bbb\nccc"},
        {"a long word stands alone", "a bbbbbbbbbb c", 5, "a\nbbbbbbbbbb\nc"},
        {"a long word first", "bbbbbbbbbb c", 5, "bbbbbbbbbb\nc"},
        {"UTF-8 characters count as one", "\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9", 6,
         "\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9"},
        {"existing lines kept", "a\nb c", 3, "a\nb c"},
        {"runs of blanks at the break go", "aaa    bbb", 5, "aaa\nbbb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WrapPlainText(c.text, c.width), c.want) << c.what;
    }
}

TEST(HtmlText, ReportParagraphWrapsAtSeventySixColumns) {
    std::string html = "<p>";
    // The forty words make 269 characters once the last blank is trimmed, enough for several full
    // lines at 76 columns.
    for (int i = 0; i < 40; ++i) html += "word" + std::to_string(i) + " ";
    html += "</p>";
    const std::string text = HtmlToPlainText(html);
    size_t start = 0;
    int lines = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        // The last line has no line feed, so its end is the end of the text, which is also what
        // stops the loop below.
        if (end == std::string::npos) end = text.size();
        EXPECT_LE(end - start, kPlainTextWidth) << text.substr(start, end - start);
        // The longest word and its blank take 7 columns, so a line of 69 or fewer at width 76
        // would still have had room for the next word. A greedy wrap therefore leaves at least 70.
        EXPECT_GT(end - start, kPlainTextWidth - 8) << "a line broken too early";
        ++lines;
        if (end == text.size()) break;
        start = end + 1;
        // The unsigned subtraction cannot wrap around: a line feed was found before the end of the
        // text, so start is at most its size.
        if (text.size() - start < kPlainTextWidth) break;  // the last line may be short
    }
    // At 76 columns the lines are 73, 76, 76 and 41 long. The loop leaves before the short one, so
    // exactly three are counted.
    EXPECT_GE(lines, 3);
    EXPECT_NE(text.find("word0 word1"), std::string::npos);
    EXPECT_NE(text.find("word39"), std::string::npos);
}

}  // namespace
}  // namespace korvalo
