// The worker's events on their way to KORVALO_EVENT_LOG: held in memory while the database
// cannot take them (bounded), written in order once it can.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "outbox/OutboxStore.h"

namespace korvalo {

// Events a worker holds at most while they cannot be written.
inline constexpr size_t kMaxHeldEvents = 1000;

// `text` with every control byte (line breaks and TAB included) and DEL written as a backslash
// and two hex digits, the log's notation, cut to what KORVALO_EVENT_LOG.TEXT holds.
std::string EventText(std::string_view text);

// Thread safety: none; the worker's thread alone uses it.
class TEventBuffer {
  public:
    using Clock = std::chrono::steady_clock;

    // Holds at most `capacity` events (at least 2): the first half of them and the newest
    // others. The events between the two are dropped and counted: a long outage keeps how it
    // began and how it ended.
    explicit TEventBuffer(size_t capacity = kMaxHeldEvents);

    void Add(std::string_view level, std::string_view text, Clock::time_point at = Clock::now());

    bool Empty() const noexcept { return head_.empty() && tail_.empty(); }
    size_t Held() const noexcept { return head_.size() + tail_.size(); }
    // Events dropped since the last Clear.
    uint64_t Dropped() const noexcept { return dropped_; }

    // The events held, oldest first, their ages taken at `now`; where events were dropped, one
    // warning in their place that says how many, at the time of the first one dropped.
    std::vector<TWorkerEvent> Pending(Clock::time_point now = Clock::now()) const;
    // After Pending's events were written.
    void Clear();

  private:
    struct Entry {
        std::string Level, Text;
        Clock::time_point At;
    };
    size_t head_capacity_, tail_capacity_;
    std::vector<Entry> head_;
    std::deque<Entry> tail_;
    uint64_t dropped_ = 0;
    Clock::time_point first_dropped_{};
};

}  // namespace korvalo
