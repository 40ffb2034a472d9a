// The pace and quota of each relay: what it took over the last 24 hours (this worker's own
// sends as they go, the other workers' as the database counts them), and when it may take a
// message of so many recipients.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "entry/Configuration.h"
#include "outbox/OutboxStore.h"

namespace korvalo {

// The windows the providers count in: messages over a rolling minute, recipients over a rolling
// 24 hours.
inline constexpr int64_t kMinuteWindowMs = 60 * 1000;
inline constexpr int64_t kDayWindowMs = 24 * 60 * 60 * 1000;

struct TPaceVerdict {
    enum Kind { Now, Later, Never } When = Now;
    int64_t AtMs = 0;  // Later: the earliest time the relay can take it
    std::string Why;   // Later, Never: which limit
};

// Times are milliseconds of one monotonic clock the caller keeps (tests pass their own).
// Thread safety: one thread uses an instance.
class TRelayPacer {
  public:
    void SetQuotas(std::map<std::string, TRelayQuota> quotas) { quotas_ = std::move(quotas); }
    bool AnyQuota() const;
    TRelayQuota QuotaOf(const std::string& relay) const;

    // Replaces what the other workers took with `usage`, read at `now_ms`.
    void SetOthers(const std::vector<TRelayUsage>& usage, int64_t now_ms);
    // A message of `recipients` recipients this worker sent through `relay` at `now_ms`.
    void Record(const std::string& relay, int32_t recipients, int64_t now_ms);

    // Whether `relay` may take a message of `recipients` recipients at `now_ms`, and if not,
    // from when on (Never: more recipients than its whole daily quota).
    TPaceVerdict When(const std::string& relay, int32_t recipients, int64_t now_ms);

  private:
    struct Entry {
        int64_t AtMs = 0;
        int64_t Messages = 0, Recipients = 0;
        bool Own = false;
    };
    void Forget(int64_t now_ms);
    // The earliest time at which `entries` (oldest first) hold no more than `limit` - `adding`
    // of `amount` within `window_ms` before it; `now_ms` when they already do.
    static int64_t FreeAt(const std::vector<Entry>& entries, int64_t now_ms, int64_t window_ms,
                          int64_t limit, int64_t adding, int64_t Entry::*amount);

    std::map<std::string, TRelayQuota> quotas_;
    std::map<std::string, std::vector<Entry>> entries_;  // by relay, oldest first
};

}  // namespace korvalo
