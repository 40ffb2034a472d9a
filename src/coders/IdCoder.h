// The abstract content encoder: bytes of a stream in, 7-bit text out.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/IdBaseComponent.h"
#include "runtime/Streams.h"

namespace korvalo {

class TIdEncoder;

// What stands for an encoder class: a factory of encoders with the given owner.
using TIdEncoderClass = std::unique_ptr<TIdEncoder> (*)(TComponent* owner);

template <class Encoder>
std::unique_ptr<TIdEncoder> CreateEncoder(TComponent* owner) {
    return std::make_unique<Encoder>(owner);
}

class TIdEncoder : public TIdBaseComponent {
  public:
    // The limit that means "up to the end of the stream".
    static constexpr int32_t kNoLimit = std::numeric_limits<int32_t>::max();

    explicit TIdEncoder(TComponent* owner = nullptr) : TIdBaseComponent(owner) {}

    // Encodes at most `limit` bytes from the stream's current position.
    virtual std::string EncodeStream(TStream& source, int32_t limit) = 0;

    // Encodes the bytes of `text` (read in place, not copied).
    std::string EncodeText(std::string_view text);

    // Encodes `text` with a temporary encoder of the given class.
    static std::string EncodeWith(TIdEncoderClass encoder_class, std::string_view text);
    template <class Encoder>
    static std::string EncodeWith(std::string_view text) {
        return EncodeWith(&CreateEncoder<Encoder>, text);
    }
};

}  // namespace korvalo
