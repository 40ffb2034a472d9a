// Header lines with access by field name, folding and unfolding.
#include "message/IdHeaderList.h"

#include "message/IdGlobal.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

constexpr std::string_view kFoldBreak = "\r\n ";
constexpr std::string_view kFoldBreakChars = "\t ,";
constexpr std::string_view kCrLf = "\r\n";

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool IsContinuation(const std::string& line) { return !line.empty() && IsBlankOrTab(line[0]); }

// Every bare CR and bare LF becomes CR LF.
std::string NormalizeLineBreaks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            result += kCrLf;
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            result += kCrLf;
        } else {
            result += c;
        }
    }
    return result;
}

// Cuts at every line break; drops pieces that are empty without their trailing blanks and
// control bytes (an empty line would end the header block, RFC 5322 2.1) and makes every
// later piece a continuation (RFC 5322 2.2.3), so no text can start a new field.
TStringList CutAtLineBreaks(std::string_view text) {
    const std::string normalized = NormalizeLineBreaks(text);
    TStringList pieces;
    size_t start = 0;
    while (start < normalized.size()) {
        size_t end = normalized.find(kCrLf, start);
        if (end == std::string::npos) end = normalized.size();
        std::string piece = TrimRight(std::string_view(normalized).substr(start, end - start));
        start = end + kCrLf.size();
        if (piece.empty()) continue;
        if (pieces.Count() > 0 && !IsBlankOrTab(piece[0])) piece.insert(0, 1, ' ');
        pieces.Add(std::move(piece));
    }
    return pieces;
}

// The text without its trailing bytes of value 32 or less, as a view (TrimRight without the copy).
std::string_view TrimmedRight(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && static_cast<unsigned char>(text[n - 1]) <= 32) --n;
    return text.substr(0, n);
}

}  // namespace

namespace {

std::string Wrap(std::string_view line, std::string_view break_text, std::string_view break_chars,
                 int32_t limit, bool honour_quotes);

}  // namespace

std::string WrapHeaderText(std::string_view line, std::string_view break_text,
                           std::string_view break_chars, int32_t limit) {
    return Wrap(line, break_text, break_chars, limit, true);
}

