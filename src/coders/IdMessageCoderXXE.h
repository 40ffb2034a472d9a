// The xxencode part encoder: the uuencode block with an alphabet of letters, digits, "+" and
// "-", which survives gateways that change punctuation.
#pragma once

#include <string_view>

#include "coders/IdMessageCoderUUE.h"

namespace korvalo {

inline constexpr std::string_view kXXECodeTable =
    "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

class TIdMessageEncoderXXE : public TIdMessageEncoderUUEBase {
  public:
    explicit TIdMessageEncoderXXE(TComponent* owner = nullptr)
        : TIdMessageEncoderUUEBase(owner, kXXECodeTable) {}
};

class TIdMessageEncoderInfoXXE : public TIdMessageEncoderInfo {
  public:
    TIdMessageEncoderInfoXXE() { SetEncoderClass(&CreateMessageEncoder<TIdMessageEncoderXXE>); }
};

}  // namespace korvalo
