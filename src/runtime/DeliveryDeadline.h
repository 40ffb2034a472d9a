// The time budget of one call: fixed when the call starts, it bounds every wait made for it (the
// configuration lock, the connect, every reply, every send), so that the call as a whole ends in
// time whatever a peer does.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace korvalo {

// Thread-compatible: one call owns its deadline; readers on the call's own thread only.
class DeliveryDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    // A deadline that never runs out.
    DeliveryDeadline() noexcept : start_(Clock::now()), end_(Clock::time_point::max()) {}
    // Starts now and ends `budget` later.
    explicit DeliveryDeadline(std::chrono::milliseconds budget) noexcept
        : start_(Clock::now()), end_(start_ + budget) {}

    // Keeps the start and sets the end `budget` after it (when the budget becomes known only
    // after the call began, as when the configuration names it).
    void SetBudget(std::chrono::milliseconds budget) noexcept { end_ = start_ + budget; }

    bool Unlimited() const noexcept { return end_ == Clock::time_point::max(); }
    bool Expired() const noexcept { return !Unlimited() && Clock::now() >= end_; }

    // Milliseconds left, rounded up so that a wait of the result reaches the end: 0 once
    // expired, -1 when unlimited (the poll convention), else at most INT32_MAX.
    int32_t RemainingMs() const noexcept {
        if (Unlimited()) return -1;
        const auto left = end_ - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
    }

    // The shorter of `limit_ms` (a wait of its own; -1 = none) and the time left.
    int32_t Bound(int32_t limit_ms) const noexcept {
        const int32_t left = RemainingMs();
        if (left < 0) return limit_ms;
        if (limit_ms < 0) return left;
        return std::min(limit_ms, left);
    }

  private:
    Clock::time_point start_;
    Clock::time_point end_;
};

}  // namespace korvalo
