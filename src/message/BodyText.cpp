// The one-pass body text writer and checks.
#include "message/BodyText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvalo {

namespace {

// Room the writers keep free at the end of their buffer: one step writes at most this much.
constexpr size_t kSlack = 64;

// RFC 2045 6.7 (5): encoded lines are at most 76 characters; a line is cut once it passes 71,
// and the longest piece is 3 characters, so a cut line with its "=" is at most 75.
constexpr size_t kMaxQuotedBeforeSoftBreak = 71;
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsBreak(char c) noexcept { return c == '\r' || c == '\n'; }

#if defined(__SSE2__)
constexpr size_t kBlock = 16;

// Bit i set where block byte i is CR or LF.
unsigned BreakMask(__m128i block) noexcept {
    const __m128i cr = _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'));
    const __m128i lf = _mm_cmpeq_epi8(block, _mm_set1_epi8('\n'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(cr, lf)));
}

__m128i Load(const char* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
#endif

// The position of the first CR or LF at or after `from`, or the text's size.
size_t NextBreak(std::string_view text, size_t from) noexcept {
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = from;
#if defined(__SSE2__)
    for (; i + kBlock <= n; i += kBlock) {
        const unsigned mask = BreakMask(Load(p + i));
        if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    while (i < n && !IsBreak(p[i])) ++i;
    return i;
}

// The position after the line break at `at` (CR LF counts as one break).
size_t AfterBreak(std::string_view text, size_t at) noexcept {
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    return at + 1;
}

// The writers' output space: filled, handed to the sink when the room runs low, and at the end.
class Pieces {
  public:
    Pieces(size_t expected, const BodyTextSink& sink)
        : size_(std::clamp(expected + kSlack, 4 * kSlack, kBodyTextPieceSize)),
          buffer_(std::make_unique_for_overwrite<char[]>(size_)),
          out_(buffer_.get()),
          limit_(buffer_.get() + size_ - kSlack),
          sink_(sink) {}

    // Where the next bytes go; at least kSlack bytes of room.
    char* Out() {
        if (out_ > limit_) Flush();
        return out_;
    }
    void Advance(char* to) noexcept { out_ = to; }
    void Flush() {
        if (out_ != buffer_.get()) sink_(buffer_.get(), static_cast<size_t>(out_ - buffer_.get()));
        out_ = buffer_.get();
    }
    // Copies `count` bytes, through as many flushes as they need.
    void Append(const char* bytes, size_t count) {
        while (count > 0) {
            char* o = Out();
            const size_t take = std::min(count, static_cast<size_t>(limit_ + kSlack - o));
            std::memcpy(o, bytes, take);
            out_ = o + take;
            bytes += take;
            count -= take;
        }
    }

  private:
    size_t size_;
    std::unique_ptr<char[]> buffer_;
    char* out_;
    char* limit_;
    const BodyTextSink& sink_;
};

// How the quoted-printable encoder treats each byte.
enum : uint8_t { kLiteral, kEscaped, kBlank };

struct QuotedClasses {
    uint8_t of[256];
    constexpr QuotedClasses() : of() {
        for (int c = 0; c < 256; ++c) {
            of[c] = (c == '=' || c < 33 || c > 126) ? kEscaped : kLiteral;
        }
        of[static_cast<unsigned char>(' ')] = kBlank;
        of[static_cast<unsigned char>('\t')] = kBlank;
    }
};
constexpr QuotedClasses kQuoted;

}  // namespace

BodyTextFacts ScanBodyText(std::string_view text) noexcept {
    BodyTextFacts facts;
    const char* p = text.data();
    const size_t n = text.size();
    size_t line_start = 0;
    size_t i = 0;
    auto line_ends = [&](size_t at) {
        if (at - line_start > kMaxBodyLineLength) facts.LongLine = true;
        line_start = at + 1;
    };
#if defined(__SSE2__)
    unsigned high = 0;
    unsigned escapes = 0;
    for (; i + kBlock <= n; i += kBlock) {
        const __m128i block = Load(p + i);
        high |= static_cast<unsigned>(_mm_movemask_epi8(block));
        escapes |= static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\\')),
                                           _mm_cmpeq_epi8(block, _mm_set1_epi8('<')))));
        unsigned mask = BreakMask(block);
        while (mask != 0) {
            line_ends(i + static_cast<size_t>(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
        if (i + kBlock - line_start > kMaxBodyLineLength) facts.LongLine = true;
    }
    facts.EightBit = high != 0;
    facts.Escapes = escapes != 0;
#endif
    for (; i < n; ++i) {
        const char c = p[i];
        if (static_cast<unsigned char>(c) >= 0x80) facts.EightBit = true;
        if (c == '\\' || c == '<') facts.Escapes = true;
        if (IsBreak(c)) line_ends(i);
    }
    if (n - line_start > kMaxBodyLineLength) facts.LongLine = true;
    return facts;
}

size_t BodyTextLineBytes(std::string_view text) noexcept {
    size_t bytes = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t end = NextBreak(text, i);
        bytes += end - i + 2;
        if (end == text.size()) break;
        i = AfterBreak(text, end);
    }
    return bytes;
}

void WriteBodyText(std::string_view text, const BodyTextSink& sink) {
    if (text.empty()) return;
    Pieces pieces(text.size() + text.size() / 16, sink);
    const char* p = text.data();
    const char* const end = p + text.size();
    bool line_start = true;
    while (p < end) {
        char* o = pieces.Out();
        if (line_start) {
            if (*p == '.') *o++ = '.';
            line_start = false;
        }
#if defined(__SSE2__)
        // Each block is stored whole and the output moves on only up to its first break.
        if (end - p >= static_cast<std::ptrdiff_t>(kBlock)) {
            const __m128i block = Load(p);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
            const unsigned mask = BreakMask(block);
            if (mask == 0) {
                pieces.Advance(o + kBlock);
                p += kBlock;
                continue;
            }
            const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
            o += k;
            p += k;
        } else {
            while (p < end && !IsBreak(*p)) *o++ = *p++;
            if (p == end) {
                pieces.Advance(o);
                break;
            }
        }
#else
        // Up to the room kept, then round again for more.
        const char* stop = std::min(end, p + (kSlack - 4));
        while (p < stop && !IsBreak(*p)) *o++ = *p++;
        if (p == stop) {
            pieces.Advance(o);
            if (p == end) break;
            continue;
        }
#endif
        // A line break: CR, LF or CR LF, sent as CR LF.
        const char c = *p++;
        if (c == '\r' && p < end && *p == '\n') ++p;
        *o++ = '\r';
        *o++ = '\n';
        pieces.Advance(o);
        line_start = true;
    }
    // The last line has no break of its own.
    if (!line_start) pieces.Append("\r\n", 2);
    pieces.Flush();
}

void WriteBodyTextQuotedPrintable(std::string_view text, const BodyTextSink& sink) {
    if (text.empty()) return;
    Pieces pieces(text.size() + text.size() / 2, sink);
    for (size_t i = 0; i < text.size();) {
        const size_t end = NextBreak(text, i);
        // The line's encoded form: `length` counts the characters of the current encoded
        // line; a "." the dot rule adds is not one of them.
        size_t length = 0;
        int held_blank = -1;  // a blank waits until it is known whether the break follows
        auto literal = [&](char*& o, char c) {
            if (length == 0 && c == '.') *o++ = '.';
            *o++ = c;
            ++length;
        };
        auto escaped = [&](char*& o, unsigned char c) {
            o[0] = '=';
            o[1] = kHexDigits[c >> 4];
            o[2] = kHexDigits[c & 15];
            o += 3;
            length += 3;
        };
        auto soft_break_if_long = [&](char*& o) {
            if (length > kMaxQuotedBeforeSoftBreak) {
                o[0] = '=';
                o[1] = '\r';
                o[2] = '\n';
                o += 3;
                length = 0;
            }
        };
        for (size_t k = i; k < end; ++k) {
            char* o = pieces.Out();
            if (held_blank >= 0) {
                literal(o, static_cast<char>(held_blank));
                held_blank = -1;
                soft_break_if_long(o);
            }
            const unsigned char c = static_cast<unsigned char>(text[k]);
            switch (kQuoted.of[c]) {
                case kBlank:
                    held_blank = c;
                    break;
                case kEscaped:
                    escaped(o, c);
                    soft_break_if_long(o);
                    break;
                default:
                    literal(o, static_cast<char>(c));
                    soft_break_if_long(o);
                    break;
            }
            pieces.Advance(o);
        }
        char* o = pieces.Out();
        // RFC 2045 6.7 (3): a blank before a line break is encoded, since decoders strip it.
        if (held_blank >= 0) {
            escaped(o, static_cast<unsigned char>(held_blank));
            soft_break_if_long(o);
        }
        *o++ = '\r';
        *o++ = '\n';
        pieces.Advance(o);
        if (end == text.size()) break;
        i = AfterBreak(text, end);
    }
    pieces.Flush();
}

}  // namespace korvalo
