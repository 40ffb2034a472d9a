// One refresh of an access token: under the token's lock, asks the endpoint with the source's
// grant, retries with back-off where a later try can succeed (a 5xx, 429, a network failure, a
// time-out), and on success replaces the rotated refresh token, FILE.expires and the token
// file, in that order; every outcome goes into FILE.state and the log. The log never holds the
// client secret, a refresh token, an assertion or an access token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "token/TokenFiles.h"
#include "token/TokenSource.h"

namespace korvalo {

struct RefreshOptions {
    std::chrono::milliseconds Budget{30000};       // per request
    int32_t Attempts = 3;                          // tries of one refresh
    std::chrono::milliseconds FirstBackoff{2000};  // before the second try; doubled after
    std::chrono::milliseconds LockWait{std::chrono::minutes(5)};
    size_t MaxAnswer = 1024 * 1024;
    std::string LogPath;
    std::function<int64_t()> Clock;  // Unix seconds; empty: the system clock
};

enum class RefreshOutcome { Refreshed, NotDue, Failed };

// When a token is due (Unix seconds): at once when there is no token file or no FILE.expires,
// else at 80 % of its lifetime, counted from the last refresh (FILE.state) or, without one, from
// the token file's modification time.
int64_t RefreshDueTime(std::optional<int64_t> expires, std::optional<int64_t> token_time,
                       const TokenState& state);
// The due time of `source` from its files.
int64_t RefreshDueTime(const TokenSource& source);

// When a failed refresh is tried again: 30 s after the first failure, doubled for each further
// one, at most 5 minutes.
int64_t RetryTime(const TokenState& state);

class TokenRefresher {
  public:
    explicit TokenRefresher(RefreshOptions options);

    // Refreshes `source` when it is due (always when `force`): the due check is made again
    // once the lock is held, so that of two refreshers only the first spends the refresh token.
    RefreshOutcome Refresh(const TokenSource& source, bool force = false);

    int64_t Now() const;

  private:
    RefreshOptions options_;
};

}  // namespace korvalo
