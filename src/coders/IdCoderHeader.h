// Header encoding: RFC 2047 encoded words for header values that hold control or 8-bit bytes,
// and the header form of addresses and address lists.
#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>

#include "coders/IdEMailAddress.h"

namespace korvalo {

// How header values travel. bit7 and bit8 encode alike; iso2022jp would convert the value to
// ISO-2022-JP first, which this system never asks for, so it encodes like bit8.
enum TTransfer { bit7, bit8, iso2022jp };

// A set of byte values.
using TByteSet = std::bitset<256>;

// The set of the bytes of `bytes`.
TByteSet ByteSet(std::string_view bytes);

// The RFC 822 specials: the bytes that cannot stand in an atom of a display name.
const TByteSet& AddressSpecials();

// The defaults every message is encoded with: bit8, Q encoding, "ISO-8859-1".
void DefaultHeaderEncoding(TTransfer& transfer, char& encoding, std::string& charset);

// The value with every word that holds a control byte, an 8-bit byte or a byte of `specials`
// written as RFC 2047 encoded words of at most 75 characters ("=?charset?Q?...?=" for the
// letter Q in either case, "=?charset?B?...?=" for any other letter; consecutive encoded words
// are joined by CR LF TAB). A word too long to be folded into a header line of 998 octets
// (RFC 5322 2.1.1) is encoded too, so that it folds. With a UTF-8 `charset` no character is
// split between two encoded words (RFC 2047 5). Other words stay as they are. The letter '8'
// returns the value unchanged, except that a line break in it is made a fold (RFC 5322 2.2.3),
// so that no caller text can end the header field. With Q or B no CR or LF of the value ever
// comes out raw: they belong to the word they stand in, which is then encoded.
// `keep_utf8` with a UTF-8 `charset` leaves 8-bit bytes as they are (RFC 6532 3.2, for a
// message sent with SMTPUTF8); control bytes and over-long words are still encoded.
// `lead` is the length of the field name and separator in front of the value ("Subject: " is
// 9); when given, an encoded word on the first line is kept short enough to stand behind it
// within 78 characters, so the line does not fold right after the name.
std::string EncodeHeaderValue(std::string_view value, const TByteSet& specials, char encoding,
                              TTransfer transfer, std::string_view charset, bool keep_utf8 = false,
                              size_t lead = 0);

// One address in header form: the bare address without a name; else the display name (encoded
// words when it holds a control or 8-bit byte or is too long for one header line, otherwise in
// double quotes), a space and the address in angle brackets. `keep_utf8` as for
// EncodeHeaderValue: a UTF-8 name then stands in double quotes as it is.
std::string EncodeMailbox(const TIdEMailAddressItem& item, char encoding, TTransfer transfer,
                          std::string_view charset, bool keep_utf8 = false);

// The header forms of the items in index order, joined with ", "; empty for an empty list.
std::string EncodeMailboxList(const TIdEMailAddressList& list, char encoding, TTransfer transfer,
                              std::string_view charset, bool keep_utf8 = false);

}  // namespace korvalo
