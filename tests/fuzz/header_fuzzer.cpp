// Feeds arbitrary values to the header encoder and checks what it promises: no CR or LF outside
// the fold between two encoded words, no encoded word longer than 75 characters, and the
// encoded words decode back to the value. Inputs whose first byte has bits 4 and 5 set go
// through the mail job's compose path instead (four texts cut at NUL bytes): the header block
// is 7-bit, no line is over 998 octets, and no text forges a field of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "coders/IdCoderHeader.h"
#include "coders/InternationalAddress.h"
#include "entry/MailJob.h"
#include "runtime/Exception.h"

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

// The fields the compose path writes; any other name at a line start is forged.
bool IsComposedField(std::string_view name) {
    for (std::string_view known :
         {"From", "Subject", "To", "Content-Type", "MIME-Version", "Content-Transfer-Encoding",
          "Date", "Message-ID", "X-Priority", "X-Library"}) {
        if (name == known) return true;
    }
    return false;
}

void CheckComposedHeaders(std::string_view input) {
    MailRequest arguments;
    std::string* texts[] = {&arguments.Sender, &arguments.To, &arguments.Subject, &arguments.Text};
    size_t field = 0;
    for (char c : input) {
        if (c == '\0' && field < 3) {
            ++field;
        } else {
            *texts[field] += c;
        }
    }
    TIdMessage message;
    try {
        ComposeMessage(message, TConfiguration{}, arguments);
    } catch (const Exception&) {
        return;  // an address that cannot be parsed or has no ASCII form: -2, nothing sent
    }
    // RFC 5321 4.5.3.1: addresses are short; a longer one cannot be made to fit a line.
    // An address with a non-ASCII local part is sent only with SMTPUTF8 (RFC 6531), where the
    // header may be UTF-8; without it the session refuses before MAIL FROM.
    bool short_addresses = message.From().Address().size() <= 254;
    bool needs_smtp_utf8 = HasNonAsciiLocalPart(message.From().Address());
    for (int32_t i = 0; i < message.Recipients().Count(); ++i) {
        const std::string& address = message.Recipients().Items(i)->Address();
        short_addresses = short_addresses && address.size() <= 254;
        needs_smtp_utf8 = needs_smtp_utf8 || HasNonAsciiLocalPart(address);
    }
    // The lines written straight from the fields are the lines of the list (one date for both).
    message.SetDate(46015.4375);
    std::vector<std::string> direct;
    message.ForEachHeaderLine([&direct](std::string_view line) { direct.emplace_back(line); });
    const auto headers = message.BuildHeaders();
    if (direct != std::vector<std::string>(headers->begin(), headers->end())) {
        Fail("header lines written from the fields differ from the list's");
    }
    for (int32_t i = 0; i < headers->Count(); ++i) {
        const std::string& line = (*headers)[i];
        if (line.empty()) Fail("empty header line");
        for (char c : line) {
            if (!needs_smtp_utf8 && static_cast<unsigned char>(c) >= 128) {
                Fail("8-bit header line");
            }
            if (c == '\r' || c == '\n') Fail("line break inside a header line");
        }
        if (short_addresses && line.size() > 998) Fail("header line over 998 octets");
        if (line[0] == ' ' || line[0] == '\t') {
            if (i == 0) Fail("continuation without a field");
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos || !IsComposedField(line.substr(0, colon))) {
            Fail("forged header field");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    if ((data[0] & 0x30) == 0x30) {
        CheckComposedHeaders(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
        return 0;
    }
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
