// Header encoding: RFC 2047 encoded words and the header form of addresses.
#include "coders/IdCoderHeader.h"

#include "coders/TextCharset.h"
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
// RFC 5322 2.1.1: a header line holds at most 998 octets. Folding happens at blanks, so a word
// (a run without blanks) longer than this cannot be folded into such a line even behind the
// longest field name this encoder serves ("Disposition-Notification-To: ", 29 octets) with a
// separator after it; such a word is written as encoded words, which fold.
constexpr size_t kMaxUnfoldableWord = 998 - 29 - 1;

// Blanks between the words of a value. CR and LF are deliberately not among them: a line break
// of a caller's value is a control byte of the word it stands in, so that word is encoded and
// the break can never end the header field or start a new one.
bool IsWordBlank(char c) noexcept { return c == ' ' || c == '\t'; }

bool IsLineBreak(char c) noexcept { return c == '\r' || c == '\n'; }

unsigned char Byte(char c) noexcept { return static_cast<unsigned char>(c); }

// Control bytes and 8-bit bytes may not appear raw in a header (RFC 5322 2.2, RFC 2047 1).
// Only the control bytes: RFC 6532 3.2 lets UTF-8 text stand in header fields as it is.
TByteSet ControlBytes() {
    TByteSet set;
    for (int b = 0; b < 32; ++b) set.set(static_cast<size_t>(b));
    set.set(127);
    return set;
}

TByteSet AlwaysEncoded() {
    TByteSet set;
    for (int b = 0; b < 32; ++b) set.set(static_cast<size_t>(b));
    for (int b = 127; b < 256; ++b) set.set(static_cast<size_t>(b));
    return set;
}

// Writes a byte range of the value as encoded words. With `utf8` no character is split across
// two encoded words (RFC 2047 5 (3)): each word holds whole UTF-8 sequences.
// `first_max` bounds the first encoded word, which may have to fit behind text on its line.
void AppendEncodedRun(std::string& out, std::string_view run, char encoding,
                      std::string_view prefix, const TByteSet& q_escaped, bool utf8,
                      size_t first_max) {
    const size_t restart = prefix.size() + kSuffix.size();
    size_t length = restart;
    size_t word_max = first_max;
    out += prefix;
    auto make_room = [&](size_t piece) {
        if (length + piece > word_max) {
            out += kSuffix;
            out += kEncodedWordFold;
            out += prefix;
            length = restart;
            word_max = kMaxEncodedWord;
        }
    };
    auto char_length = [&](size_t pos) -> size_t {
        return utf8 ? Utf8SequenceLength(run, pos) : 1;
    };
    // Where an encoded word has to end, it ends between words where it can: a word (a blank and
    // the bytes up to the next blank) that does not fit in the rest of the current encoded word
    // but fits in an empty one starts the next one. RFC 2047 allows any split; readers that
    // join encoded words by their text then never show a blank inside a word.
    auto word_end = [&](size_t pos) {
        size_t end = pos;
        while (end < run.size() && IsWordBlank(run[end])) ++end;
        while (end < run.size() && !IsWordBlank(run[end])) ++end;
        return end;
    };
    auto word_starts = [&](size_t pos) {
        return pos > 0 && IsWordBlank(run[pos]) && !IsWordBlank(run[pos - 1]);
    };

    if (encoding == 'Q' || encoding == 'q') {
        // RFC 2047 4.2: "_" stands for a space; "=", "?", "_" and the bytes that forced the
        // encoding are written as "=" and two upper-case hexadecimal digits.
        auto q_size = [&](size_t from, size_t to) {
            size_t n = 0;
            for (size_t k = from; k < to; ++k) n += q_escaped.test(Byte(run[k])) ? 3 : 1;
            return n;
        };
        std::string piece;
        for (size_t i = 0; i < run.size();) {
            if (word_starts(i) && length > restart) {
                const size_t word = q_size(i, word_end(i));
                if (length + word > word_max && restart + word <= kMaxEncodedWord)
                    make_room(word_max);  // closes the current word
            }
            const size_t n = char_length(i);
            piece.clear();
            for (size_t k = i; k < i + n; ++k) {
                const char c = run[k];
                if (q_escaped.test(Byte(c))) {
                    piece += '=';
                    piece += kHexDigits[Byte(c) >> 4];
                    piece += kHexDigits[Byte(c) & 15];
                } else {
                    piece += c == ' ' ? '_' : c;
                }
            }
            make_room(piece.size());
            out += piece;
            length += piece.size();
            i += n;
        }
    } else {
        // RFC 2047 4.1: base64; a word always ends on a whole 3-byte group, and with `utf8` on
        // a whole character, so each word carries the bytes of whole characters.
        auto max_bytes = [&] { return (word_max - restart) / 4 * 3; };
        auto encode_groups = [&](std::string_view bytes) {
            for (size_t i = 0; i < bytes.size(); i += 3) {
                make_room(4);
                const size_t n = std::min<size_t>(3, bytes.size() - i);
                const unsigned b1 = Byte(bytes[i]);
                const unsigned b2 = n > 1 ? Byte(bytes[i + 1]) : 0;
                const unsigned b3 = n > 2 ? Byte(bytes[i + 2]) : 0;
                out += kBase64Alphabet[b1 >> 2];
                out += kBase64Alphabet[((b1 << 4) | (b2 >> 4)) & 63];
                out += n > 1 ? kBase64Alphabet[((b2 << 2) | (b3 >> 6)) & 63] : '=';
                out += n > 2 ? kBase64Alphabet[b3 & 63] : '=';
                length += 4;
            }
        };
        const size_t full_bytes = (kMaxEncodedWord - restart) / 4 * 3;
        size_t start = 0;
        size_t end = 0;
        while (end < run.size()) {
            const size_t n = char_length(end);
            bool split = end + n - start > max_bytes();
            if (!split && word_starts(end) && end > start) {
                const size_t word = word_end(end) - end;
                split = end + word - start > max_bytes() && word <= full_bytes;
            }
            if (split && end > start) {
                encode_groups(run.substr(start, end - start));
                length = word_max;  // the next group opens a new word
                start = end;
            }
            end += n;
        }
        encode_groups(run.substr(start));
    }
    out += kSuffix;
}

