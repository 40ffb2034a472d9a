// The delivery service: claims due rows of the queue, delivers them over one SMTP session, and
// records each row's outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "entry/Configuration.h"
#include "outbox/EventBuffer.h"
#include "outbox/MarkPipeline.h"
#include "outbox/OutboxOptions.h"
#include "outbox/OutboxStore.h"
#include "outbox/RelayPacer.h"
#include "outbox/RowAttempt.h"
#include "runtime/Wakeup.h"

namespace korvalo {

// Thread safety: Run and PrintStatus run on the caller's thread, which alone touches every
// member, with two exceptions: the claim ahead's task uses ahead_store_ and writes
// ahead_result_ from StartClaimAhead until JoinClaimAhead; the event callback of the queue
// touches only the TWakeup (itself thread-safe). The mark writers' tasks are TMarkPipeline's.
class TOutboxWorker {
  public:
    // A worker on the Firebird database of `options`.
    TOutboxWorker(TOutboxOptions options, TWakeup& wakeup);
    // A worker on the stores `make_store` makes, composing with `composer` (tests).
    TOutboxWorker(TOutboxOptions options, TWakeup& wakeup, TOutboxStoreFactory make_store,
                  TRowAttempt::Composer composer = {});
    ~TOutboxWorker();

    // The service (or one pass with --once). Returns the exit status.
    int Run();
    // --status: prints the report to `out`; returns 0, or 1 when failed or stuck rows or a
    // queued row older than an hour exist; 2 when the database cannot be reached.
    int PrintStatus(std::ostream& out);

    // The owner name its claims carry: host:pid:random.
    const std::string& Owner() const noexcept { return owner_; }

  private:
    using Clock = TWakeup::Clock;
    // The rows in hand: claimed together, sent in order.
    struct Batch {
        std::vector<TClaimedRow> Rows;
        size_t Next = 0;               // first row not attempted yet
        Clock::time_point LeasedAt{};  // when the lease of the rows was last set
        bool Empty() const { return Next >= Rows.size(); }
        std::vector<int64_t> RestIds() const;
    };

    // Writes the text log; an error (a "#ERROR" line) goes to the event log too.
    void Log(int32_t level, const std::string& text);
    // A line of the text log that the event log gets as information (start, stop, back).
    void Note(const std::string& text);
    // Writes the events held when the database can take them: `now`, or when a second has
    // passed since the last write or many wait. Raises only for a lost connection; any other
    // failure keeps them (bounded) for a later try.
    void WriteEvents(bool now);
    // --metrics: writes the file when `min_gap` has passed since the last write.
    void WriteMetrics(std::chrono::seconds min_gap);
    bool LoadSettings(bool at_start);
    void Connect();
    void ConnectWithBackoff();
    void ListenForEvents();
    // The rows a claim may take: no more than can be sent within half the lease at the pace
    // measured so far (and --max-per-minute), so that the renewal comes before the lease ends.
    int32_t RowsWithinLease(int32_t wanted) const;
    Batch Claim();
    // The next batch is claimed on a second attachment while the current one is sent;
    // JoinClaimAhead waits for it (none started: an empty batch).
    void StartClaimAhead();
    Batch JoinClaimAhead();
    // Renews the lease of the batch's rows at half the lease; drops the rest of the batch when
    // a renewal or a mark shows that a row has passed to another owner.
    void KeepLease(Batch& batch);
    // Logs the rows whose mark found another owner; returns them.
    std::vector<int64_t> ReportLost();
    void DropRest(Batch& batch, const std::string& why);
    void Deliver(const TClaimedRow& row);
    void Release(Batch& batch, int64_t delay_seconds);
    void Purge();
    void Pace();

    TOutboxOptions options_;
    TWakeup& wakeup_;
    TOutboxStoreFactory make_store_;
    TOutboxConfiguration config_;
    TRelayPacer pacer_;
    int64_t NowMs() const;
    // What other workers took through the relays, from a claim's result.
    void TakeUsage(const TClaimResult& claimed);
    std::string password_;
    std::string owner_;
    std::unique_ptr<TOutboxStore> store_;
    std::unique_ptr<TMarkPipeline> marks_;
    std::unique_ptr<TRowAttempt> attempt_;
    std::unique_ptr<TOutboxStore> ahead_store_;
    // The attachment that reads the files of a row while it is sent (worker thread only).
    std::unique_ptr<TOutboxStore> content_store_;
    TOutboxStore& ContentStore();
    std::future<TClaimResult> ahead_;
    Clock::time_point ahead_started_{};
    int32_t claim_rows_ = 0;  // rows asked for by the last claim
    Clock::time_point backoff_until_{};
    int64_t session_backoff_ = 0;
    bool told_paused_ = false;  // an event during this pause was logged
    Clock::time_point last_send_{};
    double seconds_per_row_ = 0;  // the measured pace (moving average)
    Clock::time_point next_purge_{};
    Clock::time_point next_usage_purge_{};
    Clock::time_point next_lease_scan_{};
    bool events_ = false;
    bool lost_ = false;  // the connection was lost; the next attach tells it is back
    // The event log's events not yet written, and when to try again after a failure.
    TEventBuffer event_log_;
    Clock::time_point next_event_write_{}, events_written_{};
    bool events_failing_ = false;
    // Relay failures since the start, by RelayKey; when the metrics were last written.
    std::map<std::string, uint64_t> relay_errors_;
    Clock::time_point metrics_written_{};
    bool metrics_failing_ = false;
};

}  // namespace korvalo
