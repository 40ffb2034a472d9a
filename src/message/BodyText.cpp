// The one-pass body text writer and checks.
#include "message/BodyText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define KORVALO_BODY_AVX2 1
// The wide loops are built for AVX2 and AVX-512 and chosen at run time when the processor
// has them.
#define KORVALO_TARGET_AVX2 __attribute__((target("avx2")))
#define KORVALO_TARGET_AVX512 \
    __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt")))
#endif

namespace korvalo {

namespace {

// Room the writers keep free at the end of their buffer: one step writes at most this much
// (the widest: a block of 64 with what it adds, and the copy that runs past it; WriteBlock).
constexpr size_t kSlack = 256;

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
    // For a loop that keeps the output position itself: `o`, or the buffer's start after a
    // flush when the room after `o` ran low.
    char* Room(char* o) {
        if (o <= limit_) return o;
        out_ = o;
        Flush();
        return out_;
    }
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

// Where a scan has got to: the facts so far and where the current line started.
struct ScanState {
    BodyTextFacts facts;
    size_t line_start = 0;
    size_t at = 0;
};

// A line ends at `at` (a CR or LF there).
void LineEnds(ScanState& s, size_t at) noexcept {
    if (at - s.line_start > kMaxBodyLineLength) s.facts.LongLine = true;
    s.line_start = at + 1;
}

// The bytes from `from` to `to`, one at a time.
void ScanBytes(ScanState& s, const char* p, size_t from, size_t to) noexcept {
    for (size_t i = from; i < to; ++i) {
        const char c = p[i];
        if (static_cast<unsigned char>(c) >= 0x80) s.facts.EightBit = true;
        if (c == '\\' || c == '<') s.facts.Escapes = true;
        if (IsBreak(c)) LineEnds(s, i);
    }
}

// The bytes from s.at to the end, one at a time, and the last line.
BodyTextFacts FinishScan(ScanState& s, std::string_view text) noexcept {
    const size_t n = text.size();
    ScanBytes(s, text.data(), s.at, n);
    if (n - s.line_start > kMaxBodyLineLength) s.facts.LongLine = true;
    return s.facts;
}

#if defined(__SSE2__)
BodyTextFacts ScanSse2(std::string_view text) noexcept {
    ScanState s;
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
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
            LineEnds(s, i + static_cast<size_t>(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
    }
    s.facts.EightBit = high != 0;
    s.facts.Escapes = escapes != 0;
    s.at = i;
    return FinishScan(s, text);
}
#endif

#if defined(KORVALO_BODY_AVX2)
constexpr size_t kWide = 32;

KORVALO_TARGET_AVX2 __m256i LoadWide(const char* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

KORVALO_TARGET_AVX2 uint64_t WideBreakMask(__m256i block) noexcept {
    const __m256i cr = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\r'));
    const __m256i lf = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\n'));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(cr, lf)));
}

// What the wide scan gathers until its blocks end.
struct WideScan {
    __m256i high;
    __m256i escapes;
    bool long_line;
};

KORVALO_TARGET_AVX2 WideScan StartWideScan() noexcept {
    return {_mm256_setzero_si256(), _mm256_setzero_si256(), false};
}

// The 64 bytes a, b at offset i. Within a block only its first and its last break matter for
// the line lengths: the lines between them are shorter than 64.
[[gnu::always_inline]] KORVALO_TARGET_AVX2 inline void ScanBlock(__m256i a, __m256i b, size_t i,
                                                                 WideScan& w,
                                                                 ScanState& s) noexcept {
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i angle = _mm256_set1_epi8('<');
    w.high = _mm256_or_si256(w.high, _mm256_or_si256(a, b));
    w.escapes = _mm256_or_si256(
        w.escapes,
        _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(a, backslash), _mm256_cmpeq_epi8(a, angle)),
            _mm256_or_si256(_mm256_cmpeq_epi8(b, backslash), _mm256_cmpeq_epi8(b, angle))));
    const uint64_t mask = WideBreakMask(a) | WideBreakMask(b) << 32;
    // Without a break the line has gone on to the block's last byte at least (bit 63).
    const size_t first = i + static_cast<size_t>(__builtin_ctzll(mask | 1ull << 63));
    w.long_line |= first - s.line_start > kMaxBodyLineLength;
    s.line_start =
        mask != 0 ? i + 64 - static_cast<size_t>(__builtin_clzll(mask | 1)) : s.line_start;
}

KORVALO_TARGET_AVX2 void EndWideScan(const WideScan& w, ScanState& s) noexcept {
    s.facts.LongLine = s.facts.LongLine || w.long_line;
    s.facts.EightBit = s.facts.EightBit || _mm256_movemask_epi8(w.high) != 0;
    s.facts.Escapes = s.facts.Escapes || _mm256_testz_si256(w.escapes, w.escapes) == 0;
}

KORVALO_TARGET_AVX2 BodyTextFacts ScanAvx2(std::string_view text) noexcept {
    ScanState s;
    const char* p = text.data();
    size_t i = 0;
    WideScan w = StartWideScan();
    for (; i + 64 <= text.size(); i += 64)
        ScanBlock(LoadWide(p + i), LoadWide(p + i + kWide), i, w, s);
    EndWideScan(w, s);
    s.at = i;
    return FinishScan(s, text);
}

// The scan of a text up to its NUL, the NUL found in the same pass. The blocks are aligned
// to 64 bytes, so a block never reaches into a page the text does not: what it reads after
// the NUL is never used (the sanitizers cannot know that).
KORVALO_TARGET_AVX2 __attribute__((no_sanitize("address", "thread"))) BodyTextScan ScanCStringAvx2(
    const char* p) noexcept {
    ScanState s;
    const size_t head = (64 - (reinterpret_cast<uintptr_t>(p) & 63)) & 63;
    for (size_t i = 0; i < head; ++i) {
        if (p[i] == '\0') return {i, FinishScan(s, std::string_view(p, i))};
    }
    ScanBytes(s, p, 0, head);
    size_t i = head;
    WideScan w = StartWideScan();
    for (;; i += 64) {
        const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + kWide));
        const __m256i zero = _mm256_cmpeq_epi8(_mm256_min_epu8(a, b), _mm256_setzero_si256());
        if (_mm256_movemask_epi8(zero) != 0) break;
        ScanBlock(a, b, i, w, s);
    }
    EndWideScan(w, s);
    size_t n = i;
    while (p[n] != '\0') ++n;
    s.at = i;
    return {n, FinishScan(s, std::string_view(p, n))};
}
#endif

}  // namespace

