// The quoted-printable content encoder of RFC 2045 6.7.
#pragma once

#include "coders/IdCoder.h"

namespace korvalo {

class TIdEncoderQuotedPrintable : public TIdEncoder {
  public:
    explicit TIdEncoderQuotedPrintable(TComponent* owner = nullptr) : TIdEncoder(owner) {}

    // Encodes at most `limit` bytes: "=" and control or 8-bit bytes become "=XX", CR and LF
    // are copied as they are, a blank before a CR or LF becomes "=20" or "=09", and a line
    // longer than 71 bytes gets a soft line break ("=" CR LF). Lines of the result are joined
    // by CR LF; nothing follows the last one. A source that ends early ends the input.
    std::string EncodeStream(TStream& source, int32_t limit) override;
};

}  // namespace korvalo
