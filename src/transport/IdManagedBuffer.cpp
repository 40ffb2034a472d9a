// Input buffer with deferred compaction.
#include "transport/IdManagedBuffer.h"

namespace korvalo {

void TIdManagedBuffer::Remove(int32_t count) {
    if (count <= 0) return;
    CheckAvailable(count);
    size_t n = static_cast<size_t>(count);
    if (n == LogicalSize()) {
        Clear();
    } else {
        // Only the front moves, so Bytes and LogicalSize already leave out the removed bytes. The
        // position is logical and moves with it: after removing 4, position 10 becomes 6 and
        // position 3 becomes 0.
        front_ += n;
        position_ = position_ > n ? position_ - n : 0;
        if (front_ >= static_cast<size_t>(compact_threshold_)) Compact();
    }
    FireBytesRemoved(count);
}

void TIdManagedBuffer::Compact() {
    if (front_ == 0) return;
    data_.erase(0, front_);
    front_ = 0;
}

}  // namespace korvalo