BodyTextFacts ScanBodyText(std::string_view text, BodyTextKernel kernel) noexcept {
    switch (kernel) {
#if defined(KORVALO_BODY_AVX2)
        case BodyTextKernel::Avx512:
        case BodyTextKernel::Avx2:
            return ScanAvx2(text);
#endif
#if defined(__SSE2__)
        case BodyTextKernel::Sse2:
            return ScanSse2(text);
#endif
        default: {
            ScanState s;
            return FinishScan(s, text);
        }
    }
}

BodyTextFacts ScanBodyText(std::string_view text) noexcept {
    return ScanBodyText(text, BestBodyTextKernel());
}

BodyTextScan ScanBodyCString(const char* text, BodyTextKernel kernel) noexcept {
#if defined(KORVALO_BODY_AVX2)
    if (kernel == BodyTextKernel::Avx2 || kernel == BodyTextKernel::Avx512) {
        return ScanCStringAvx2(text);
    }
#endif
    const std::string_view view(text);
    return {view.size(), ScanBodyText(view, kernel)};
}

BodyTextScan ScanBodyCString(const char* text) noexcept {
    return ScanBodyCString(text, BestBodyTextKernel());
}

const std::vector<BodyTextKernel>& BodyTextKernels() {
    static const std::vector<BodyTextKernel> kernels = [] {
        std::vector<BodyTextKernel> all{BodyTextKernel::Scalar};
#if defined(__SSE2__)
        all.push_back(BodyTextKernel::Sse2);
#endif
#if defined(KORVALO_BODY_AVX2)
        if (__builtin_cpu_supports("avx2")) all.push_back(BodyTextKernel::Avx2);
        // The byte expansion (VBMI2) comes with a fast PDEP/PEXT wherever it exists.
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
            __builtin_cpu_supports("popcnt")) {
            all.push_back(BodyTextKernel::Avx512);
        }
#endif
        return all;
    }();
    return kernels;
}

