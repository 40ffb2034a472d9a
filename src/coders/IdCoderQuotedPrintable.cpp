// Quoted-printable encoding.
#include "coders/IdCoderQuotedPrintable.h"

#include <vector>

namespace korvalo {

namespace {

// The input is read through one fixed buffer of this size.
constexpr size_t kBlockSize = 8192;
// RFC 2045 6.7 (5): encoded lines are at most 76 characters; a line is cut once it passes 71,
// and the longest piece is 3 characters, so a cut line with its "=" is at most 75.
constexpr size_t kMaxLineBeforeSoftBreak = 71;
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsLineBreak(unsigned char c) noexcept { return c == '\r' || c == '\n'; }

void AppendEscaped(std::string& line, unsigned char c) {
    line += '=';
    line += kHexDigits[c >> 4];
    line += kHexDigits[c & 15];
}

}  // namespace

std::string TIdEncoderQuotedPrintable::EncodeStream(TStream& source, int32_t limit) {
    int64_t remaining = source.Size() - source.Position();
    if (remaining > limit) remaining = limit;
    if (remaining <= 0) return {};

    std::vector<std::string> lines;
    std::string line;
    unsigned char buffer[kBlockSize];
    // A blank is held back until the byte after it is known, also across blocks: RFC 2045 6.7
    // (3) forbids a raw blank before a line break, since decoders strip it.
    int held_blank = -1;

    auto soft_break_if_long = [&] {
        if (line.size() > kMaxLineBeforeSoftBreak) {
            line += '=';
            lines.push_back(std::move(line));
            line.clear();
        }
    };
    auto flush_held = [&](bool next_is_line_break) {
        if (held_blank < 0) return;
        if (next_is_line_break) {
            AppendEscaped(line, static_cast<unsigned char>(held_blank));
        } else {
            line += static_cast<char>(held_blank);
        }
        held_blank = -1;
        soft_break_if_long();
    };

    while (remaining > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, kBlockSize));
        const size_t got = source.Read(buffer, want);
        if (got == 0) break;
        remaining -= static_cast<int64_t>(got);
        for (size_t i = 0; i < got; ++i) {
            const unsigned char c = buffer[i];
            flush_held(IsLineBreak(c));
            if (c == '\t' || c == ' ') {
                held_blank = c;
                continue;
            }
            if (IsLineBreak(c)) {
                line += static_cast<char>(c);  // a line break never causes a soft break
                continue;
            }
            if (c == '=' || c < 33 || c > 126) {
                AppendEscaped(line, c);
            } else {
                line += static_cast<char>(c);
            }
            soft_break_if_long();
        }
    }
    flush_held(false);  // a blank at the very end stays as it is
    if (!line.empty()) lines.push_back(std::move(line));

    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\r\n";
        out += lines[i];
    }
    return out;
}

}  // namespace korvalo
