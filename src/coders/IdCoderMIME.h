// The base64 content encoder of RFC 2045 6.8.
#pragma once

#include <string_view>

#include "coders/IdCoder3to4.h"

namespace korvalo {

// The base64 alphabet (RFC 2045 6.8, table 1).
inline constexpr std::string_view kBase64CodeTable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

class TIdEncoderMIME : public TIdEncoder3to4 {
  public:
    explicit TIdEncoderMIME(TComponent* owner = nullptr);
};

}  // namespace korvalo
