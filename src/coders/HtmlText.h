// The text/plain alternative of an HTML body (RFC 2046 5.1.4): what a reader without HTML sees.
// Only the shape of the text is kept; nothing here renders or checks HTML.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalo {

// The column the text is wrapped at: RFC 5322 2.1.1 recommends lines of at most 78 characters;
// 76 leaves room for a quoted-printable soft break.
inline constexpr size_t kPlainTextWidth = 76;

// `html` (UTF-8) as plain text, lines separated by LF: tags dropped; the content of head,
// script, style, title and template dropped; comments, declarations and processing
// instructions dropped; white space collapsed outside pre; block elements (p, div, headings,
// lists, tables, blockquote, pre, hr, ...) as line breaks, paragraphs and headings with an empty
// line around them; br as a line break; li as "- " (or "N. " inside ol); table cells of a row
// joined by " | "; <a href="URL">text</a> as "text (URL)" unless the text already is the URL
// (or the address of a mailto: URL) or the URL points into the page; img as its alt text;
// character references (named, decimal, hexadecimal) decoded to UTF-8; lines wrapped at `width`
// characters (UTF-8 sequences count as one) at a blank, a word longer than that standing alone.
// No empty line at the start or end, no two empty lines in a row, no blank at a line's end.
std::string HtmlToPlainText(std::string_view html, size_t width = kPlainTextWidth);

// The character references of `text` decoded to UTF-8 (HTML 5 13.2.5.72): the named ones of
// Latin-1, the common typographic ones ("&mdash;", "&euro;", "&hellip;" ...), "&#NNN;" and
// "&#xHHHH;" (a code point of 0, a surrogate or above U+10FFFF gives U+FFFD). A "&" that starts
// no known reference stays as it is.
std::string DecodeHtmlEntities(std::string_view text);

// `text` wrapped at `width` characters per line (UTF-8 sequences count as one): each line longer
// than that is broken at its last blank within the width (the blank dropped), a word longer than
// the width stands on a line of its own. Lines are separated by LF on input and output.
std::string WrapPlainText(std::string_view text, size_t width = kPlainTextWidth);

}  // namespace korvalo