namespace {

// RFC 5322 2.1.1: a line of a message holds at most 998 octets.
constexpr size_t kMaxLineOctets = 998;

bool HasLineOver(const TStringList& lines, size_t limit) {
    for (const std::string& line : lines) {
        if (line.size() > limit) return true;
    }
    return false;
}

// The lines with every line over kMaxLineOctets cut into pieces of at most that, the later ones
// continuations; a cut never falls inside a UTF-8 sequence. Only for a line that has no blank to
// fold at: it reads back with a blank where it was cut.
TStringList CutLongLines(const TStringList& lines) {
    TStringList out;
    for (const std::string& line : lines) {
        std::string_view rest(line);
        bool first = true;
        while (rest.size() > kMaxLineOctets - (first ? 0 : 1)) {
            size_t cut = kMaxLineOctets - (first ? 0 : 1);
            while (cut > 1 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
            out.Add((first ? "" : " ") + std::string(rest.substr(0, cut)));
            rest = rest.substr(cut);
            first = false;
        }
        out.Add((first ? "" : " ") + std::string(rest));
    }
    return out;
}

std::string Wrap(std::string_view line, std::string_view break_text, std::string_view break_chars,
                 int32_t limit, bool honour_quotes) {
    const int64_t length = static_cast<int64_t>(line.size());
    const auto at = [line](int64_t pos) { return line[static_cast<size_t>(pos - 1)]; };
    const auto is_break_char = [break_chars](char c) {
        return break_chars.find(c) != std::string_view::npos;
    };
    // Copies the characters from `from` to `to`, both included.
    const auto copy = [line](std::string& out, int64_t from, int64_t to) {
        if (to >= from) out.append(line.substr(static_cast<size_t>(from - 1), to - from + 1));
    };

    std::string result;
    int64_t pos = 1;
    int64_t column = 1;
    int64_t line_start = 1;
    int64_t break_pos = 0;
    bool quoted = false;
    bool existing_break = false;
    while (pos <= length) {
        const char c = at(pos);
        if (IsLeadByte(c)) {
            // Neither byte of a two-byte character is a break position.
            ++pos;
            ++column;
        } else if (!break_text.empty() && c == break_text[0]) {
            if (!quoted) {
                existing_break = SameText(
                    line.substr(static_cast<size_t>(pos - 1), break_text.size()), break_text);
                if (existing_break) {
                    pos += static_cast<int64_t>(break_text.size()) - 1;
                    break_pos = pos;
                }
            }
        } else if (is_break_char(c)) {
            if (!quoted) break_pos = pos;
        } else if (c == '"' && honour_quotes) {
            quoted = !quoted;
        }
        ++pos;
        ++column;
        if (!quoted && (existing_break || (column > limit && break_pos > line_start))) {
            column = pos - break_pos;
            copy(result, line_start, break_pos);
            if (c != '"') {
                while (pos <= length &&
                       (is_break_char(at(pos)) || at(pos) == '\r' || at(pos) == '\n')) {
                    ++pos;
                }
            }
            if (!existing_break && pos < length) result.append(break_text);
            ++break_pos;
            line_start = break_pos;
            existing_break = false;
        }
    }
    copy(result, line_start, length);
    return result;
}

}  // namespace

std::string_view TIdHeaderList::NameOf(std::string_view line) const {
    const int32_t pos = SubstringPos(TrimmedRight(separator_), line);
    return pos == 0 ? std::string_view() : line.substr(0, static_cast<size_t>(pos - 1));
}

int32_t TIdHeaderList::IndexOfName(std::string_view name) const {
    const std::string_view separator = TrimmedRight(separator_);
    for (int32_t i = 0; i < Count(); ++i) {
        const std::string& line = (*this)[i];
        // A line whose name is `name` holds the separator right after it: a line without it
        // there is passed over before its name is looked for. (An empty name also matches a
        // line without any separator, so it takes the full look.)
        if (!name.empty() && (line.size() < name.size() + separator.size() ||
                              line.compare(name.size(), separator.size(), separator) != 0)) {
            continue;
        }
        if (SameText(NameOf(line), name)) return i;
    }
    return -1;
}

std::string TIdHeaderList::NameAt(int32_t index) const {
    if (index < 0 || index >= Count()) return std::string();
    const std::string_view name = NameOf((*this)[index]);
    return case_sensitive_ ? std::string(name) : UpperCase(name);
}

std::string TIdHeaderList::ValueAt(int32_t index) const {
    if (index < 0 || index >= Count()) return std::string();
    const std::string& line = (*this)[index];
    // The value starts after the name and the first character of the separator (the colon).
    const size_t skip = NameOf(line).size() + (TrimmedRight(separator_).empty() ? 0 : 1);
    std::string value = skip < line.size() ? line.substr(skip) : std::string();
    if (unfold_lines_) {
        // Each step joins the trimmed value, one blank and the trimmed continuation line.
        for (int32_t i = index + 1; i < Count() && IsContinuation((*this)[i]); ++i) {
            TrimInPlace(value);
            value += ' ';
            value += Trim((*this)[i]);
        }
    }
    TrimInPlace(value);
    return value;
}

std::string TIdHeaderList::Values(std::string_view name) const {
    return ValueAt(IndexOfName(name));
}

void TIdHeaderList::SetValues(std::string_view name, std::string_view value) {
    int32_t index = IndexOfName(name);
    if (!value.empty()) {
        if (index < 0) index = Add(std::string());
        std::string line;
        line.reserve(name.size() + separator_.size() + value.size());
        line.append(name).append(separator_).append(value);
        if (fold_lines_) {
            RemoveContinuations(index);
            ReplaceFolded(std::move(line), index);
        } else {
            // Unfolded, the entry stays one list entry; a line break in the value still only
            // continues the field.
            if (FindLineBreak(line) != std::string::npos) {
                const TStringList pieces = CutAtLineBreaks(line);
                line.clear();
                for (int32_t i = 0; i < pieces.Count(); ++i) {
                    if (i > 0) line += kCrLf;
                    line += pieces[i];
                }
            }
            if (line.empty()) {
                Delete(index);
            } else {
                Put(index, std::move(line));
            }
        }
    } else if (index >= 0) {
        if (fold_lines_) RemoveContinuations(index);
        Delete(index);
    }
}

TStringList TIdHeaderList::FoldLine(std::string_view text) const {
    TStringList folded =
        CutAtLineBreaks(WrapHeaderText(text, kFoldBreak, kFoldBreakChars, fold_length_));
    if (!HasLineOver(folded, kMaxLineOctets)) return folded;
    // A double quote that never closes (27" in a subject) or a quoted text longer than a line
    // kept the wrap from breaking: wrap again taking quotes for plain text, and cut what still
    // has no blank to fold at, so that no line is over 998 octets whatever the text.
    folded = CutAtLineBreaks(Wrap(text, kFoldBreak, kFoldBreakChars, fold_length_, false));
    return HasLineOver(folded, kMaxLineOctets) ? CutLongLines(folded) : folded;
}

void TIdHeaderList::RemoveContinuations(int32_t index) {
    while (index + 1 < Count() && IsContinuation((*this)[index + 1])) Delete(index + 1);
}

void TIdHeaderList::ReplaceFolded(std::string_view text, int32_t index) {
    ReplaceFolded(std::string(text), index);
}

void TIdHeaderList::ReplaceFolded(std::string&& text, int32_t index) {
    // The common field is short and of one line: folding finds no column beyond the limit
    // (even a lead byte at its end counts two columns at most) and no break to cut at, so the
    // folded form is the text without its trailing blanks, made without the lists between.
    if (fold_length_ > 0 && text.size() + 2 <= static_cast<size_t>(fold_length_) &&
        FindLineBreak(text) == std::string_view::npos) {
        const size_t kept = TrimmedRight(text).size();
        if (kept == 0) {
            Delete(index);
        } else {
            text.resize(kept);
            Put(index, std::move(text));
        }
        return;
    }
    const TStringList folded = FoldLine(text);
    if (folded.Count() == 0) {
        Delete(index);
        return;
    }
    Put(index, folded[folded.Count() - 1]);
    for (int32_t i = 0; i + 1 < folded.Count(); ++i) Insert(index + i, folded[i]);
}

void FoldNewHeaderField(std::string_view name, std::string_view value, std::string& scratch,
                        const std::function<void(std::string_view line)>& line) {
    if (value.empty()) return;
    // The list's defaults: the separator ": ", folding at kHeaderFoldLength.
    static const TIdHeaderList kDefaults;
    scratch.clear();
    scratch.append(name).append(kDefaults.Separator()).append(value);
    // ReplaceFolded's short case: one line, without its trailing blanks.
    if (scratch.size() + 2 <= static_cast<size_t>(kDefaults.FoldLength()) &&
        FindLineBreak(scratch) == std::string_view::npos) {
        const std::string_view kept = TrimmedRight(scratch);
        if (!kept.empty()) line(kept);
        return;
    }
    // ReplaceFolded puts the last folded line in the entry's place and the others before it.
    for (const std::string& folded : kDefaults.FoldLine(scratch)) line(folded);
}

}  // namespace korvalo