BodyTextKernel BestBodyTextKernel() noexcept {
    static const BodyTextKernel best = BodyTextKernels().back();
    return best;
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

namespace {

// Where the plain writer has got to.
struct WriteState {
    const char* p;
    const char* end;
    bool line_start = true;
};

// A line break at w.p (CR, LF or CR LF), sent as CR LF at `o`; returns where the output goes on.
char* PutBreak(WriteState& w, char* o) noexcept {
    const char c = *w.p++;
    if (c == '\r' && w.p < w.end && *w.p == '\n') ++w.p;
    o[0] = '\r';
    o[1] = '\n';
    w.line_start = true;
    return o + 2;
}

// A "." that starts a line is doubled (RFC 5321 4.5.2).
char* PutLineStart(WriteState& w, char* o) noexcept {
    if (w.line_start) {
        if (*w.p == '.') *o++ = '.';
        w.line_start = false;
    }
    return o;
}

// The rest of the text a byte at a time, up to the room kept, then round again for more.
void WriteRest(WriteState& w, Pieces& pieces) {
    while (w.p < w.end) {
        char* o = PutLineStart(w, pieces.Out());
        const char* stop = std::min(w.end, w.p + (kSlack - 4));
        while (w.p < stop && !IsBreak(*w.p)) *o++ = *w.p++;
        if (w.p < stop) o = PutBreak(w, o);
        pieces.Advance(o);
    }
}

#if defined(__SSE2__)
// 16 bytes a step while that many are left: each block is stored whole and the output moves
// on only up to its first break.
void WriteSse2(WriteState& w, Pieces& pieces) {
    while (w.end - w.p >= static_cast<std::ptrdiff_t>(kBlock)) {
        char* o = PutLineStart(w, pieces.Out());
        const __m128i block = Load(w.p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
        const unsigned mask = BreakMask(block);
        if (mask == 0) {
            pieces.Advance(o + kBlock);
            w.p += kBlock;
            continue;
        }
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        w.p += k;
        pieces.Advance(PutBreak(w, o + k));
    }
}
#endif

#if defined(KORVALO_BODY_AVX2)
// Bit i of each mask stands for byte i of a block of 64.
struct BlockMasks {
    uint64_t lf, cr, dot;
};

// How far ahead of its blocks the writer asks for the text: between the sends of its pieces
// the processor's own prefetch loses the stream, and a large body is read from memory (it
// left the caches since the scan).
constexpr size_t kPrefetchAhead = 4096;

// What a block leaves to the next: its last byte was a CR, or a CR or LF (at the text's start
// a line starts).
struct BlockCarry {
    uint64_t cr = 0;
    uint64_t brk = 1;
};

// The output of the 64 bytes at `in`, from `o` on; returns its end. An LF without a CR before
// it gets one, a CR without an LF after it gets one, a "." that starts a line is doubled; the
// bytes between go as they are, copied 64 at a time from where each run starts (a copy runs
// past its run and the next one overwrites what it wrote there). Reads up to 127 bytes from
// `in` and writes up to 256 from `o`.
[[gnu::always_inline]] inline char* WriteBlock(const char* in, const BlockMasks& m,
                                               BlockCarry& carry, char* o) noexcept {
    const uint64_t after_cr = m.cr << 1 | carry.cr;
    const uint64_t lone_lf = m.lf & ~after_cr;
    const uint64_t lone_cr_end = after_cr & ~m.lf;
    const uint64_t line_dots = m.dot & ((m.cr | m.lf) << 1 | carry.brk);
    carry.cr = m.cr >> 63;
    carry.brk = (m.cr | m.lf) >> 63;
    std::memcpy(o, in, 64);
    uint64_t events = lone_lf | lone_cr_end | line_dots;
    size_t run = 0;  // where the current run of bytes as they are starts
    while (events != 0) {
        const size_t at = static_cast<size_t>(__builtin_ctzll(events));
        const uint64_t bit = events & (~events + 1);
        events &= events - 1;
        o += at - run;
        if (lone_lf & bit) {
            *o++ = '\r';
        } else {
            if (lone_cr_end & bit) *o++ = '\n';
            if (line_dots & bit) *o++ = '.';
        }
        run = at;
        std::memcpy(o, in + at, 64);
    }
    return o + (64 - run);
}

// After the blocks: a CR that ended the last of them is completed by the LF that follows it
// or by one of ours.
void FinishBlocks(WriteState& w, const BlockCarry& carry, Pieces& pieces) {
    if (carry.cr != 0) {
        char* o = pieces.Out();
        *o++ = '\n';
        pieces.Advance(o);
        if (w.p < w.end && *w.p == '\n') ++w.p;
        w.line_start = true;
    } else {
        w.line_start = carry.brk != 0;
    }
}

KORVALO_TARGET_AVX2 uint64_t EqualMask64(__m256i a, __m256i b, char c) noexcept {
    const __m256i wanted = _mm256_set1_epi8(c);
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, wanted))) |
           static_cast<uint64_t>(
               static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, wanted))))
               << 32;
}

