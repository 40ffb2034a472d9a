// String list.
#include "runtime/StringList.h"

namespace korvalo {

namespace {
// Room a list takes at its first line: the lists of a call (header fields, reply lines, body
// lines) mostly hold a few lines, which then cost one allocation instead of up to four.
constexpr size_t kFirstRoom = 8;
}  // namespace

// Scans once, with `start` at the first byte of the current line. Two breaks in a row give an
// empty line: "a\r\n\nb" yields "a", "" and "b".
std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    if (!text.empty()) lines.reserve(kFirstRoom);
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            ++i;
            // An LF right after a CR is part of the same line end; without this step CR LF would
            // add an empty line.
            if (c == '\r' && i < text.size() && text[i] == '\n') ++i;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

int TStringList::Add(std::string line) {
    if (lines_.capacity() == 0) lines_.reserve(kFirstRoom);
    lines_.push_back(std::move(line));
    return Count() - 1;
}

void TStringList::Insert(int index, std::string line) {
    lines_.insert(lines_.begin() + index, std::move(line));
}

void TStringList::Delete(int index) { lines_.erase(lines_.begin() + index); }

void TStringList::Assign(const TStringList& source) {
    if (&source != this) lines_ = source.lines_;
}

void TStringList::AddStrings(const TStringList& source) {
    if (&source == this) {
        // The insert must not read from the vector it is growing, as its iterators would become
        // invalid; hence the copy. A list of "a", "b" becomes "a", "b", "a", "b".
        const std::vector<std::string> copy = lines_;
        lines_.insert(lines_.end(), copy.begin(), copy.end());
        return;
    }
    lines_.insert(lines_.end(), source.lines_.begin(), source.lines_.end());
}

int TStringList::IndexOf(std::string_view line) const noexcept {
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i] == line) return static_cast<int>(i);
    }
    return -1;
}

std::string TStringList::Text() const {
    std::string text;
    size_t size = 0;
    for (const auto& line : lines_) size += line.size() + 2;
    text.reserve(size);
    for (const auto& line : lines_) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// The new lines are built in full before the old ones go, so `text` may view a line of this same
// list.
void TStringList::SetText(std::string_view text) { lines_ = SplitLines(text); }

std::string TStringList::CommaText() const {
    // An empty list gives an empty result, so a single empty line needs quotes to differ from it.
    // In a longer list an empty line is written as nothing: "", "a" gives ",a".
    if (lines_.size() == 1 && lines_[0].empty()) return "\"\"";
    std::string result;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) result += ',';
        const std::string& line = lines_[i];
        bool quote = false;
        for (const char c : line) {
            // The cast keeps bytes of 128 and above from counting as negative where char is
            // signed, so they need no quotes.
            if (static_cast<unsigned char>(c) <= 32 || c == ',' || c == '"') {
                quote = true;
                break;
            }
        }
        if (!quote) {
            result += line;
            continue;
        }
        result += '"';
        for (const char c : line) {
            // Puts a second quote before each one in the line: a"b is written as "a""b".
            if (c == '"') result += '"';
            result += c;
        }
        result += '"';
    }
    return result;
}

}  // namespace korvalo
