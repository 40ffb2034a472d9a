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
    std::string block(kBase64LineInput * kLinesPerBlock, '\0');
    source.SetPosition(0);
    TIdEncoderMIME encoder;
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
            line = encoder.EncodeText(std::string_view(block).substr(at, piece));
            line += "\r\n";
            dest.WriteBuffer(line.data(), line.size());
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
