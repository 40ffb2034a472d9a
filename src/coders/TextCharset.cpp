// Character set checks and the per-call charset decision.
#include "coders/TextCharset.h"

#include <cstdint>
#include <cstring>

#include "runtime/Text.h"

namespace korvalo {

namespace {

unsigned char Byte(char c) noexcept { return static_cast<unsigned char>(c); }

// RFC 2978 2.3: the longest registered-name length the IANA registry allows.
constexpr size_t kMaxCharsetName = 40;

// Eight bytes at a time, then the rest: the position of the first block of eight that holds a
// byte above 127, or of the first such byte after the last whole block; the size when none.
size_t SkipAscii(std::string_view text, size_t from) noexcept {
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    size_t i = from;
    for (; i + 32 <= text.size(); i += 32) {
        uint64_t words[4];
        std::memcpy(words, text.data() + i, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
    }
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & kHighBits) != 0) return i;
    }
    while (i < text.size() && Byte(text[i]) < 0x80) ++i;
    return i;
}

bool HasC1Byte(std::string_view text) noexcept {
    for (char c : text) {
        if (Byte(c) >= 0x80 && Byte(c) <= 0x9F) return true;
    }
    return false;
}

}  // namespace

bool IsAscii(std::string_view text) noexcept {
    for (size_t i = SkipAscii(text, 0); i < text.size(); ++i) {
        if (Byte(text[i]) >= 0x80) return false;
    }
    return true;
}

size_t Utf8SequenceLength(std::string_view text, size_t pos) noexcept {
    const unsigned char b0 = Byte(text[pos]);
    if (b0 < 0x80) return 1;
    // RFC 3629 4: the second byte's range depends on the first, which excludes overlong
    // forms, surrogates and code points above U+10FFFF.
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    if (pos + length > text.size()) return 1;
    const unsigned char b1 = Byte(text[pos + 1]);
    if (b1 < low || b1 > high) return 1;
    for (size_t i = 2; i < length; ++i) {
        const unsigned char b = Byte(text[pos + i]);
        if (b < 0x80 || b > 0xBF) return 1;
    }
    return length;
}

bool IsValidUtf8(std::string_view text) noexcept {
    size_t i = 0;
    while (i < text.size()) {
        if (Byte(text[i]) < 0x80) {
            i = SkipAscii(text, i + 1);
            continue;
        }
        const size_t length = Utf8SequenceLength(text, i);
        if (length == 1) return false;
        i += length;
    }
    return true;
}

std::string ChooseTextCharset(std::initializer_list<std::string_view> texts,
                              std::string_view configured, TextCharset known) {
    bool ascii = true;
    for (std::string_view text : texts) ascii = ascii && IsAscii(text);
    if (ascii) return {};
    if (known == TextCharset::Utf8) return kUtf8CharsetName;
    if (!configured.empty()) return std::string(configured);
    bool utf8 = true;
    for (std::string_view text : texts) utf8 = utf8 && IsValidUtf8(text);
    if (utf8) return kUtf8CharsetName;
    for (std::string_view text : texts) {
        if (HasC1Byte(text)) return "windows-1252";
    }
    return "ISO-8859-1";
}

bool IsCharsetName(std::string_view name) noexcept {
    if (name.empty() || name.size() > kMaxCharsetName) return false;
    static constexpr std::string_view kMarks("!#$%&'+-^_`{}~");
    for (char c : name) {
        const bool alnum =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool IsUtf8CharsetName(std::string_view charset) noexcept {
    return SameText(charset, "UTF-8") || SameText(charset, "UTF8");
}

}  // namespace korvalo
