// The wake-up of a service loop.
#include "runtime/Wakeup.h"

#include <utility>

namespace korvalo {

// Lets threads wake a waiting one through three flags under one mutex. Each notifier sets its flag
// before waking the waiters, and repeated requests merge into one. Taking an event or reload
// clears it; a stop stays set.
void TWakeup::NotifyEvent() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        event_ = true;
    }
    changed_.notify_all();
}

void TWakeup::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

void TWakeup::RequestReload() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reload_ = true;
    }
    changed_.notify_all();
}

bool TWakeup::StopRequested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

bool TWakeup::TakeReload() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(reload_, false);
}

bool TWakeup::TakeEvent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(event_, false);
}

void TWakeup::WaitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flags are tested before sleeping too, so a request made before the wait is not lost.
    changed_.wait_until(lock, deadline, [&] { return event_ || stop_ || reload_; });
}

}  // namespace korvalo
