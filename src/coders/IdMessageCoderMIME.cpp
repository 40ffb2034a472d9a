// The MIME part encoder.
#include "coders/IdMessageCoderMIME.h"

#include "coders/IdCoderMIME.h"

namespace korvalo {

namespace {

// RFC 2045 6.8: encoded lines are at most 76 characters, which 57 input bytes fill exactly.
constexpr int32_t kBase64LineInput = 57;

constexpr const char* kRelatedContentType =
    "multipart/related; type=\"multipart/alternative\"; "
    "boundary=\"=_NextPart_2relrfksadvnqorvaw3nerasdf\"";
constexpr const char* kMixedContentType =
    "multipart/mixed; boundary=\"=_NextPart_2rfkorvasadvnqw3nerasdf\"";
constexpr const char* kAlternativeContentType =
    "multipart/alternative; boundary=\"=_NextPart_2rfkorvasadvnqw3nerasdf\"";

}  // namespace

void TIdMessageEncoderMIME::EncodeToStream(TStream& source, TStream& dest) {
    source.SetPosition(0);
    const int64_t size = source.Size();
    TIdEncoderMIME encoder;
    std::string line;
    for (int64_t handled = 0; handled < size; handled += kBase64LineInput) {
        line = encoder.EncodeStream(source, kBase64LineInput);
        line += "\r\n";
        dest.WriteBuffer(line.data(), line.size());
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
