// Byte-string helpers: ASCII case mapping, trimming, integer text, "%s"/"%d" formatting.
// Texts are strings of 8-bit bytes; nothing here converts between character sets.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace korvalo {

// ASCII letters only; every other byte is kept.
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
char UpperChar(char c) noexcept;

// Case-insensitive comparison (ASCII letters); <0, 0, >0 like strcmp.
int CompareText(std::string_view a, std::string_view b) noexcept;
bool SameText(std::string_view a, std::string_view b) noexcept;

// Remove leading and/or trailing bytes of value 32 or less.
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
// Trim on the variable itself, without a copy.
void TrimInPlace(std::string& text);

// Position of the first CR or LF at or after `from`, or npos. Not find_first_of, which looks
// each byte up in its set with a call of its own.
size_t FindLineBreak(std::string_view text, size_t from = 0) noexcept;

// Texts are single-byte strings, so no byte is ever the lead byte of a multi-byte character.
constexpr bool IsLeadByte(char) noexcept { return false; }

std::string IntToStr(int64_t value);

// Integer text: an optional sign, then decimal digits or a hexadecimal number after "$", "0x"
// or "0X"; nothing may follow, and the value must fit into 32 signed bits.
bool TryStrToInt(std::string_view text, int32_t& value) noexcept;
int32_t StrToIntDef(std::string_view text, int32_t fallback) noexcept;

// One argument of Format: a text or an integer.
using FormatArg = std::variant<std::string_view, int64_t>;

// printf-style formatting with %s and %d (flags "-" and "0", width, ".precision" where the
// precision of %d is the least number of digits) and %%. A missing argument formats as empty
// or 0; an unknown conversion is copied as it stands.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

// Replace every occurrence of `from` in `text` by `to`, left to right without overlap;
// replaced text is not searched again.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace korvalo
