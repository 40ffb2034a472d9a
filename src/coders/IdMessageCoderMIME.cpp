// The MIME part encoder.
#include "coders/IdMessageCoderMIME.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "coders/IdCoderMIME.h"

namespace korvalo {

namespace {

// RFC 2045 6.8: encoded lines are at most 76 characters, which 57 input bytes fill exactly.
constexpr int32_t kBase64LineInput = 57;
constexpr int32_t kLinesPerBlock = 1024;

constexpr const char* kRelatedContentType =
    "multipart/related; type=\"multipart/alternative\"; "
    "boundary=\"=_NextPart_2relrfksadvnqorvaw3nerasdf\"";
constexpr const char* kMixedContentType =
    "multipart/mixed; boundary=\"=_NextPart_2rfkorvasadvnqw3nerasdf\"";
constexpr const char* kAlternativeContentType =
    "multipart/alternative; boundary=\"=_NextPart_2rfkorvasadvnqw3nerasdf\"";

}  // namespace

void TIdMessageEncoderMIME::EncodeToStream(TStream& source, TStream& dest) {
    // The source is read in blocks of whole lines, so a file costs one read per block instead
    // of several system calls per line; memory stays at one block whatever the file's size.
    // Each line goes to `dest` in a write of its own.
    std::string block(kBase64LineInput * kLinesPerBlock, '\0');
    source.SetPosition(0);
    TIdEncoderMIME encoder;
    const char* table = encoder.CodingTable().data();
    char full[kBase64LineInput / 3 * 4 + 2];
    full[sizeof full - 2] = '\r';
    full[sizeof full - 1] = '\n';
    std::string line;
    for (;;) {
        size_t filled = 0;
        while (filled < block.size()) {
            const size_t n = source.Read(block.data() + filled, block.size() - filled);
            if (n == 0) break;
            filled += n;
        }
        for (size_t at = 0; at < filled; at += kBase64LineInput) {
            const size_t piece = std::min<size_t>(kBase64LineInput, filled - at);
            if (piece < kBase64LineInput) {
                // The last line, which may end in a part group with its fill.
                line = encoder.EncodeText(std::string_view(block).substr(at, piece));
                line += "\r\n";
                dest.WriteBuffer(line.data(), line.size());
                break;
            }
            // A whole line: nineteen groups of three bytes, encoded in place.
            const auto* in = reinterpret_cast<const unsigned char*>(block.data() + at);
            char* out = full;
            for (int32_t g = 0; g < kBase64LineInput / 3; ++g, in += 3) {
                const unsigned bits = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
                *out++ = table[bits >> 18];
                *out++ = table[(bits >> 12) & 63];
                *out++ = table[(bits >> 6) & 63];
                *out++ = table[bits & 63];
            }
            dest.WriteBuffer(full, sizeof full);
        }
        if (filled < block.size()) break;
    }
}

TIdMessageEncoderInfoMIME::TIdMessageEncoderInfoMIME() {
    SetEncoderClass(&CreateMessageEncoder<TIdMessageEncoderMIME>);
}

void TIdMessageEncoderInfoMIME::PrepareMessage(TIdPreparableMessage& message) {
    if (message.RelatedAttachmentCount() > 0) {
        message.SetContentType(kRelatedContentType);
    } else if (message.AttachmentCount() > 0) {
        message.SetContentType(kMixedContentType);
    } else if (message.TextPartCount() > 0) {
        message.SetContentType(kAlternativeContentType);
    }
}

}  // namespace korvalo
