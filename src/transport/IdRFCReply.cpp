// The reply record and its parser.
#include "transport/IdRFCReply.h"

#include <utility>

#include "runtime/Text.h"

namespace korvalo {

namespace {
// "250-text" / "250 text": three digits, a separator, then the text (RFC 5321 section 4.2).
constexpr size_t kCodeAndSeparator = 4;
}  // namespace

void TIdRFCReply::SetNumericCode(int32_t value) {
    numeric_code_ = value;
    if (value > 0) text_code_ = IntToStr(value);
}

void TIdRFCReply::SetTextCode(const std::string& value) {
    text_code_ = value;
    if (value.empty()) return;
    int32_t code = 0;
    numeric_code_ = TryStrToInt(value, code) ? code : 0;
}

const TStringList& TIdRFCReply::Text() const {
    MakeText();
    return text_;
}

TStringList& TIdRFCReply::Text() {
    // The list is made before from_block_ is cleared below; after that ForEachLine reads text_
    // alone, and lines still waiting in the block would be lost.
    MakeText();
    // The caller may change the list: from now on it holds the text.
    from_block_ = false;
    return text_;
}

void TIdRFCReply::SetText(const TStringList& value) {
    text_.Assign(value);
    text_made_ = true;
    from_block_ = false;
}

// text_made_ is false only while from_block_ is set, so ForEachLine reads the block here and never
// the list being filled. Being const does not make it a pure read: it writes the mutable list.
void TIdRFCReply::MakeText() const {
    if (text_made_) return;
    text_.Clear();
    ForEachLine([this](std::string_view line) { text_.Add(std::string(line)); });
    text_made_ = true;
}

void TIdRFCReply::Clear() noexcept {
    numeric_code_ = 0;
    text_.Clear();
    text_made_ = true;
    block_.clear();
    from_block_ = false;
    text_code_.clear();
}

void TIdRFCReply::Assign(const TIdRFCReply& source) {
    if (this == &source) return;
    Clear();
    numeric_code_ = source.numeric_code_;
    block_ = source.block_;
    from_block_ = source.from_block_;
    // A list not yet made is not made for the copy either: the copy has its own block and builds
    // the list from it on first use.
    if (source.text_made_) {
        text_.Assign(source.text_);
    } else {
        text_made_ = false;
    }
    text_code_ = source.text_code_;
}

void TIdRFCReply::SetCodeFromFirstLine(std::string_view first) {
    // Four bytes are taken so that a short code followed by a space is trimmed: "250 ok" gives
    // "250", "250-ok" gives "250-" and loses its dash below, and "+OK x" gives "+OK", which is no
    // number and sets NumericCode to 0.
    std::string code = Trim(first.substr(0, kCodeAndSeparator));
    if (code.size() == kCodeAndSeparator && code[3] == '-') code.resize(3);
    SetTextCode(code);
}

void TIdRFCReply::ParseReplyLines(const TStringList& raw_lines) {
    Clear();
    if (raw_lines.Empty()) return;
    SetCodeFromFirstLine(raw_lines[0]);
    for (const std::string& line : raw_lines) text_.Add(std::string(TextOfRawLine(line)));
}

void TIdRFCReply::TakeReplyBlock(std::string& block) {
    Clear();
    // Clear has emptied block_ by now, so the caller gets an empty string back and none of the
    // former reply's text. The block must end in LF, since ForEachLine steps from one LF to the
    // next.
    block_.swap(block);
    if (block_.empty()) return;
    from_block_ = true;
    text_made_ = false;
    const std::string_view first = std::string_view(block_).substr(0, block_.find('\n'));
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The fourth byte is checked too, because a line such as "2501 x" has the text code "2501" on
    // the general path and must not be cut to "250".
    if (first.size() >= 3 && digit(first[0]) && digit(first[1]) && digit(first[2]) &&
        (first.size() == 3 || first[3] == ' ' || first[3] == '-')) {
        // "ddd", "ddd " or "ddd-": what SetCodeFromFirstLine makes of them, without its copies.
        text_code_.assign(first.substr(0, 3));
        numeric_code_ = (first[0] - '0') * 100 + (first[1] - '0') * 10 + (first[2] - '0');
        return;
    }
    SetCodeFromFirstLine(first);
}

std::string TIdRFCReply::ReplyText() const {
    std::string result;
    ForEachLine([&result](std::string_view line) {
        result += line;
        result += '\n';
    });
    return result;
}

std::string TIdRFCReply::ErrorText() const {
    std::string result;
    bool first = true;
    ForEachLine([&](std::string_view line) {
        // The lines "no" and "go\raway" come out as "no\n  go away\n".
        if (!first) result += "  ";
        first = false;
        for (const char c : line) result += (c == '\r' || c == '\n') ? ' ' : c;
        result += '\n';
    });
    return result;
}

}  // namespace korvalo
