// The plain-text form of an HTML body.
#include "coders/HtmlText.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "coders/TextCharset.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// Turns HTML into wrapped plain text in one forward scan, without building a tree. HtmlToPlainText
// cuts the input into text runs and tags; ParseTag reads a tag, and entity references are decoded
// before the text reaches a TextBuilder. The builder holds blanks and line breaks back until more
// text arrives, while small stacks in the scan track open links and lists. When the input ends,
// the collected text is taken out of the builder, cleaned line by line and handed to
// WrapPlainText. Element names are compared in lower case throughout, which relies on ParseTag
// lowering them.
struct NamedEntity {
    std::string_view name;
    uint32_t code;
};

// Sorted by name (binary search). Latin-1 and the references HTML mail writers use most.
constexpr NamedEntity kEntities[] = {
    {"AElig", 0xC6},    {"Aacute", 0xC1},  {"Acirc", 0xC2},  {"Agrave", 0xC0},
    {"Aring", 0xC5},    {"Atilde", 0xC3},  {"Auml", 0xC4},   {"Ccedil", 0xC7},
    {"ETH", 0xD0},      {"Eacute", 0xC9},  {"Ecirc", 0xCA},  {"Egrave", 0xC8},
    {"Euml", 0xCB},     {"Iacute", 0xCD},  {"Icirc", 0xCE},  {"Igrave", 0xCC},
    {"Iuml", 0xCF},     {"Ntilde", 0xD1},  {"Oacute", 0xD3}, {"Ocirc", 0xD4},
    {"Ograve", 0xD2},   {"Oslash", 0xD8},  {"Otilde", 0xD5}, {"Ouml", 0xD6},
    {"THORN", 0xDE},    {"Uacute", 0xDA},  {"Ucirc", 0xDB},  {"Ugrave", 0xD9},
    {"Uuml", 0xDC},     {"Yacute", 0xDD},  {"aacute", 0xE1}, {"acirc", 0xE2},
    {"acute", 0xB4},    {"aelig", 0xE6},   {"agrave", 0xE0}, {"amp", 0x26},
    {"apos", 0x27},     {"aring", 0xE5},   {"atilde", 0xE3}, {"auml", 0xE4},
    {"bdquo", 0x201E},  {"brvbar", 0xA6},  {"bull", 0x2022}, {"ccedil", 0xE7},
    {"cedil", 0xB8},    {"cent", 0xA2},    {"copy", 0xA9},   {"curren", 0xA4},
    {"dagger", 0x2020}, {"deg", 0xB0},     {"divide", 0xF7}, {"eacute", 0xE9},
    {"ecirc", 0xEA},    {"egrave", 0xE8},  {"emsp", 0x2003}, {"ensp", 0x2002},
    {"eth", 0xF0},      {"euml", 0xEB},    {"euro", 0x20AC}, {"frac12", 0xBD},
    {"frac14", 0xBC},   {"frac34", 0xBE},  {"gt", 0x3E},     {"hellip", 0x2026},
    {"iacute", 0xED},   {"icirc", 0xEE},   {"iexcl", 0xA1},  {"igrave", 0xEC},
    {"iquest", 0xBF},   {"iuml", 0xEF},    {"laquo", 0xAB},  {"ldquo", 0x201C},
    {"lsaquo", 0x2039}, {"lsquo", 0x2018}, {"lt", 0x3C},     {"macr", 0xAF},
    {"mdash", 0x2014},  {"micro", 0xB5},   {"middot", 0xB7}, {"nbsp", 0xA0},
    {"ndash", 0x2013},  {"not", 0xAC},     {"ntilde", 0xF1}, {"oacute", 0xF3},
    {"ocirc", 0xF4},    {"ograve", 0xF2},  {"ordf", 0xAA},   {"ordm", 0xBA},
    {"oslash", 0xF8},   {"otilde", 0xF5},  {"ouml", 0xF6},   {"para", 0xB6},
    {"permil", 0x2030}, {"plusmn", 0xB1},  {"pound", 0xA3},  {"quot", 0x22},
    {"raquo", 0xBB},    {"rdquo", 0x201D}, {"reg", 0xAE},    {"rsaquo", 0x203A},
    {"rsquo", 0x2019},  {"sbquo", 0x201A}, {"sect", 0xA7},   {"shy", 0xAD},
    {"sup1", 0xB9},     {"sup2", 0xB2},    {"sup3", 0xB3},   {"szlig", 0xDF},
    {"thinsp", 0x2009}, {"thorn", 0xFE},   {"times", 0xD7},  {"trade", 0x2122},
    {"uacute", 0xFA},   {"ucirc", 0xFB},   {"ugrave", 0xF9}, {"uml", 0xA8},
    {"uuml", 0xFC},     {"yacute", 0xFD},  {"yen", 0xA5},    {"yuml", 0xFF},
};

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Picks one to four bytes by the size of the code point; each continuation byte carries six bits.
// For example 0x20AC falls in the three-byte range and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t code) {
    // These values would put a NUL or invalid UTF-8 into the output. The 0x110000 at which
    // DecodeReference caps its numbers also ends up here.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        code = kReplacementCharacter;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool IsAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool IsHtmlSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The reference at `text[at]` ("&..."): its code point and length, or length 0 for none.