// Blocks of 64 while 128 bytes are left (WriteBlock), then as WriteSse2.
KORVALO_TARGET_AVX2 void WriteAvx2(WriteState& w, Pieces& pieces) {
    BlockCarry carry;
    if (w.end - w.p < 128) return WriteSse2(w, pieces);
    // The positions in locals: the stores through `o` could alias anything in memory.
    const char* p = w.p;
    const char* const end = w.end;
    char* o = pieces.Out();
    for (; end - p >= 128; p += 64) {
        _mm_prefetch(p + kPrefetchAhead, _MM_HINT_T0);
        const __m256i a = LoadWide(p);
        const __m256i b = LoadWide(p + kWide);
        const BlockMasks m{EqualMask64(a, b, '\n'), EqualMask64(a, b, '\r'),
                           EqualMask64(a, b, '.')};
        o = WriteBlock(p, m, carry, pieces.Room(o));
    }
    pieces.Advance(o);
    w.p = p;
    FinishBlocks(w, carry, pieces);
    WriteSse2(w, pieces);
}

// The output of the 32 bytes at `in`, without a CR, each LF sent as CR LF: the bytes spread
// over the output with a hole before each LF, the holes filled with CR. Reads 64 bytes from
// `in`, writes 64 from `o`.
KORVALO_TARGET_AVX512 char* ExpandLineFeeds(const char* in, uint32_t lf, char* o) noexcept {
    // Two slots a byte, the hole's and its own; the hole's is there only before an LF.
    const uint64_t slots = 0xAAAAAAAAAAAAAAAAull | _pdep_u64(lf, 0x5555555555555555ull);
    const uint64_t own = _pext_u64(0xAAAAAAAAAAAAAAAAull, slots);
    _mm512_storeu_si512(
        o, _mm512_mask_expand_epi8(_mm512_set1_epi8('\r'), own, _mm512_loadu_si512(in)));
    return o + 32 + static_cast<size_t>(__builtin_popcount(lf));
}

// As WriteAvx2; a block with neither a CR nor a dot to double goes through ExpandLineFeeds.
KORVALO_TARGET_AVX512 void WriteAvx512(WriteState& w, Pieces& pieces) {
    BlockCarry carry;
    if (w.end - w.p < 128) return WriteSse2(w, pieces);
    const char* p = w.p;
    const char* const end = w.end;
    char* o = pieces.Out();
    for (; end - p >= 128; p += 64) {
        _mm_prefetch(p + kPrefetchAhead, _MM_HINT_T0);
        const __m512i block = _mm512_loadu_si512(p);
        const BlockMasks m{_mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('\n')),
                           _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('\r')),
                           _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('.'))};
        o = pieces.Room(o);
        const uint64_t line_dots = m.dot & ((m.cr | m.lf) << 1 | carry.brk);
        if ((m.cr | carry.cr | line_dots) == 0) {
            o = ExpandLineFeeds(p, static_cast<uint32_t>(m.lf), o);
            o = ExpandLineFeeds(p + 32, static_cast<uint32_t>(m.lf >> 32), o);
            carry.brk = m.lf >> 63;
        } else {
            o = WriteBlock(p, m, carry, o);
        }
    }
    pieces.Advance(o);
    w.p = p;
    FinishBlocks(w, carry, pieces);
    WriteSse2(w, pieces);
}
#endif

}  // namespace

void WriteBodyText(std::string_view text, const BodyTextSink& sink, BodyTextKernel kernel) {
    if (text.empty()) return;
    Pieces pieces(text.size() + text.size() / 16, sink);
    WriteState w{text.data(), text.data() + text.size()};
    switch (kernel) {
#if defined(KORVALO_BODY_AVX2)
        case BodyTextKernel::Avx512:
            WriteAvx512(w, pieces);
            break;
        case BodyTextKernel::Avx2:
            WriteAvx2(w, pieces);
            break;
#endif
#if defined(__SSE2__)
        case BodyTextKernel::Sse2:
            WriteSse2(w, pieces);
            break;
#endif
        default:
            break;
    }
    WriteRest(w, pieces);
    // The last line has no break of its own.
    if (!w.line_start) pieces.Append("\r\n", 2);
    pieces.Flush();
}

void WriteBodyText(std::string_view text, const BodyTextSink& sink) {
    WriteBodyText(text, sink, BestBodyTextKernel());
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
