// IDNA2008 through libidn2, loaded on first use (coders/Idn2Library).
#include "coders/InternationalAddress.h"

#include <cctype>
#include <cstdlib>
#include <memory>

#include "coders/Idn2Library.h"
#include "coders/TextCharset.h"
#include "runtime/IdException.h"

namespace korvalo {

namespace {

// Frees a string that libidn2 allocated with the library's own free function. The pointer is
// carried in the deleter because the function is known only after the library is loaded at run
// time.
struct FreeIdn2 {
    void (*free)(void*);
    void operator()(char* text) const noexcept { free(text); }
};

}  // namespace

std::string DomainToAscii(std::string_view domain) {
    if (IsAscii(domain)) return std::string(domain);
    const std::string text(domain);
    // The conversion below takes a C string, so an embedded NUL would silently cut the domain
    // short.
    if (!IsValidUtf8(text) || text.find('\0') != std::string::npos) {
        throw EIdException("Address domain \"" + text + "\" is not UTF-8 text.");
    }
    const Idn2Functions& idn2 = Idn2();
    char* out = nullptr;
    // RFC 5891 5: the domain is taken as NFC text; nontransitional processing (UTS #46) keeps
    // the IDNA2008 meaning of deviation characters such as "ß".
    const int rc = idn2.to_ascii_8z(text.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // Ownership is taken before the result code is tested, so the throwing path releases the
    // buffer too.
    std::unique_ptr<char, FreeIdn2> result(out, FreeIdn2{idn2.free});
    if (rc != IDN2_OK || result == nullptr) {
        throw EIdException("Address domain \"" + text + "\" has no IDNA2008 ASCII form (" +
                           idn2.strerror(rc) + ").");
    }
    return std::string(result.get());
}

std::string AddressToAscii(std::string_view address) {
    if (IsAscii(address)) return std::string(address);
    if (!IsValidUtf8(address)) {
        throw EIdException("Address \"" + std::string(address) +
                           "\" is not UTF-8 text; non-ASCII addresses must be UTF-8.");
    }
    // The last at sign separates the domain, since a quoted local part may hold one itself:
    // "a@b"@bücher.example becomes "a@b"@xn--bcher-kva.example.
    const size_t at = address.rfind('@');
    // With no domain to convert, valid UTF-8 text comes back as it is, non-ASCII bytes included.
    if (at == std::string_view::npos) return std::string(address);
    std::string result(address.substr(0, at + 1));
    result += DomainToAscii(address.substr(at + 1));
    return result;
}

bool IsValidAsciiLabel(std::string_view label) {
    if (label.size() < 4 || (label.substr(0, 4) != "xn--" && label.substr(0, 4) != "XN--" &&
                             label.substr(0, 4) != "Xn--" && label.substr(0, 4) != "xN--")) {
        return true;
    }
    const std::string text(label);
    // A library that cannot be loaded raises EIdException here instead of yielding false.
    const Idn2Functions& idn2 = Idn2();
    char* out = nullptr;
    const int rc = idn2.to_unicode_8z8z(text.c_str(), &out, 0);
    std::unique_ptr<char, FreeIdn2> result(out, FreeIdn2{idn2.free});
    if (rc != IDN2_OK || result == nullptr || *result == '\0') return false;
    // The U-label must encode back to this very label (RFC 5891 5.4).
    char* back = nullptr;
    const int rc2 = idn2.to_ascii_8z(result.get(), &back, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, FreeIdn2> again(back, FreeIdn2{idn2.free});
    if (rc2 != IDN2_OK || again == nullptr) return false;
    // Prefix and letters may come in upper case while libidn2 produces lower case, so
    // XN--BCHER-KVA is compared as xn--bcher-kva.
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == again.get();
}

bool HasNonAsciiLocalPart(std::string_view address) noexcept {
    const size_t at = address.rfind('@');
    return !IsAscii(at == std::string_view::npos ? address : address.substr(0, at));
}

}  // namespace korvalo
