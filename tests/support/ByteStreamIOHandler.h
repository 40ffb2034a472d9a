// A transport over a byte string, for tests and fuzzers that stage what a peer sends: each
// receive hands on at most `piece` bytes, the end of the string is the peer's close, and what is
// sent is dropped. Closed until opened, as a socket is: a client's Connect opens it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "transport/IdIOHandler.h"

namespace korvalo::test {

class ByteStreamIOHandler : public TIdIOHandler {
  public:
    ByteStreamIOHandler(std::string bytes, size_t piece)
        : bytes_(std::move(bytes)), piece_(piece) {}
    void Open() override { open_ = true; }
    void Close() override { open_ = false; }
    bool IsConnected() override { return open_; }
    bool WaitReadable(int32_t) override { return true; }
    int32_t Receive(void* buffer, int32_t length) override {
        const size_t n = std::min({bytes_.size() - at_, piece_, static_cast<size_t>(length)});
        std::copy_n(bytes_.data() + at_, n, static_cast<char*>(buffer));
        at_ += n;
        return static_cast<int32_t>(n);
    }
    int32_t Send(const void*, int32_t length) override { return length; }

  private:
    std::string bytes_;
    size_t piece_;
    size_t at_ = 0;
    bool open_ = false;
};

}  // namespace korvalo::test
