// MIME parameter values.
#include "coders/ParameterText.h"

#include "coders/IdCoderHeader.h"

namespace korvalo {

namespace {

// RFC 5322 2.1.1: the recommended line length, which a section line after its tab keeps to.
constexpr size_t kLineLimit = 78;
// The tab in front of a section and the ";" after it.
constexpr size_t kSectionFrame = 2;

bool IsPrintableAscii(std::string_view text) noexcept {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte >= 127) return false;
    }
    return true;
}

std::string QuotedString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// RFC 2231 7 attribute-char: a token character other than "*", "'" and "%".
bool IsAttributeChar(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte >= 127) return false;
    return std::string_view("*'%()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

}  // namespace

std::vector<std::string> ExtendedParameter(std::string_view attribute, std::string_view value,
                                           std::string_view charset) {
    const std::string attr(attribute);
    if (IsPrintableAscii(value)) {
        std::string plain = attr + "=" + QuotedString(value);
        if (plain.size() + kSectionFrame <= kLineLimit) return {plain};
    }
    std::vector<std::string> pieces;  // one per octet, already percent-encoded
    pieces.reserve(value.size());
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : value) {
        if (IsAttributeChar(c)) {
            pieces.emplace_back(1, c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            pieces.push_back({'%', kHex[byte >> 4], kHex[byte & 15]});
        }
    }
    const std::string prefix = std::string(charset) + "''";
    size_t total = prefix.size();
    for (const std::string& piece : pieces) total += piece.size();
    if (attr.size() + 2 + total + kSectionFrame <= kLineLimit) {
        std::string single = attr + "*=" + prefix;
        for (const std::string& piece : pieces) single += piece;
        return {single};
    }
    std::vector<std::string> sections;
    size_t next = 0;
    for (int number = 0; next < pieces.size() || number == 0; ++number) {
        std::string section = attr + "*" + std::to_string(number) + "*=";
        if (number == 0) section += prefix;
        // At least one octet per section, so a long attribute name cannot stall the loop.
        bool first = true;
        while (next < pieces.size() &&
               (first || section.size() + pieces[next].size() + kSectionFrame <= kLineLimit)) {
            section += pieces[next++];
            first = false;
        }
        sections.push_back(std::move(section));
    }
    return sections;
}

std::string EncodedWordParameter(std::string_view attribute, std::string_view value,
                                 std::string_view charset) {
    if (IsPrintableAscii(value)) return std::string(attribute) + "=" + QuotedString(value);
    // Every byte of the value is encoded: a double quote or backslash inside an encoded word
    // could otherwise end the quoted string.
    TByteSet all;
    all.set();
    return std::string(attribute) + "=\"" + EncodeHeaderValue(value, all, 'B', bit8, charset) +
           "\"";
}

}  // namespace korvalo
