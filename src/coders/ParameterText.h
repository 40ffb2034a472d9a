// MIME parameter values (RFC 2045 5.1) that may hold any text: the RFC 2231 form for readers
// of today and the RFC 2047 form that older readers take from "name=".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

// `attribute` with `value` as MIME parameter sections, each meant for a line of its own after a
// tab (a part header's continuation line), so that no line passes 78 characters: a printable
// ASCII value that fits goes out as one quoted string ("filename=\"a b.csv\""); any other value
// (8-bit bytes, control bytes, or too long for one line) in the extended form of RFC 2231 4,
// labelled with `charset` and percent-encoded, in numbered sections (RFC 2231 3) when one line
// cannot hold it: "filename*=UTF-8''%C3%A9t%C3%A9.csv", "filename*0*=UTF-8''...",
// "filename*1*=...". A percent-encoded octet is never split between sections.
std::vector<std::string> ExtendedParameter(std::string_view attribute, std::string_view value,
                                           std::string_view charset);

// `attribute` with `value` as one quoted string: printable ASCII as it is (backslash before
// "\"" and "\\"); otherwise RFC 2047 B encoded words of `charset`, several of them folded with
// CR LF TAB inside the quotes ("name=\"=?UTF-8?B?w6l0w6kuY3N2?=\""). Not what RFC 2047 5
// allows, but what readers without RFC 2231 understand.
std::string EncodedWordParameter(std::string_view attribute, std::string_view value,
                                 std::string_view charset);

}  // namespace korvalo
