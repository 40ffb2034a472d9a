// A stream for encoder tests that records every write as one chunk, the way the message writer
// turns each write into one network send.
#pragma once

#include <string>
#include <vector>

#include "runtime/Streams.h"

namespace korvalo::test {

class RecordingStream : public TStream {
  public:
    size_t Read(void*, size_t) override { return 0; }
    size_t Write(const void* buffer, size_t count) override {
        writes.emplace_back(static_cast<const char*>(buffer), count);
        return count;
    }
    int64_t Seek(int64_t, SeekOrigin) override { return 0; }
    std::string All() const {
        std::string s;
        for (const auto& w : writes) s += w;
        return s;
    }
    std::vector<std::string> writes;
};

}  // namespace korvalo::test
