// The activity log's threshold (LogLevel, one per process) for the length of a test or a block:
// the guard sets it and gives the old value back when it goes, also when the test fails early.
#pragma once

#include <cstdint>

#include "entry/ActivityLog.h"

namespace korvalo::test {

class ScopedLogLevel {
  public:
    // Keeps the present value, to be given back; Set() changes it meanwhile.
    ScopedLogLevel() noexcept : saved_(LogLevel.load()) {}
    explicit ScopedLogLevel(int32_t level) noexcept : saved_(LogLevel.exchange(level)) {}
    ~ScopedLogLevel() { LogLevel.store(saved_); }
    ScopedLogLevel(const ScopedLogLevel&) = delete;
    ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

    void Set(int32_t level) noexcept { LogLevel.store(level); }

  private:
    int32_t saved_;
};

}  // namespace korvalo::test