// The longest first encoded word of a run that starts on the value's first line, behind `lead`
// characters of field name and the output so far: short enough for the header list to fold
// the line within 78 characters (RFC 5322 2.1.1) after the word, not before it, since a fold
// right behind the field name reads as a leading blank in an unstructured field. The wrap
// counts the CR LF of the fold after the word, so the line keeps 3 characters free. Never
// shorter than room for one character of four escaped bytes, never longer than 75.
size_t FirstWordMax(size_t lead, std::string_view out, size_t restart) {
    constexpr size_t kLineLimit = 78 - 3;
    constexpr size_t kLongestPiece = 12;
    if (lead == 0 || out.find('\n') != std::string_view::npos) return kMaxEncodedWord;
    const size_t used = lead + out.size();
    if (used + restart + kLongestPiece > kLineLimit) return kMaxEncodedWord;
    return std::min(kMaxEncodedWord, kLineLimit - used);
}

// A value that is not encoded keeps its bytes, but each run of line-break bytes becomes one fold
// (CR LF followed by a blank: the blank that follows, else a space); a run at the very end goes.
// So the value stays within its header field (RFC 5322 2.2.3).
std::string FoldLineBreaks(std::string_view value) {
    if (FindLineBreak(value) == std::string_view::npos) return std::string(value);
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
                              TTransfer /*transfer*/, std::string_view charset, bool keep_utf8,
                              size_t lead) {
    if (encoding == '8') return FoldLineBreaks(value);

    static const TByteSet always = AlwaysEncoded();
    static const TByteSet controls = ControlBytes();
    const bool utf8 = IsUtf8CharsetName(charset);
    const TByteSet trigger = (keep_utf8 && utf8 ? controls : always) | specials;
    // An encoded word itself is ASCII (RFC 2047 5): its 8-bit bytes are always escaped.
    const TByteSet q_escaped = always | trigger | ByteSet("=?_");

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
    size_t first_max = kMaxEncodedWord;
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
        if (i - word_start > kMaxUnfoldableWord) needs_encoding = true;
        if (needs_encoding) {
            if (!run_open) {
                out += value.substr(blank_start, word_start - blank_start);
                run_open = true;
                run_start = word_start;
                first_max = FirstWordMax(lead, out, prefix.size() + kSuffix.size());
            }
        } else {
            if (run_open) {
                AppendEncodedRun(out, value.substr(run_start, blank_start - run_start), encoding,
                                 prefix, q_escaped, utf8, first_max);
                run_open = false;
            }
            out += value.substr(blank_start, i - blank_start);
        }
    }
    if (run_open) {
        AppendEncodedRun(out, value.substr(run_start), encoding, prefix, q_escaped, utf8,
                         first_max);
    }
    return out;
}

std::string EncodeMailbox(const TIdEMailAddressItem& item, char encoding, TTransfer transfer,
                          std::string_view charset, bool keep_utf8) {
    const std::string& name = item.Name();
    if (name.empty()) return item.Address();

    std::string name_part;
    const bool raw_8bit = keep_utf8 && IsUtf8CharsetName(charset);
    bool needs_encoding = false;
    for (char c : name) {
        if (Byte(c) < 32 || Byte(c) == 127 || (Byte(c) > 127 && !raw_8bit)) needs_encoding = true;
    }
    if (!needs_encoding) {
        // A plain display name is always a quoted-string (RFC 5322 3.2.4).
        name_part += '"';
        for (char c : name) {
            if (c == '\\' || c == '"') name_part += '\\';
            name_part += c;
        }
        name_part += '"';
        // A quoted-string is never folded inside, so a name too long for one header line goes
        // out as encoded words and atoms, which fold at their blanks.
        needs_encoding = name_part.size() > kMaxUnfoldableWord;
    }
    if (needs_encoding) {
        name_part =
            EncodeHeaderValue(name, AddressSpecials(), encoding, transfer, charset, keep_utf8);
        // A display name is a phrase, and some readers keep the blank between two encoded
        // words of a phrase as well as an encoded one (Python's email shows two). Where Q needs
        // more than one encoded word and base64 fits the name in one, the name goes as one.
        if ((encoding == 'Q' || encoding == 'q') &&
            name_part.find(kEncodedWordFold) != std::string::npos) {
            std::string one =
                EncodeHeaderValue(name, AddressSpecials(), 'B', transfer, charset, keep_utf8);
            if (one.find(kEncodedWordFold) == std::string::npos) name_part = std::move(one);
        }
    }
    // "name <address>", appended in place.
    name_part.reserve(name_part.size() + item.Address().size() + 3);
    name_part += " <";
    name_part += item.Address();
    name_part += '>';
    return name_part;
}

std::string EncodeMailboxList(const TIdEMailAddressList& list, char encoding, TTransfer transfer,
                              std::string_view charset, bool keep_utf8) {
    std::string out;
    for (int32_t i = 0; i < list.Count(); ++i) {
        if (i > 0) out += ", ";
        out += EncodeMailbox(*list.Items(i), encoding, transfer, charset, keep_utf8);
    }
    return out;
}

}  // namespace korvalo
