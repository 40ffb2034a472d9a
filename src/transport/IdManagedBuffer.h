// The input buffer of a connection: consumed bytes are dropped from the front lazily, so a
// reader of many short lines does not move the remaining bytes after every line.
#pragma once

#include <cstdint>

#include "transport/IdSimpleBuffer.h"

namespace korvalo {

class TIdManagedBuffer : public TIdSimpleBuffer {
  public:
    // Consumed bytes that trigger moving the rest to the front.
    static constexpr int32_t kDefaultCompactThreshold = 32768;

    TIdManagedBuffer() = default;

    int32_t CompactThreshold() const noexcept { return compact_threshold_; }
    void SetCompactThreshold(int32_t value) noexcept { compact_threshold_ = value; }
    // Physical bytes at the front that are already consumed.
    int32_t ConsumedCount() const noexcept { return static_cast<int32_t>(front_); }

    // Removing everything empties the buffer (ConsumedCount 0); otherwise the bytes are only
    // marked consumed, and the buffer compacts once CompactThreshold or more have piled up.
    // BytesRemoved fires with `count` in both cases.
    void Remove(int32_t count) override;
    // Moves the logical bytes to the physical front.
    void Compact();

  private:
    int32_t compact_threshold_ = kDefaultCompactThreshold;
};

}  // namespace korvalo
