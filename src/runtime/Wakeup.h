// What wakes a waiting service loop: an event from outside, a stop or reload request, or its
// own time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvalo {

// Thread safety: every member may be called from any thread (a signal-waiting thread, a client
// library's callback thread, the service's own); the flags are guarded by mutex_.
class TWakeup {
  public:
    using Clock = std::chrono::steady_clock;
    void NotifyEvent();
    void RequestStop();
    void RequestReload();
    bool StopRequested();
    // Each returns whether its request came since the last call, and clears it.
    bool TakeReload();
    bool TakeEvent();
    // Returns at `deadline`, or earlier when anything above was notified and not yet taken
    // (a stop stays notified).
    void WaitUntil(Clock::time_point deadline);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool event_ = false;
    bool stop_ = false;
    bool reload_ = false;
};

}  // namespace korvalo