size_t DecodeReference(std::string_view text, size_t at, uint32_t& code) {
    size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex) ++i;
        const size_t digits = i;
        uint64_t value = 0;
        while (i < text.size()) {
            const char c = text[i];
            int digit = -1;
            if (IsAsciiDigit(c)) digit = c - '0';
            if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) break;
            // The cap is applied at each digit, so a long run of digits stays at 0x110000 and
            // cannot wrap round to a valid code point.
            value = std::min<uint64_t>(value * (hex ? 16 : 10) + static_cast<uint64_t>(digit),
                                       0x110000);
            ++i;
        }
        // Without a digit, as in "&#;" or "&#x", nothing is consumed and the caller keeps the "&"
        // as text.
        if (i == digits) return 0;
        // The semicolon is optional after a number: "&#65" has length 4 and "&#65;" length 5, both
        // giving "A".
        if (i < text.size() && text[i] == ';') ++i;
        code = static_cast<uint32_t>(value);
        return i - at;
    }
    while (i < text.size() && (IsAsciiLetter(text[i]) || IsAsciiDigit(text[i]))) ++i;
    // A named reference does need its semicolon, so "&copy=2" inside a URL's query stays as
    // written.
    if (i == at + 1 || i >= text.size() || text[i] != ';') return 0;
    const std::string_view name = text.substr(at + 1, i - at - 1);
    const auto* end = std::end(kEntities);
    // The comparison is by byte value: upper-case names sort before lower-case ones, and "Aacute"
    // and "aacute" are different entries. A new entry must go in at its place in that order, or
    // the search can miss it and others.
    const auto* found =
        std::lower_bound(std::begin(kEntities), end, name,
                         [](const NamedEntity& e, std::string_view n) { return e.name < n; });
    if (found == end || found->name != name) return 0;
    code = found->code;
    return i + 1 - at;
}

// The elements whose content is not text of the body.
bool IsHiddenElement(std::string_view name) {
    // A name belongs here only if its element has an end tag, because HtmlToPlainText skips
    // everything up to that tag.
    return name == "head" || name == "script" || name == "style" || name == "title" ||
           name == "template" || name == "noscript" || name == "object";
}

