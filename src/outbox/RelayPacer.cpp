// The pace and quota of each relay.
#include "outbox/RelayPacer.h"

#include <algorithm>

namespace korvalo {

// Keeps a history of sends per relay and answers from it when a message fits the rolling limits.
// When weighs the history but reserves nothing; a send counts only once Record adds it, while
// SetOthers swaps in the figures of the other workers. Both sort what they add to, because FreeAt
// relies on entries being oldest first.
int64_t TRelayPacer::FreeAt(const std::vector<Entry>& entries, int64_t now_ms, int64_t window_ms,
                            int64_t limit, int64_t adding, int64_t Entry::*amount) {
    int64_t used = 0;
    for (const Entry& e : entries)
        if (e.AtMs > now_ms - window_ms) used += e.*amount;
    // With a limit of 3 a minute and entries of one message at 0, 10000 and 20000 ms, a fourth at
    // 30000 does not fit; dropping the first leaves 2 + 1, so the answer is 60000.
    if (used + adding <= limit) return now_ms;
    // Oldest first: each entry that leaves the window frees its share.
    for (const Entry& e : entries) {
        // An entry exactly one window old no longer counts, so the time returned below is itself
        // already free.
        if (e.AtMs <= now_ms - window_ms) continue;
        used -= e.*amount;
        if (used + adding <= limit) return e.AtMs + window_ms;
    }
    // Reached only when `adding` alone exceeds `limit`; When rules that out before it calls.
    return now_ms + window_ms;
}

bool TRelayPacer::AnyQuota() const {
    return std::any_of(quotas_.begin(), quotas_.end(),
                       [](const auto& q) { return q.second.Any(); });
}

TRelayQuota TRelayPacer::QuotaOf(const std::string& relay) const {
    const auto it = quotas_.find(relay);
    return it == quotas_.end() ? TRelayQuota{} : it->second;
}

void TRelayPacer::Forget(int64_t now_ms) {
    for (auto& [relay, entries] : entries_)
        entries.erase(
            std::remove_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.AtMs <= now_ms - kDayWindowMs; }),
            entries.end());
}

void TRelayPacer::SetOthers(const std::vector<TRelayUsage>& usage, int64_t now_ms) {
    // The worker's own entries stay; the others go first, or each new reading would count them
    // twice.
    for (auto& [relay, entries] : entries_)
        entries.erase(
            std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.Own; }),
            entries.end());
    for (const TRelayUsage& u : usage)
        entries_[u.Relay].push_back({now_ms - u.AgeMs, u.Messages, u.Recipients, false});
    for (auto& [relay, entries] : entries_)
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.AtMs < b.AtMs; });
    Forget(now_ms);
}

void TRelayPacer::Record(const std::string& relay, int32_t recipients, int64_t now_ms) {
    // Without a quota nothing is stored, so no history builds up.
    if (!QuotaOf(relay).Any()) return;
    std::vector<Entry>& entries = entries_[relay];
    entries.push_back({now_ms, 1, recipients, true});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.AtMs < b.AtMs; });
}

TPaceVerdict TRelayPacer::When(const std::string& relay, int32_t recipients, int64_t now_ms) {
    const TRelayQuota quota = QuotaOf(relay);
    TPaceVerdict verdict;
    if (!quota.Any()) return verdict;
    const std::string label = relay == kMainRelayName ? relay : "[relay " + relay + "]";
    // Waiting cannot help here: 60 recipients never fit a quota of 50, even with an empty window.
    if (quota.RecipientsPerDay > 0 && recipients > quota.RecipientsPerDay) {
        verdict.When = TPaceVerdict::Never;
        verdict.Why = "the message has " + std::to_string(recipients) +
                      " recipients, more than max_recipients_per_day of " + label + " (" +
                      std::to_string(quota.RecipientsPerDay) + ")";
        return verdict;
    }
    // Trimming to the day window keeps all that the shorter minute window needs.
    Forget(now_ms);
    const std::vector<Entry>& entries = entries_[relay];
    int64_t at = now_ms;
    if (quota.MessagesPerMinute > 0) {
        const int64_t free =
            FreeAt(entries, now_ms, kMinuteWindowMs, quota.MessagesPerMinute, 1, &Entry::Messages);
        if (free > at) {
            at = free;
            verdict.Why = "max_messages_per_minute of " + label + " (" +
                          std::to_string(quota.MessagesPerMinute) + ") reached";
        }
    }
    if (quota.RecipientsPerDay > 0) {
        const int64_t free = FreeAt(entries, now_ms, kDayWindowMs, quota.RecipientsPerDay,
                                    recipients, &Entry::Recipients);
        // Both limits must hold, so the later time wins and Why names the limit that sets it.
        if (free > at) {
            at = free;
            verdict.Why = "max_recipients_per_day of " + label + " (" +
                          std::to_string(quota.RecipientsPerDay) + ") reached";
        }
    }
    if (at > now_ms) {
        verdict.When = TPaceVerdict::Later;
        verdict.AtMs = at;
    }
    return verdict;
}

}  // namespace korvalo
