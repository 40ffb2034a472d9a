// Byte buffer with front removal.
#include "transport/IdSimpleBuffer.h"

#include <algorithm>
#include <cstring>

#include "runtime/IdException.h"

namespace korvalo {

size_t TIdSimpleBuffer::Read(void* buffer, size_t count) {
    size_t size = LogicalSize();
    // Seek and Write can leave the position at or past the end, so this test must come before the
    // unsigned subtraction below, which would otherwise wrap.
    if (position_ >= size) return 0;
    size_t n = std::min(count, size - position_);
    std::memcpy(buffer, data_.data() + front_ + position_, n);
    position_ += n;
    return n;
}

size_t TIdSimpleBuffer::Write(const void* buffer, size_t count) {
    if (count == 0) return 0;
    size_t at = front_ + position_;
    // Bytes under the position are overwritten, and a gap is filled with zeros: with 3 bytes held
    // and position 5, writing 2 bytes gives size 7 with bytes 3 and 4 zero.
    if (at + count > data_.size()) data_.resize(at + count);
    std::memcpy(data_.data() + at, buffer, count);
    position_ += count;
    return count;
}

int64_t TIdSimpleBuffer::Seek(int64_t offset, SeekOrigin origin) {
    int64_t base = 0;
    if (origin == SeekOrigin::Current) base = static_cast<int64_t>(position_);
    if (origin == SeekOrigin::End) base = static_cast<int64_t>(LogicalSize());
    // Only the lower end is clamped: End with offset -10 on 4 bytes gives 0, while a position past
    // the end is kept.
    position_ = static_cast<size_t>(std::max<int64_t>(0, base + offset));
    return static_cast<int64_t>(position_);
}

void TIdSimpleBuffer::SetSize(size_t size) {
    data_.resize(front_ + size);
    position_ = std::min(position_, size);
}

void TIdSimpleBuffer::Append(std::string_view bytes) { data_.append(bytes); }

void TIdSimpleBuffer::Clear() noexcept {
    data_.clear();
    front_ = 0;
    position_ = 0;
}

void TIdSimpleBuffer::CheckAvailable(int32_t count) const {
    if (count > 0 && static_cast<size_t>(count) > LogicalSize()) throw EIdNotEnoughDataInBuffer();
}

std::string TIdSimpleBuffer::Extract(int32_t count) {
    if (count <= 0) return std::string();
    CheckAvailable(count);
    // The bytes are copied first, since Bytes is a view into data_ that Remove invalidates.
    std::string result(Bytes().substr(0, static_cast<size_t>(count)));
    Remove(count);
    return result;
}

void TIdSimpleBuffer::Remove(int32_t count) {
    if (count <= 0) return;
    CheckAvailable(count);
    size_t n = static_cast<size_t>(count);
    if (n == LogicalSize()) {
        Clear();
    } else {
        data_.erase(front_, n);
        position_ = position_ > n ? position_ - n : 0;
    }
    // Fired last, so a handler sees the buffer already shortened.
    FireBytesRemoved(count);
}

}  // namespace korvalo
