// A text body held as one buffer: the checks that decide its transfer encoding and the writer
// that turns it into the text after DATA in one pass, in large pieces.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace korvalo {

// The lines of a body text are those TStringList::SetText cuts: each ends at CR, LF or CR LF,
// and a last line without a break counts as well.

// RFC 5322 2.1.1: a line of a message holds at most 998 octets.
inline constexpr size_t kMaxBodyLineLength = 998;

// What one scan of a body text finds.
struct BodyTextFacts {
    bool EightBit = false;  // a byte above 127
    bool LongLine = false;  // a line over kMaxBodyLineLength octets
    bool Escapes = false;   // a "\\" or a "<": SendMail's body escapes may occur
    // 7-bit SMTP cannot carry the text as it is.
    bool NeedsEncoding() const noexcept { return EightBit || LongLine; }
};
BodyTextFacts ScanBodyText(std::string_view text) noexcept;

// The loops that read the text: a byte at a time, 16 bytes (SSE2), 32 bytes (AVX2) or 64
// bytes (AVX-512 with VBMI2: the plain writer; it scans as AVX2) at a time. Every kernel gives
// the same facts and the same bytes; the widest the processor runs is used.
enum class BodyTextKernel { Scalar, Sse2, Avx2, Avx512 };
// The kernels this build and processor can run, the widest last.
const std::vector<BodyTextKernel>& BodyTextKernels();
BodyTextKernel BestBodyTextKernel() noexcept;
BodyTextFacts ScanBodyText(std::string_view text, BodyTextKernel kernel) noexcept;

// A text up to its first NUL: its length and the facts, found in one pass over it.
struct BodyTextScan {
    size_t Size = 0;
    BodyTextFacts Facts;
};
BodyTextScan ScanBodyCString(const char* text) noexcept;
BodyTextScan ScanBodyCString(const char* text, BodyTextKernel kernel) noexcept;

// The bytes of the text's lines, each counted with a CR LF: what the writer sends of it
// before the dot rule.
size_t BodyTextLineBytes(std::string_view text) noexcept;

// Receives the writer's output, in pieces of up to kBodyTextPieceSize bytes.
using BodyTextSink = std::function<void(const char* bytes, size_t count)>;
inline constexpr size_t kBodyTextPieceSize = 256 * 1024;

// Every line of the text followed by CR LF, a "." that starts a line doubled (RFC 5321
// 4.5.2). Byte for byte what writing the lines one by one gives.
void WriteBodyText(std::string_view text, const BodyTextSink& sink);
void WriteBodyText(std::string_view text, const BodyTextSink& sink, BodyTextKernel kernel);

// Every line quoted-printable encoded with its line break (RFC 2045 6.7: "=XX" for "=", for
// bytes outside 33..126 and for a blank before the break; a soft break "=" CR LF once a line
// passes 71 characters), then the dot rule on each encoded line: byte for byte what
// TIdEncoderQuotedPrintable gives for each line with its CR LF, dot-stuffed.
void WriteBodyTextQuotedPrintable(std::string_view text, const BodyTextSink& sink);

}  // namespace korvalo
