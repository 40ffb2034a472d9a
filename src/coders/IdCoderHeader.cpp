// Header encoding: RFC 2047 encoded words and the header form of addresses.
#include "coders/IdCoderHeader.h"

#include "runtime/Text.h"

namespace korvalo {

namespace {

// RFC 2047 2: an encoded word, "=?" charset "?" encoding "?" encoded-text "?=", is at most 75
// characters long.
constexpr size_t kMaxEncodedWord = 75;
// Consecutive encoded words are separated by a fold (RFC 2047 2, RFC 5322 2.2.3).
constexpr std::string_view kEncodedWordFold("\r\n\t");
constexpr std::string_view kSuffix("?=");
constexpr std::string_view kBase64Alphabet(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Blanks between the words of a value. CR and LF are deliberately not among them: a line break
// of a caller's value is a control byte of the word it stands in, so that word is encoded and
// the break can never end the header field or start a new one.
bool IsWordBlank(char c) noexcept { return c == ' ' || c == '\t'; }

bool IsLineBreak(char c) noexcept { return c == '\r' || c == '\n'; }

unsigned char Byte(char c) noexcept { return static_cast<unsigned char>(c); }

// Control bytes and 8-bit bytes may not appear raw in a header (RFC 5322 2.2, RFC 2047 1).
TByteSet AlwaysEncoded() {
    TByteSet set;
    for (int b = 0; b < 32; ++b) set.set(static_cast<size_t>(b));
    for (int b = 127; b < 256; ++b) set.set(static_cast<size_t>(b));
    return set;
}

// Writes a byte range of the value as encoded words.
void AppendEncodedRun(std::string& out, std::string_view run, char encoding,
                      std::string_view prefix, const TByteSet& q_escaped) {
    const size_t restart = prefix.size() + kSuffix.size();
    size_t length = restart;
    out += prefix;
    auto make_room = [&](size_t piece) {
        if (length + piece > kMaxEncodedWord) {
            out += kSuffix;
            out += kEncodedWordFold;
            out += prefix;
            length = restart;
        }
    };

    if (encoding == 'Q' || encoding == 'q') {
        // RFC 2047 4.2: "_" stands for a space; "=", "?", "_" and the bytes that forced the
        // encoding are written as "=" and two upper-case hexadecimal digits.
        for (char c : run) {
            char piece[3];
            size_t piece_length = 1;
            if (q_escaped.test(Byte(c))) {
                piece[0] = '=';
                piece[1] = kHexDigits[Byte(c) >> 4];
                piece[2] = kHexDigits[Byte(c) & 15];
                piece_length = 3;
            } else {
                piece[0] = c == ' ' ? '_' : c;
            }
            make_room(piece_length);
            out.append(piece, piece_length);
            length += piece_length;
        }
    } else {
        // RFC 2047 4.1: base64; a word always ends on a whole 3-byte group.
        for (size_t i = 0; i < run.size(); i += 3) {
            make_room(4);
            const size_t n = std::min<size_t>(3, run.size() - i);
            const unsigned b1 = Byte(run[i]);
            const unsigned b2 = n > 1 ? Byte(run[i + 1]) : 0;
            const unsigned b3 = n > 2 ? Byte(run[i + 2]) : 0;
            out += kBase64Alphabet[b1 >> 2];
            out += kBase64Alphabet[((b1 << 4) | (b2 >> 4)) & 63];
            out += n > 1 ? kBase64Alphabet[((b2 << 2) | (b3 >> 6)) & 63] : '=';
            out += n > 2 ? kBase64Alphabet[b3 & 63] : '=';
            length += 4;
        }
    }
    out += kSuffix;
}

// A value that is not encoded keeps its bytes, but each run of line-break bytes becomes one fold
// (CR LF followed by a blank: the blank that follows, else a space); a run at the very end goes.
// So the value stays within its header field (RFC 5322 2.2.3).
std::string FoldLineBreaks(std::string_view value) {
    if (value.find_first_of("\r\n") == std::string_view::npos) return std::string(value);
    std::string out;
    out.reserve(value.size() + 8);
    size_t i = 0;
    while (i < value.size()) {
        if (!IsLineBreak(value[i])) {
            out += value[i++];
            continue;
        }
        while (i < value.size() && IsLineBreak(value[i])) ++i;
        if (i == value.size()) break;
        out += "\r\n";
        if (!IsWordBlank(value[i])) out += ' ';
    }
    return out;
}

}  // namespace

TByteSet ByteSet(std::string_view bytes) {
    TByteSet set;
    for (char c : bytes) set.set(Byte(c));
    return set;
}

const TByteSet& AddressSpecials() {
    static const TByteSet specials = ByteSet("\"(),.:;<>@[\\]");
    return specials;
}

void DefaultHeaderEncoding(TTransfer& transfer, char& encoding, std::string& charset) {
    transfer = bit8;
    encoding = 'Q';
    charset = "ISO-8859-1";
}

std::string EncodeHeaderValue(std::string_view value, const TByteSet& specials, char encoding,
                              TTransfer /*transfer*/, std::string_view charset) {
    if (encoding == '8') return FoldLineBreaks(value);

    static const TByteSet always = AlwaysEncoded();
    const TByteSet trigger = always | specials;
    const TByteSet q_escaped = trigger | ByteSet("=?_");

    std::string prefix = "=?";
    prefix += charset;
    prefix += '?';
    prefix += encoding;
    prefix += '?';

    // The value is a sequence of words: blanks, then non-blank bytes. Adjacent words that need
    // encoding share one run, blanks between them included (RFC 2047 5 (1)).
    std::string out;
    out.reserve(value.size() + 16);
    bool run_open = false;
    size_t run_start = 0;
    size_t i = 0;
    const size_t n = value.size();
    while (i < n) {
        const size_t blank_start = i;
        while (i < n && IsWordBlank(value[i])) ++i;
        const size_t word_start = i;
        bool needs_encoding = false;
        while (i < n && !IsWordBlank(value[i])) {
            if (trigger.test(Byte(value[i]))) needs_encoding = true;
            ++i;
        }
        if (needs_encoding) {
            if (!run_open) {
                out += value.substr(blank_start, word_start - blank_start);
                run_open = true;
                run_start = word_start;
            }
        } else {
            if (run_open) {
                AppendEncodedRun(out, value.substr(run_start, blank_start - run_start), encoding,
                                 prefix, q_escaped);
                run_open = false;
            }
            out += value.substr(blank_start, i - blank_start);
        }
    }
    if (run_open) {
        AppendEncodedRun(out, value.substr(run_start), encoding, prefix, q_escaped);
    }
    return out;
}

std::string EncodeMailbox(const TIdEMailAddressItem& item, char encoding, TTransfer transfer,
                          std::string_view charset) {
    const std::string& name = item.Name();
    if (name.empty()) return Format("%s", {item.Address()});

    std::string name_part;
    bool needs_encoding = false;
    for (char c : name) {
        if (Byte(c) < 32 || Byte(c) >= 127) needs_encoding = true;
    }
    if (needs_encoding) {
        name_part = EncodeHeaderValue(name, AddressSpecials(), encoding, transfer, charset);
    } else {
        // A plain display name is always a quoted-string (RFC 5322 3.2.4).
        name_part += '"';
        for (char c : name) {
            if (c == '\\' || c == '"') name_part += '\\';
            name_part += c;
        }
        name_part += '"';
    }
    return Format("%s <%s>", {name_part, item.Address()});
}

std::string EncodeMailboxList(const TIdEMailAddressList& list, char encoding, TTransfer transfer,
                              std::string_view charset) {
    std::string out;
    for (int32_t i = 0; i < list.Count(); ++i) {
        if (i > 0) out += ", ";
        out += EncodeMailbox(*list.Items(i), encoding, transfer, charset);
    }
    return out;
}

}  // namespace korvalo