// Elements that stand apart with an empty line around them.
bool IsParagraphElement(std::string_view name) {
    // HtmlToPlainText handles pre, ul and ol in branches of their own before it asks here, so a
    // change to their spacing has to be made there.
    static constexpr std::string_view kNames[] = {"blockquote", "dl",  "h1",    "h2", "h3",
                                                  "h4",         "h5",  "h6",    "hr", "ol",
                                                  "p",          "pre", "table", "ul"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Elements that start and end a line of their own.
bool IsLineElement(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "address", "article", "aside",   "body",  "caption",  "center",     "dd",     "details",
        "dialog",  "dir",     "div",     "dt",    "fieldset", "figcaption", "figure", "footer",
        "form",    "header",  "hgroup",  "html",  "legend",   "li",         "main",   "menu",
        "nav",     "section", "summary", "tbody", "tfoot",    "thead",      "tr"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Must be freshly constructed for each ParseTag call, which appends to the name and sets the flags
// but resets neither. href and alt hold decoded text.
struct Tag {
    std::string name;  // lower case
    bool closing = false;
    std::string href;
    std::string alt;
    bool has_alt = false;
};

// Parses the tag that starts at `html[at]` ("<" and a letter or "/"); returns the position after
// its ">" (or the end of the input).
size_t ParseTag(std::string_view html, size_t at, Tag& tag) {
    size_t i = at + 1;
    if (i < html.size() && html[i] == '/') {
        tag.closing = true;
        ++i;
    }
    // Stopping at "/" as well makes "<br/>" yield the name "br".
    while (i < html.size() && !IsHtmlSpace(html[i]) && html[i] != '>' && html[i] != '/') {
        tag.name += static_cast<char>(LowerCase(std::string_view(&html[i], 1))[0]);
        ++i;
    }
    // Attributes: name, optionally = and a value in double quotes, single quotes or bare.
    while (i < html.size() && html[i] != '>') {
        if (IsHtmlSpace(html[i]) || html[i] == '/') {
            ++i;
            continue;
        }
        std::string name;
        while (i < html.size() && !IsHtmlSpace(html[i]) && html[i] != '>' && html[i] != '=' &&
               html[i] != '/') {
            name += html[i];
            ++i;
        }
        while (i < html.size() && IsHtmlSpace(html[i])) ++i;
        std::string value;
        bool has_value = false;
        if (i < html.size() && html[i] == '=') {
            has_value = true;
            ++i;
            while (i < html.size() && IsHtmlSpace(html[i])) ++i;
            // A quoted value may contain ">" without ending the tag. If the closing quote is
            // missing, the rest of the input becomes the value and the tag ends with the input.
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                const char quote = html[i++];
                const size_t end = html.find(quote, i);
                const size_t stop = end == std::string_view::npos ? html.size() : end;
                value = std::string(html.substr(i, stop - i));
                i = end == std::string_view::npos ? html.size() : end + 1;
            } else {
                // A bare value does not stop at "/", unlike a name, so href=a/b is kept whole.
                while (i < html.size() && !IsHtmlSpace(html[i]) && html[i] != '>') {
                    value += html[i];
                    ++i;
                }
            }
        }
        if (name.empty()) {
            ++i;  // a stray "=": step over it
            continue;
        }
        const std::string lower = LowerCase(name);
        // References are decoded only after the value has been cut out, so an encoded quote or ">"
        // in it cannot end it early.
        if (lower == "href" && has_value) tag.href = Trim(DecodeHtmlEntities(value));
        if (lower == "alt" && has_value) {
            tag.alt = DecodeHtmlEntities(value);
            tag.has_alt = true;
        }
    }
    return i < html.size() ? i + 1 : html.size();
}

// Builds the text: white space collapses into one blank between words, and a break asked for
// by a block element is written only when more text follows (so none trails and the largest
// asked for wins).
class TextBuilder {
  public:
    // Takes text whose references are already decoded, so "&#32;" collapses like a typed blank,
    // while a no-break space is not HTML white space and is kept. Outside pre, a blank is only
    // remembered and is written just before the next visible character.
    void Text(std::string_view text, bool preformatted) {
        for (char c : text) {
            if (preformatted) {
                // Dropping CR makes a CRLF inside pre count as one line end.
                if (c == '\r') continue;
                if (c == '\n') {
                    FlushBreaks();
                    out_ += '\n';
                    continue;
                }
                FlushBreaks();
                out_ += c;
                continue;
            }
            if (IsHtmlSpace(c)) {
                // White space at the start of a line is forgotten, so the indentation of the HTML
                // source does not reach the output.
                if (!AtLineStart()) pending_space_ = true;
                continue;
            }
            FlushBreaks();
            if (pending_space_) out_ += ' ';
            pending_space_ = false;
            out_ += c;
        }
    }
    // Text that keeps its blanks (list markers, the cell separator, a link's URL).
    void Literal(std::string_view text) {
        // Pending breaks go first so that the literal lands on the new line. A remembered blank is
        // added only if the literal does not begin with one: "a " followed by " | " gives "a | ",
        // not two blanks.
        FlushBreaks();
        if (pending_space_ && !text.empty() && text.front() != ' ') out_ += ' ';
        pending_space_ = false;
        out_ += text;
    }
    // Asks for `lines` line ends before the next text (1: a new line, 2: an empty line too).
    void Break(int lines) {
        // A blank before a line end would only trail, so it is dropped. At the very start there is
        // nothing to separate and the request is ignored.
        pending_space_ = false;
        if (out_.empty()) return;
        // Adjacent requests do not add up: 2 from "</p>" and then 1 from "<div>" still make 2.
        breaks_ = std::max(breaks_, lines);
    }
    // br: one line end more, even where a line has just ended.
    void LineBreak() {
        pending_space_ = false;
        if (out_.empty()) return;
        // With a break pending, br raises the request instead of writing: 1 becomes 2, which shows
        // as one empty line, and 2 stays 2. Otherwise the line end is written at once, and
        // FlushBreaks counts it later.
        if (breaks_ > 0) {
            breaks_ = std::min(breaks_ + 1, 2);
        } else {
            out_ += '\n';
        }
    }
    // A position to pass to Since later. Breaks still pending are not in it, so the text returned
    // by Since can begin with their line ends.
    size_t Size() const noexcept { return out_.size(); }
    std::string_view Since(size_t pos) const { return std::string_view(out_).substr(pos); }
    std::string Take() { return std::move(out_); }

  private:
    bool AtLineStart() const noexcept { return out_.empty() || out_.back() == '\n' || breaks_ > 0; }
    // Adds only the line ends that are missing. If the output already ends with one LF and 2 are
    // asked for, one more is written.
    void FlushBreaks() {
        if (breaks_ == 0) return;
        int have = 0;
        for (size_t i = out_.size(); i > 0 && out_[i - 1] == '\n' && have < 2; --i) ++have;
        for (int i = have; i < breaks_; ++i) out_ += '\n';
        breaks_ = 0;
    }

    std::string out_;
    // Never true while breaks_ is above 0: Break and LineBreak clear it, and AtLineStart keeps
    // Text from setting it again.
    bool pending_space_ = false;
    int breaks_ = 0;
};

// The URL a link's text is followed by, or empty when the text says it already or the link
// points into the page.
std::string LinkSuffix(std::string_view href, std::string_view text) {
    if (href.empty() || href.front() == '#') return {};
    if (href.size() >= 11 && SameText(href.substr(0, 11), "javascript:")) return {};
    // The text since the link's start may carry line ends or blanks around the words, which would
    // spoil the comparisons below.
    const std::string shown = Trim(text);
    if (shown == href) return {};
    // The address must match exactly; a mailto: URL with more after the address, such as a
    // subject, is still shown.
    if (href.size() > 7 && SameText(href.substr(0, 7), "mailto:") && shown == href.substr(7))
        return {};
    // A link without visible text, such as an image with no alt, is represented by its bare URL.
    if (shown.empty()) return std::string(href);
    return " (" + std::string(href) + ")";
}

// Counts sequences, not bytes, so an accented letter takes one column. The step must be at least 1
// for the loop to end.
size_t Utf8Length(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); i += Utf8SequenceLength(text, i)) ++count;
    return count;
}

