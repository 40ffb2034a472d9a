// Clean-up that runs when a scope is left, by return or by exception, instead of a hand-written
// catch-and-rethrow around the body.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace korvalo {

// Runs `action` when destroyed, unless Release was called. When the scope ends normally, an
// error of the action reaches the caller; when it ends by an exception, that first error is the
// one the caller learns and an error of the action is dropped.
template <class Action>
class ScopeExit {
  public:
    explicit ScopeExit(Action action) noexcept(std::is_nothrow_move_constructible_v<Action>)
        : action_(std::move(action)), exceptions_(std::uncaught_exceptions()) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() noexcept(false) {
        if (!active_) return;
        if (std::uncaught_exceptions() > exceptions_) {
            try {
                action_();
            } catch (...) {
            }
        } else {
            action_();
        }
    }
    // The scope ended the way that needs no clean-up.
    void Release() noexcept { active_ = false; }

  private:
    Action action_;
    int exceptions_;
    bool active_ = true;
};

// Runs `action` only when the scope is left by an exception (the clean-up of a failed step);
// an error of the action is dropped, the first error goes on.
template <class Action>
class ScopeFail {
  public:
    explicit ScopeFail(Action action) noexcept(std::is_nothrow_move_constructible_v<Action>)
        : action_(std::move(action)), exceptions_(std::uncaught_exceptions()) {}
    ScopeFail(const ScopeFail&) = delete;
    ScopeFail& operator=(const ScopeFail&) = delete;
    ~ScopeFail() {
        if (std::uncaught_exceptions() <= exceptions_) return;
        try {
            action_();
        } catch (...) {
        }
    }

  private:
    Action action_;
    int exceptions_;
};

}  // namespace korvalo
