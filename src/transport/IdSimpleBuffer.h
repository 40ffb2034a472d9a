// An in-memory byte stream that hands out and drops bytes from its front, with a notification
// of every removal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/Streams.h"

namespace korvalo {

class TIdSimpleBuffer;

using TIdBytesRemovedEvent = std::function<void(TIdSimpleBuffer* sender, int32_t count)>;

class TIdSimpleBuffer : public TStream {
  public:
    TIdSimpleBuffer() = default;
    ~TIdSimpleBuffer() override = default;

    // Stream access works on the logical content (see TIdManagedBuffer).
    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(LogicalSize()); }

    // Logical size in bytes; grows with zero bytes or shrinks from the end.
    size_t LogicalSize() const noexcept { return data_.size() - front_; }
    void SetSize(size_t size);
    bool Empty() const noexcept { return LogicalSize() == 0; }
    // The logical bytes; valid until the buffer changes.
    std::string_view Bytes() const noexcept { return std::string_view(data_).substr(front_); }
    char* Memory() noexcept { return data_.data() + front_; }
    // Adds bytes at the end, wherever the position stands.
    void Append(std::string_view bytes);
    void Clear() noexcept;

    // The first `count` bytes as a string, removed through Remove. Raises
    // EIdNotEnoughDataInBuffer ("Not enough data in buffer.") when fewer are buffered.
    virtual std::string Extract(int32_t count);
    // Drops the first `count` bytes (same check), then fires BytesRemoved.
    virtual void Remove(int32_t count);

    TIdBytesRemovedEvent BytesRemoved;

  protected:
    void CheckAvailable(int32_t count) const;
    void FireBytesRemoved(int32_t count) {
        if (BytesRemoved) BytesRemoved(this, count);
    }

    std::string data_;     // physical content
    size_t front_ = 0;     // physical bytes before the logical start (TIdManagedBuffer)
    size_t position_ = 0;  // logical position
};

}  // namespace korvalo
