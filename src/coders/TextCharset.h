// The character set of a caller's text: ASCII and UTF-8 checks, the guess for bytes of unknown
// encoding, and the syntax of character set names (RFC 2978). Nothing here converts text.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace korvalo {

// What a caller knows about the character set of the texts it passes.
enum class TextCharset {
    // Bytes of unknown encoding (SendMail, korvalo-send): the configured mail_charset, else
    // the guess of ChooseTextCharset.
    Unknown,
    // UTF-8 text (the outbox worker, the UDR): labelled UTF-8 whatever is configured.
    Utf8,
};

inline constexpr char kUtf8CharsetName[] = "UTF-8";
// The label of an ASCII-only text that still needs a MIME label (RFC 2046 4.1.2).
inline constexpr char kAsciiCharsetName[] = "US-ASCII";

// True when every byte is below 128.
bool IsAscii(std::string_view text) noexcept;

// True when `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF, no cut sequence.
bool IsValidUtf8(std::string_view text) noexcept;

// The length of the well-formed UTF-8 sequence that starts at `pos`, or 1 when the bytes there
// are not one (a stray byte counts as a character of its own).
size_t Utf8SequenceLength(std::string_view text, size_t pos) noexcept;

// The character set of a call's texts, decided once for all of them together: empty when all
// are ASCII (nothing to label); else `configured` when it is not empty; else "UTF-8" when the
// texts together are valid UTF-8; else "windows-1252" when a byte 0x80-0x9F is present (C1
// controls are not text in ISO-8859-1, but quotes and the euro sign in windows-1252); else
// "ISO-8859-1". `known` Utf8 gives "UTF-8" for non-ASCII text whatever `configured` says.
std::string ChooseTextCharset(std::initializer_list<std::string_view> texts,
                              std::string_view configured, TextCharset known);

// True for a name that fits RFC 2978 mime-charset: 1 to 40 of the letters, digits and
// ! # $ % & ' + - ^ _ ` { } ~ — so it can stand in a charset parameter and in an RFC 2047
// encoded word as it is.
bool IsCharsetName(std::string_view name) noexcept;

// True when `charset` names UTF-8 (letter case and the hyphen do not matter: "utf-8", "UTF8").
bool IsUtf8CharsetName(std::string_view charset) noexcept;

}  // namespace korvalo
