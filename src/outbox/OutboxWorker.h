// The delivery service: claims due rows of KORVALO_OUTBOX, delivers them over one SMTP session,
// and records each row's outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "entry/Configuration.h"
#include "outbox/FirebirdClient.h"
#include "outbox/OutboxOptions.h"
#include "outbox/SmtpSession.h"

namespace korvalo {

// What wakes the service: a database event, a stop or reload request, or a time-out.
class TWakeup {
  public:
    using Clock = std::chrono::steady_clock;
    void NotifyEvent();
    void RequestStop();
    void RequestReload();
    bool StopRequested();
    bool TakeReload();
    bool TakeEvent();
    // Returns at `deadline`, or earlier when anything above was notified.
    void WaitUntil(Clock::time_point deadline);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool event_ = false;
    bool stop_ = false;
    bool reload_ = false;
};

// One claimed row, as the claim returned it.
struct TClaimedRow {
    int64_t Id = 0;
    std::string Sender, Recipients, Subject, Body, MessageId, Refused;
    std::optional<std::string> Pending;
    int32_t Attempts = 0;
};

class TOutboxWorker {
  public:
    TOutboxWorker(TOutboxOptions options, TWakeup& wakeup);
    ~TOutboxWorker();

    // The service (or one pass with --once). Returns the exit status.
    int Run();
    // --status: prints the report to `out`; returns 0, or 1 when failed rows or a queued row
    // older than an hour exist; 2 when the database cannot be reached.
    int PrintStatus(std::ostream& out);

  private:
    struct Mark;
    void Log(int32_t level, const std::string& text);
    bool LoadSettings(bool at_start);
    void Connect();
    void ConnectWithBackoff();
    std::vector<TClaimedRow> Claim();
    // Writes `marks` and claims up to `rows` rows in one transaction; `expired` counts the rows
    // whose lease had expired.
    std::vector<TClaimedRow> ClaimOn(TFirebirdConnection& db, const std::vector<Mark>& marks,
                                     int32_t rows, bool scan_leases, int32_t& expired) const;
    // The next batch is claimed on a second attachment while the current one is sent;
    // JoinClaimAhead waits for it (none started: an empty batch).
    void StartClaimAhead();
    std::vector<TClaimedRow> JoinClaimAhead();
    // The marks are written and committed on attachments of their own while the next rows are
    // sent, each transaction taking every mark made since the last one started. Before a
    // message goes, KeepMarksFlowing starts such a transaction on an idle writer (on a second
    // one only when enough marks wait), and waits for the oldest one in flight while
    // kMaxUnmarked messages are out without a committed mark.
    struct MarkWriter;
    void KeepMarksFlowing();
    void StartMarkFlush(bool any);
    void JoinMarkFlush(MarkWriter& writer);
    void JoinMarkFlushes();
    size_t Unmarked() const;
    void Deliver(const TClaimedRow& row);
    // Waits for the marks in flight, then writes and commits the rest on the first attachment.
    void FlushMarks();
    // The statements of FlushMarks, in the open transaction; marks_ stays as it is.
    void WriteMarks(TFirebirdConnection& db, const std::vector<Mark>& marks) const;
    void Release(const std::vector<TClaimedRow>& rows, size_t from, int64_t delay_seconds);
    int64_t MillisecondsUntilDue();
    void Purge();
    void CloseSession() noexcept;
    void Pace();

    TOutboxOptions options_;
    TWakeup& wakeup_;
    TConfiguration config_;
    std::string password_;
    std::string owner_;
    std::string host_name_;
    std::unique_ptr<TFirebirdConnection> db_;
    std::unique_ptr<TOutboxSmtpSession> smtp_;
    std::vector<Mark> marks_;
    std::unique_ptr<TFirebirdConnection> db_ahead_;
    std::future<std::vector<TClaimedRow>> ahead_;
    int32_t claim_rows_ = 0;     // rows asked for by the last claim
    int32_t ahead_expired_ = 0;  // the count of expired leases of the claim in flight
    std::vector<std::unique_ptr<MarkWriter>> writers_;
    uint64_t flushes_started_ = 0;
    TWakeup::Clock::time_point backoff_until_{};
    int64_t session_backoff_ = 0;
    TWakeup::Clock::time_point last_send_{};
    TWakeup::Clock::time_point next_purge_{};
    TWakeup::Clock::time_point next_lease_scan_{};
    bool events_ = false;
};

// The message identifier of a row (RFC 5322 3.6.4): made once, stored, reused on retries.
std::string MakeMessageId(int64_t row_id, const std::string& host_name);

}  // namespace korvalo
