// Byte-string helpers.
#include "runtime/Text.h"

#include <cstdio>
#include <cstring>

namespace korvalo {

// Maps, compares, trims, parses and formats byte strings by ASCII rules, with no state shared
// between calls. Case mapping, comparison and trimming rest on three one-byte helpers, so they
// agree on what a letter or a blank is. Integer parsing reports failure through its result, which
// StrToIntDef turns into a fallback. Format walks its template once and takes the arguments in
// order, one for each %s or %d.
char UpperChar(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

namespace {
char LowerChar(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Without the cast, bytes of 128 and above would be negative where char is signed and would be
// trimmed as blanks.
bool IsBlankOrControl(char c) noexcept { return static_cast<unsigned char>(c) <= 32; }
}  // namespace

std::string UpperCase(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = UpperChar(c);
    return result;
}

std::string LowerCase(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = LowerChar(c);
    return result;
}

int CompareText(std::string_view a, std::string_view b) noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Bytes compare as unsigned, after folding to upper case. The folding also decides the
        // order against other signs: "a" counts as 65 and so sorts before "_", which is 95.
        const auto x = static_cast<unsigned char>(UpperChar(a[i]));
        const auto y = static_cast<unsigned char>(UpperChar(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    // When the common part is equal, the shorter text sorts first: "ab" comes before "ABC".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool SameText(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && CompareText(a, b) == 0;
}

std::string TrimLeft(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsBlankOrControl(text[i])) ++i;
    return std::string(text.substr(i));
}

size_t FindLineBreak(std::string_view text, size_t from) noexcept {
    // This also covers an empty view, whose data pointer may be null, and keeps the subtraction
    // below from wrapping.
    if (from >= text.size()) return std::string_view::npos;
    // Two vector scans: the first LF, then a CR only before it.
    const char* begin = text.data() + from;
    const size_t length = text.size() - from;
    const void* lf = std::memchr(begin, '\n', length);
    const size_t before_lf =
        lf ? static_cast<size_t>(static_cast<const char*>(lf) - begin) : length;
    const void* cr = std::memchr(begin, '\r', before_lf);
    // A CR found here lies before the first LF, so it is the earlier break: "ab\r\ncd" has its LF
    // at 3 and returns 2.
    if (cr) return from + static_cast<size_t>(static_cast<const char*>(cr) - begin);
    return lf ? from + before_lf : std::string_view::npos;
}

std::string TrimRight(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && IsBlankOrControl(text[n - 1])) --n;
    return std::string(text.substr(0, n));
}

void TrimInPlace(std::string& text) {
    // The tail is cut first, so that erasing at the front has fewer bytes to move.
    size_t end = text.size();
    while (end > 0 && IsBlankOrControl(text[end - 1])) --end;
    text.erase(end);
    size_t begin = 0;
    while (begin < text.size() && IsBlankOrControl(text[begin])) ++begin;
    text.erase(0, begin);
}

std::string Trim(std::string_view text) {
    size_t i = 0;
    size_t n = text.size();
    while (i < n && IsBlankOrControl(text[i])) ++i;
    while (n > i && IsBlankOrControl(text[n - 1])) --n;
    return std::string(text.substr(i, n - i));
}

std::string IntToStr(int64_t value) { return std::to_string(value); }

// Writes `value` only on success; after a false result the caller's variable is as it was.
bool TryStrToInt(std::string_view text, int32_t& value) noexcept {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && text[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // A sign or prefix without digits is refused, such as "-", "$" or "0x".
    if (i >= text.size()) return false;
    // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
    // Hexadecimal text has the same limit, so "$FFFFFFFF" fails instead of giving -1.
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        magnitude = magnitude * (hex ? 16 : 10) + digit;
        // Checking after each digit keeps `magnitude` at 2147483648 or less before the next
        // multiplication, so a text of any length cannot overflow the 64 bits.
        if (magnitude > limit) return false;
    }
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

int32_t StrToIntDef(std::string_view text, int32_t fallback) noexcept {
    int32_t value;
    return TryStrToInt(text, value) ? value : fallback;
}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // `start` stays on the percent sign, so that an unknown conversion can be copied whole.
        const size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            continue;
        }
        // Flags are read before the width, since a leading 0 would otherwise be taken as a digit
        // of it.
        bool left = false;
        bool zero = false;
        for (; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i) {
            (format[i] == '-' ? left : zero) = true;
        }
        size_t width = 0;
        for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
            width = width * 10 + static_cast<size_t>(format[i] - '0');
        }
        bool has_precision = false;
        size_t precision = 0;
        if (i < format.size() && format[i] == '.') {
            // A dot without digits means precision 0, so "%.s" writes nothing.
            has_precision = true;
            for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
                precision = precision * 10 + static_cast<size_t>(format[i] - '0');
            }
        }
        // An unknown or cut-off conversion takes no argument: in "%x %d" the first argument goes
        // to %d.
        if (i >= format.size() || (format[i] != 's' && format[i] != 'd')) {
            out.append(format.substr(start, (i < format.size() ? i + 1 : i) - start));
            continue;
        }
        std::string piece;
        const FormatArg* arg = next != args.end() ? &*next++ : nullptr;
        if (format[i] == 's') {
            if (arg && std::holds_alternative<std::string_view>(*arg)) {
                piece = std::string(std::get<std::string_view>(*arg));
            } else if (arg) {
                // An integer given to %s is written in decimal, while a text given to %d counts as
                // 0.
                piece = IntToStr(std::get<int64_t>(*arg));
            }
            if (has_precision && piece.size() > precision) piece.resize(precision);
        } else {
            int64_t v = 0;
            if (arg && std::holds_alternative<int64_t>(*arg)) v = std::get<int64_t>(*arg);
            const bool negative = v < 0;
            // Negating the smallest 64-bit value would overflow, so 1 is added before the negation
            // and again, unsigned, after it: -5 gives 4, then 5.
            std::string digits = negative ? std::to_string(-(v + 1) + 1ULL)
                                          : std::to_string(static_cast<uint64_t>(v));
            if (has_precision && digits.size() < precision) {
                digits.insert(0, precision - digits.size(), '0');
            }
            piece = negative ? "-" + digits : digits;
            // Zeros go between sign and digits: "%05d" with -42 gives "-0042". As in printf, the
            // "-" flag or a precision turns zero filling off, and blanks fill the width below.
            if (zero && !left && !has_precision && piece.size() < width) {
                piece.insert(negative ? 1 : 0, width - piece.size(), '0');
            }
        }
        if (piece.size() < width) {
            if (left) {
                piece.append(width - piece.size(), ' ');
            } else {
                piece.insert(0, width - piece.size(), ' ');
            }
        }
        out += piece;
    }
    return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty `from` would be found at every position without moving `pos`, and the loop would
    // not end.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // Continues behind the match in the source text: replacing "aa" by "b" in "aaa" gives
        // "ba".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace korvalo
