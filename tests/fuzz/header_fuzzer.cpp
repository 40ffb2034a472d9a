// Feeds arbitrary values to the header encoder and checks what it promises: no CR or LF outside
// the fold between two encoded words, no encoded word longer than 75 characters, and the
// encoded words decode back to the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "coders/IdCoderHeader.h"

using namespace korvalo;

namespace {

[[noreturn]] void Fail(const char* what) {
    __builtin_printf("header_fuzzer: %s\n", what);
    std::abort();
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    Fail("bad hexadecimal digit in a Q word");
}

int Base64Value(char c) {
    const std::string_view alphabet(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    const size_t v = alphabet.find(c);
    if (v == std::string_view::npos) Fail("bad base64 character in a B word");
    return static_cast<int>(v);
}

std::string DecodeText(std::string_view text, char letter) {
    std::string out;
    if (letter == 'Q') {
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '_') {
                out += ' ';
            } else if (text[i] == '=') {
                if (i + 2 >= text.size()) Fail("cut Q escape");
                out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }
    if (text.size() % 4 != 0) Fail("B text not made of 4-character groups");
    for (size_t i = 0; i < text.size(); i += 4) {
        const int a = Base64Value(text[i]);
        const int b = Base64Value(text[i + 1]);
        out += static_cast<char>((a << 2) | (b >> 4));
        if (text[i + 2] != '=') {
            const int c = Base64Value(text[i + 2]);
            out += static_cast<char>(((b & 15) << 4) | (c >> 2));
            if (text[i + 3] != '=')
                out += static_cast<char>(((c & 3) << 6) | Base64Value(text[i + 3]));
        }
    }
    return out;
}

// Decodes the output, given that the value held no "=?" of its own.
std::string Decode(std::string_view out, char letter) {
    const std::string prefix = std::string("=?ISO-8859-1?") + letter + "?";
    std::string value;
    size_t pos = 0;
    bool after_word = false;
    while (pos < out.size()) {
        const size_t start = out.find(prefix, pos);
        std::string_view gap =
            out.substr(pos, start == std::string_view::npos ? std::string_view::npos : start - pos);
        if (after_word && start != std::string_view::npos && gap == "\r\n\t") gap = {};
        if (gap.find_first_of("\r\n") != std::string_view::npos) Fail("raw line break");
        value += gap;
        if (start == std::string_view::npos) break;
        const size_t end = out.find("?=", start + prefix.size());
        if (end == std::string_view::npos) Fail("unterminated encoded word");
        if (end + 2 - start > 75) Fail("encoded word longer than 75 characters");
        value += DecodeText(out.substr(start + prefix.size(), end - start - prefix.size()), letter);
        pos = end + 2;
        after_word = true;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const char letters[] = {'Q', 'B', '8', 'Q'};
    const char letter = letters[data[0] & 3];
    TByteSet specials;
    if (data[0] & 4) specials = AddressSpecials();
    if (data[0] & 8) specials.set(data[1]);
    const std::string_view value(reinterpret_cast<const char*>(data) + 2, size - 2);

    const std::string out = EncodeHeaderValue(value, specials, letter, bit8, "ISO-8859-1");
    if (letter == '8') {
        // Not encoded, but every line break is a fold: a blank follows, and none ends the value.
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i] == '\r' || out[i] == '\n') {
                if (out.compare(i, 2, "\r\n") != 0 || i + 2 >= out.size() ||
                    (out[i + 2] != ' ' && out[i + 2] != '\t')) {
                    Fail("line break that is not a fold");
                }
                i += 2;
            }
        }
        return 0;
    }
    if (value.find("=?") != std::string_view::npos) {
        // Plain text that looks like an encoded word: check the line breaks only.
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i] == '\n') Fail("raw line break");
            if (out[i] == '\r') {
                if (out.compare(i, 3, "\r\n\t") != 0) Fail("raw line break");
                i += 2;
            }
        }
        return 0;
    }
    if (Decode(out, letter) != value) Fail("encoded words do not decode back to the value");
    return 0;
}
