// The abstract content encoder.
#include "coders/IdCoder.h"

namespace korvalo {

// Encodes a whole text through a read-only memory stream, with this encoder or with a temporary
// one that a factory creates without an owner.
std::string TIdEncoder::EncodeText(std::string_view text) {
    TReadOnlyMemoryStream source(text);
    return EncodeStream(source, kNoLimit);
}

std::string TIdEncoder::EncodeWith(TIdEncoderClass encoder_class, std::string_view text) {
    const std::unique_ptr<TIdEncoder> encoder = encoder_class(nullptr);
    return encoder->EncodeText(text);
}

}  // namespace korvalo
