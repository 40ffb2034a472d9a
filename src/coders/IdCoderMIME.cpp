// The base64 content encoder.
#include "coders/IdCoderMIME.h"

namespace korvalo {

TIdEncoderMIME::TIdEncoderMIME(TComponent* owner) : TIdEncoder3to4(owner) {
    SetCodingTable(std::string(kBase64CodeTable));
    SetFillChar('=');
}

}  // namespace korvalo