// Removes blanks and tabs only; a no-break space at the end stays.
std::string TrimLineEnd(std::string_view line) {
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    return std::string(line.substr(0, end));
}

}  // namespace

// Makes a single pass and does not look at its own output again: "&amp;lt;" becomes "&lt;", not
// "<".
std::string DecodeHtmlEntities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            uint32_t code = 0;
            const size_t length = DecodeReference(text, i, code);
            if (length > 0) {
                AppendUtf8(out, code);
                i += length;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// Treats each input line separately and does not join short ones. The LF is copied only where the
// input had one, so a final LF is neither added nor lost.
std::string WrapPlainText(std::string_view text, size_t width) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        while (Utf8Length(line) > width) {
            // The last blank at which the first piece is at most `width` characters long.
            size_t cut = std::string_view::npos;
            size_t chars = 0;
            // Running while chars equals width lets the blank directly after a full piece count.
            // At width 10, "alpha beta gamma" has blanks at 5 and 10; the cut falls at 10, leaving
            // "alpha beta" and "gamma".
            for (size_t i = 0; i < line.size() && chars <= width;
                 i += Utf8SequenceLength(line, i), ++chars) {
                // A cut at position 0 would remove nothing from the line, and the loop would have
                // no progress to rely on.
                if (line[i] == ' ' && i > 0) cut = i;
            }
            if (cut == std::string_view::npos) cut = line.find(' ', 1);  // a long word alone
            // No blank is left to break at, so the remainder goes out longer than the width.
            if (cut == std::string_view::npos) break;
            out += TrimLineEnd(line.substr(0, cut));
            out += '\n';
            line.remove_prefix(cut);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        }
        out += line;
        if (end == std::string_view::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

std::string HtmlToPlainText(std::string_view html, size_t width) {
    TextBuilder builder;
    std::string hidden;  // the element whose content is skipped up to its end tag
    int preformatted = 0;
    // start is the builder's size when the link was opened; the text written from there on is
    // compared with href at the end tag.
    struct Link {
        std::string href;
        size_t start;
    };
    std::vector<Link> links;
    // Each open list has its own counter, so an outer ol goes on with its numbering after a nested
    // list ends.
    struct List {
        bool ordered;
        int next;
    };
    std::vector<List> lists;
    bool cell_in_row = false;

    size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c != '<' || i + 1 >= html.size()) {
            // Searching from i + 1 moves past a "<" that is the last character of the input, which
            // is then written as text.
            const size_t next = std::min(html.find('<', i + 1), html.size());
            if (hidden.empty())
                builder.Text(DecodeHtmlEntities(html.substr(i, next - i)), preformatted > 0);
            i = next;
            continue;
        }
        const char after = html[i + 1];
        // Has to be tested before the general "<!" case, because a comment may contain ">". An
        // unclosed comment swallows the rest of the input.
        if (html.substr(i, 4) == "<!--") {
            const size_t end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        if (after == '!' || after == '?') {
            const size_t end = html.find('>', i);
            i = end == std::string_view::npos ? html.size() : end + 1;
            continue;
        }
        // A "<" that opens no tag, as in "3 < 5", is text. Only that character is consumed; what
        // follows is read as the next run.
        if (!IsAsciiLetter(after) && after != '/') {
            if (hidden.empty()) builder.Text("<", preformatted > 0);
            ++i;
            continue;
        }
        Tag tag;
        i = ParseTag(html, i, tag);
        const std::string& name = tag.name;
        if (!hidden.empty()) {
            // Only the end tag of the same name ends the skipping; other tags inside are parsed
            // and ignored.
            if (tag.closing && name == hidden) hidden.clear();
            continue;
        }
        if (!tag.closing && IsHiddenElement(name)) {
            hidden = name;
            continue;
        }
        if (name == "br") {
            builder.LineBreak();
        } else if (name == "pre") {
            builder.Break(2);
            // A stray "</pre>" must not take the depth below 0, or the next "<pre>" would only
            // bring it back to 0 and lose its line ends.
            preformatted = std::max(0, preformatted + (tag.closing ? -1 : 1));
        } else if (name == "ul" || name == "ol") {
            if (tag.closing) {
                if (!lists.empty()) lists.pop_back();
            } else {
                lists.push_back({name == "ol", 1});
            }
            // Evaluated after the push or pop: opening a list or closing a nested one asks for a
            // new line, while closing the outermost asks for an empty line too.
            builder.Break(lists.empty() ? 2 : 1);
        } else if (name == "li") {
            builder.Break(1);
            if (!tag.closing) {
                // Two blanks for each level beyond the first, so an item three lists deep is
                // indented by 4. The marker goes through Literal because Text would drop blanks at
                // the start of a line.
                std::string marker(lists.empty() ? 0 : 2 * (lists.size() - 1), ' ');
                if (!lists.empty() && lists.back().ordered) {
                    marker += IntToStr(lists.back().next++) + ". ";
                } else {
                    marker += "- ";
                }
                builder.Literal(marker);
            }
        } else if (name == "tr") {
            builder.Break(1);
            cell_in_row = false;
        } else if (name == "td" || name == "th") {
            if (!tag.closing) {
                // The separator is written before a cell, not after it, so the last cell of a row
                // has none trailing.
                if (cell_in_row) builder.Literal(" | ");
                cell_in_row = true;
            }
        } else if (name == "a") {
            if (!tag.closing) {
                // Pushed even when there is no href, so that each "</a>" pops its own entry;
                // LinkSuffix gives nothing for an empty URL.
                links.push_back({tag.href, builder.Size()});
            } else if (!links.empty()) {
                // Copied because pop_back destroys the element that a reference would point to.
                const Link link = links.back();
                links.pop_back();
                const std::string suffix = LinkSuffix(link.href, builder.Since(link.start));
                if (!suffix.empty()) builder.Literal(suffix);
            }
        } else if (name == "img") {
            if (tag.has_alt) builder.Text(tag.alt, false);
        } else if (IsParagraphElement(name)) {
            builder.Break(2);
        } else if (IsLineElement(name)) {
            builder.Break(1);
        }
    }

    // Trailing blanks go, and so do empty lines at either end.
    const std::string raw = builder.Take();
    std::string text;
    size_t start = 0;
    bool previous_empty = false;
    for (;;) {
        const size_t end = raw.find('\n', start);
        const std::string line = TrimLineEnd(std::string_view(raw).substr(
            start, end == std::string::npos ? std::string::npos : end - start));
        // Lines are trimmed before this test, so one holding only blanks counts as empty: "a\n
        // \n\nb" becomes "a\n\nb". This covers the content of pre as well.
        if (!(line.empty() && previous_empty)) {
            text += line;
            if (end != std::string::npos) text += '\n';
        }
        previous_empty = line.empty();
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const size_t first = text.find_first_not_of('\n');
    // Nothing but line ends, or no text at all, gives an empty result.
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of('\n');
    // Wrapping comes last so that trailing blanks already removed do not count towards the width.
    // Lines from pre are wrapped like the others.
    return WrapPlainText(std::string_view(text).substr(first, last - first + 1), width);
}

}  // namespace korvalo
