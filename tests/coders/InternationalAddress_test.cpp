// International domains in their IDNA2008 ASCII form, and the addresses that cannot be sent.
#include "coders/InternationalAddress.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/IdException.h"
#include "support/ExpectThrow.h"

namespace korvalo {
namespace {

TEST(InternationalAddress, DomainsBecomeALabels) {
    const std::pair<std::string, std::string> cases[] = {
        {"user@bücher.example", "user@xn--bcher-kva.example"},
        // Nontransitional: "ß" is encoded, not mapped to "ss" (IDNA2008, UTS #46).
        {"a@straße.de", "a@xn--strae-oqa.de"},
        // NFC input: "u" with a combining diaeresis is the same domain as "ü".
        {"user@bu\xcc\x88"
         "cher.example",
         "user@xn--bcher-kva.example"},
        {"x@例え.テスト", "x@xn--r8jz45g.xn--zckzah"},
        {"ivan@пример.рф", "ivan@xn--e1afmkfd.xn--p1ai"},
        // The local part stays as it is; only the domain has an ASCII form.
        {"jörg@bücher.example", "jörg@xn--bcher-kva.example"},
        // ASCII addresses, and the last "@" marks the domain.
        {"plain@example.org", "plain@example.org"},
        {"\"a@b\"@bücher.example", "\"a@b\"@xn--bcher-kva.example"},
        {"", ""},
    };
    for (const auto& [address, ascii] : cases) {
        EXPECT_EQ(AddressToAscii(address), ascii) << address;
    }
    EXPECT_EQ(DomainToAscii("BÜCHER.example"), "xn--bcher-kva.example");
}

TEST(InternationalAddress, RefusesWhatHasNoAsciiForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"user@b\xfc"
         "cher.example",
         "is not UTF-8 text"},  // Latin-1 bytes
        {"j\xf6rg@example.org", "is not UTF-8 text"},
        {"a@\xe2\x98\x83.example", "has no IDNA2008 ASCII form"},  // U+2603 is not allowed
    };
    for (const auto& entry : cases) {
        // Named copies: clang 14 cannot capture structured bindings in a lambda.
        const std::string& address = entry.first;
        const std::string& text = entry.second;
        test::ExpectThrowAs<EIdException>(
            [&] { AddressToAscii(address); },
            [&](const EIdException& e) {
                EXPECT_NE(e.Message().find(text), std::string::npos) << e.Message();
                EXPECT_NE(e.Message().find(address.substr(address.find('@') + 1)),
                          std::string::npos)
                    << "the error names the address: " << e.Message();
            });
    }
}

TEST(InternationalAddress, NonAsciiLocalPartsNeedSmtpUtf8) {
    EXPECT_TRUE(HasNonAsciiLocalPart("jörg@example.org"));
    EXPECT_TRUE(HasNonAsciiLocalPart("用户@xn--bcher-kva.example"));
    EXPECT_TRUE(HasNonAsciiLocalPart("jörg"));
    EXPECT_FALSE(HasNonAsciiLocalPart("user@bücher.example"));
    EXPECT_FALSE(HasNonAsciiLocalPart("user@example.org"));
    EXPECT_FALSE(HasNonAsciiLocalPart(""));
}

}  // namespace
}  // namespace korvalo
