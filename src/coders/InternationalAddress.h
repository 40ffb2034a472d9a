// International addresses: the ASCII form of a domain (IDNA2008 A-labels, RFC 5890/5891) and
// the check that an address's non-ASCII bytes are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace korvalo {

// The domain with every label that holds non-ASCII text replaced by its A-label
// ("bücher.example" -> "xn--bcher-kva.example"), after normalisation to NFC and with the
// nontransitional processing of UTS #46 (so "ß" stays "ß" and is encoded). An ASCII domain
// comes back unchanged. Raises EIdException for a domain that is not UTF-8 or that IDNA2008
// does not allow.
std::string DomainToAscii(std::string_view domain);

// The address (local@domain) with its domain in ASCII form; the local part stays as it is. An
// ASCII address comes back unchanged, an address without "@" too unless it is not ASCII.
// Raises EIdException when the non-ASCII bytes of the address are not UTF-8, or when the
// domain cannot be converted.
std::string AddressToAscii(std::string_view address);

// True when `label` (ASCII, one label of a domain) is an A-label ("xn--" and the rest) that
// decodes to a U-label IDNA2008 allows, or is no A-label at all.
bool IsValidAsciiLabel(std::string_view label);

// True when the local part (or, without "@", the whole address) holds a non-ASCII byte: such
// an address can be sent only with SMTPUTF8 (RFC 6531).
bool HasNonAsciiLocalPart(std::string_view address) noexcept;

}  // namespace korvalo
