// The reply record and its parser.
#include "transport/IdRFCReply.h"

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

void TIdRFCReply::Clear() noexcept {
    numeric_code_ = 0;
    text_.Clear();
    text_code_.clear();
}

void TIdRFCReply::Assign(const TIdRFCReply& source) {
    if (this == &source) return;
    Clear();
    numeric_code_ = source.numeric_code_;
    text_.Assign(source.text_);
    text_code_ = source.text_code_;
}

void TIdRFCReply::ParseReplyLines(const TStringList& raw_lines) {
    Clear();
    if (raw_lines.Empty()) return;
    std::string code = Trim(std::string_view(raw_lines[0]).substr(0, kCodeAndSeparator));
    if (code.size() == kCodeAndSeparator && code[3] == '-') code.resize(3);
    SetTextCode(code);
    for (const std::string& line : raw_lines) {
        text_.Add(line.size() > kCodeAndSeparator ? line.substr(kCodeAndSeparator) : std::string());
    }
}

std::string TIdRFCReply::ReplyText() const {
    std::string result;
    for (const std::string& line : text_) {
        result += line;
        result += '\n';
    }
    return result;
}

std::string TIdRFCReply::ErrorText() const {
    std::string result;
    bool first = true;
    for (const std::string& line : text_) {
        if (!first) result += "  ";
        first = false;
        for (const char c : line) result += (c == '\r' || c == '\n') ? ' ' : c;
        result += '\n';
    }
    return result;
}

}  // namespace korvalo
