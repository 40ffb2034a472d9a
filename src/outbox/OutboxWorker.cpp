// The delivery service.
#include "outbox/OutboxWorker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <ostream>
#include <random>
#include <sstream>
#include <utility>

#include "entry/ActivityLog.h"
#include "outbox/FirebirdOutboxStore.h"
#include "outbox/MetricsFile.h"
#include "outbox/StatusReport.h"
#include "runtime/Exception.h"

namespace korvalo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The most rows of one claim ahead.
constexpr int32_t kMaxClaimRows = 100;
constexpr int64_t kDbRetryMax = 60;
// The scan for rows whose lease ran out or whose owner is gone walks every 'sending' row: at
// the start (a restarted worker takes back its dead predecessor's rows at once), then once a
// minute, and again at the next claim while it finds a whole batch of them.
constexpr auto kLeaseScanEvery = std::chrono::seconds(60);
// Events held that are written at once, without waiting for the next second.
constexpr size_t kEventsAtOnce = 100;

std::string RandomHex(size_t digits) {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    std::ostringstream out;
    out << std::hex << std::setfill('0');
    for (size_t i = 0; i < digits; i += 16) out << std::setw(16) << engine();
    return out.str().substr(0, digits);
}

std::string LocalHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace

std::vector<int64_t> TOutboxWorker::Batch::RestIds() const {
    std::vector<int64_t> ids;
    for (size_t i = Next; i < Rows.size(); ++i) ids.push_back(Rows[i].Id);
    return ids;
}

TOutboxWorker::TOutboxWorker(TOutboxOptions options, TWakeup& wakeup)
    : TOutboxWorker(std::move(options), wakeup, nullptr) {
    make_store_ = [this](const std::string& owner) -> std::unique_ptr<TOutboxStore> {
        return std::make_unique<TFirebirdOutboxStore>(
            TFirebirdStoreSettings{options_.Database, options_.User, password_,
                                   options_.GiveUpAfter},
            owner);
    };
}

TOutboxWorker::TOutboxWorker(TOutboxOptions options, TWakeup& wakeup,
                             TOutboxStoreFactory make_store, TRowAttempt::Composer composer)
    : options_(std::move(options)), wakeup_(wakeup), make_store_(std::move(make_store)) {
    owner_ = LocalHostName() + ":" + std::to_string(::getpid()) + ":" + RandomHex(8);
    marks_ = std::make_unique<TMarkPipeline>([this] { return make_store_(owner_); });
    TAttemptSettings settings;
    if (options_.Timeout > 0)
        settings.Timeouts = TSmtpTimeouts::Uniform(static_cast<int32_t>(options_.Timeout * 1000));
    settings.RetryInitial = options_.RetryInitial;
    settings.RetryMax = options_.RetryMax;
    settings.LogPath = options_.Log;
    settings.NowMs = [this] { return NowMs(); };
    attempt_ = std::make_unique<TRowAttempt>(std::move(settings), std::move(composer));
    attempt_->SetPacer(&pacer_);
    // A failure of the content attachment drops it; the next row attaches anew.
    auto guarded = [this](auto call) {
        try {
            return call(ContentStore());
        } catch (...) {
            if (content_store_) content_store_->Abandon();
            content_store_.reset();
            throw;
        }
    };
    attempt_->SetContentSource(
        {[guarded](int64_t id) {
             return guarded([id](TOutboxStore& s) { return s.OpenAttachment(id); });
         },
         [guarded] { return guarded([](TOutboxStore& s) { return s.MaxMessageSize(); }); },
         [this] {
             if (content_store_) content_store_->EndContentRead();
         }});
}

TOutboxStore& TOutboxWorker::ContentStore() {
    if (!content_store_) {
        content_store_ = make_store_(owner_);
        content_store_->Attach();
    }
    return *content_store_;
}

TOutboxWorker::~TOutboxWorker() {
    if (ahead_.valid()) ahead_.wait();
    marks_.reset();
    attempt_.reset();
    content_store_.reset();
}

void TOutboxWorker::Log(int32_t level, const std::string& text) {
    WriteLog(options_.Log, level, text);
    if (text.rfind("#ERROR", 0) == 0) event_log_.Add(kEventError, text);
}

void TOutboxWorker::Note(const std::string& text) {
    WriteLog(options_.Log, 0, text);
    event_log_.Add(kEventInfo, text);
}

void TOutboxWorker::WriteEvents(bool now) {
    if (!store_ || event_log_.Empty() || Clock::now() < next_event_write_) return;
    // While rows go, one transaction a second at most (a run of failing rows would otherwise
    // add one for each).
    if (!now && event_log_.Held() < kEventsAtOnce && Clock::now() - events_written_ < seconds(1))
        return;
    try {
        store_->WriteEvents(event_log_.Pending(), owner_);
        event_log_.Clear();
        events_written_ = Clock::now();
        events_failing_ = false;
    } catch (const EDatabaseError& e) {
        if (e.Kind() == TDbErrorKind::ConnectionLost) throw;
        // Not an event itself: it would wait for the same table. Delivery goes on; the log says
        // it once, and the worker tries again every minute.
        if (!events_failing_)
            WriteLog(options_.Log, 0,
                     "#ERROR (-2)# - korvalo-outbox: cannot write KORVALO_EVENT_LOG: " +
                         std::string(e.what()) + "; the events are held (at most " +
                         std::to_string(kMaxHeldEvents) + ") and tried again every " +
                         std::to_string(kDbRetryMax) + " s");
        events_failing_ = true;
        next_event_write_ = Clock::now() + seconds(kDbRetryMax);
    }
}

void TOutboxWorker::WriteMetrics(std::chrono::seconds min_gap) {
    if (options_.Metrics.empty() || !store_) return;
    const Clock::time_point now = Clock::now();
    if (metrics_written_ != Clock::time_point{} && now - metrics_written_ < min_gap) return;
    metrics_written_ = now;
    TOutboxMetrics metrics;
    try {
        metrics.Counts = store_->ReadCounts();
    } catch (const EDatabaseError& e) {
        if (e.Kind() == TDbErrorKind::ConnectionLost) throw;
        if (!metrics_failing_)
            Log(0, "#ERROR (-2)# - korvalo-outbox: cannot count the rows for the metrics: " +
                       std::string(e.what()));
        metrics_failing_ = true;
        return;
    }
    if (metrics.Counts.LastSentAge >= 0)
        metrics.LastSentUnix =
            static_cast<int64_t>(std::time(nullptr)) - metrics.Counts.LastSentAge;
    // Every relay of the chain, failed or not, so that each series starts at 0.
    metrics.RelayErrors[RelayKey(config_.Main)];
    for (const TConfiguration& fallback : config_.Main.Fallbacks)
        metrics.RelayErrors[RelayKey(fallback)];
    for (const auto& [name, group] : config_.Groups) metrics.RelayErrors[RelayKey(group)];
    for (const auto& [relay, n] : relay_errors_) metrics.RelayErrors[relay] = n;
    try {
        WriteFileAtomically(options_.Metrics, FormatOutboxMetrics(metrics));
        if (metrics_failing_) Note("korvalo-outbox: metrics written to " + options_.Metrics);
        metrics_failing_ = false;
    } catch (const EMetricsFileError& e) {
        if (!metrics_failing_) Log(0, "#ERROR (-2)# - korvalo-outbox: " + std::string(e.what()));
        metrics_failing_ = true;
    }
}

int64_t TOutboxWorker::NowMs() const {
    return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

void TOutboxWorker::TakeUsage(const TClaimResult& claimed) {
    if (pacer_.AnyQuota()) pacer_.SetOthers(claimed.Usage, NowMs());
}

bool TOutboxWorker::LoadSettings(bool at_start) {
    try {
        config_ = LoadOutboxConfiguration(options_.Config);
        LogLevel.store(config_.Main.LogLevel);
        pacer_.SetQuotas(config_.Quotas);
        // With one relay a pause of it is a pause of the worker; with more, each relay pauses
        // by itself and the rows of the others go on.
        attempt_->SetRelayPauses(!config_.Groups.empty() || !config_.Unusable.empty() ||
                                 !config_.Main.Fallbacks.empty());
        for (const auto& [name, why] : config_.Unusable)
            Log(0, "#ERROR (-1)# - korvalo-outbox: [" + RelaySection(name) +
                       "] cannot be used, rows that name it fail: " + why);
        return true;
    } catch (...) {
        const std::string why = CurrentExceptionText();
        Log(0, "#ERROR (-1)# - korvalo-outbox: " + why +
                   (at_start ? "" : " (the settings read before stay in use)"));
        // The program stops: the reason goes to standard error too (the log may be what is
        // wrong).
        if (at_start) std::cerr << "korvalo-outbox: " << why << "\n";
        return false;
    }
}

void TOutboxWorker::Connect() {
    store_ = make_store_(owner_);
    store_->Attach();
}

void TOutboxWorker::ConnectWithBackoff() {
    int64_t delay = 1;
    bool logged = false;
    while (!wakeup_.StopRequested()) {
        try {
            Connect();
            if (logged || lost_) Note("korvalo-outbox: database connection restored");
            lost_ = false;
            // A new attachment: the events held go on it at once, not a minute after a write
            // refused on the one before.
            next_event_write_ = Clock::time_point{};
            break;
        } catch (const EDatabaseError& e) {
            if (store_) store_->Abandon();
            store_.reset();
            Log(0, "#ERROR (-2)# - korvalo-outbox: cannot attach " + options_.Database + ": " +
                       e.what() + "; next try in " + std::to_string(delay) + " s");
            logged = true;
            wakeup_.WaitUntil(Clock::now() + seconds(delay));
            wakeup_.TakeEvent();
            delay = std::min(delay * 2, kDbRetryMax);
        }
    }
    if (store_) ListenForEvents();
}

void TOutboxWorker::ListenForEvents() {
    std::string why;
    events_ = store_->ListenForEvent([this] { wakeup_.NotifyEvent(); }, why);
    Log(0, events_ ? "korvalo-outbox: event queue KORVALO_OUTBOX accepted; scanning every " +
                         std::to_string(options_.Poll) + " s as well"
                   : "korvalo-outbox: event queue refused (" + why + "); polling every " +
                         std::to_string(options_.Poll) + " s only");
}

int32_t TOutboxWorker::RowsWithinLease(int32_t wanted) const {
    double pace = seconds_per_row_;
    if (options_.MaxPerMinute > 0) pace = std::max(pace, 60.0 / options_.MaxPerMinute);
    if (pace <= 0) return wanted;
    const double fit = (options_.LeaseSeconds / 2.0) / pace;
    return static_cast<int32_t>(std::clamp<double>(fit, 1, wanted));
}

TOutboxWorker::Batch TOutboxWorker::Claim() {
    TClaimRequest request;
    request.ScanLeases = Clock::now() >= next_lease_scan_;
    request.LeaseSeconds = options_.LeaseSeconds;
    claim_rows_ = RowsWithinLease(options_.BatchSize);
    request.Rows = claim_rows_;
    request.ReadUsage = pacer_.AnyQuota();
    Batch batch;
    batch.LeasedAt = Clock::now();
    // Marks not yet written go with the claim, in its transaction.
    TClaimResult claimed = store_->Claim(marks_->Waiting(), request);
    marks_->ClearWaiting();
    marks_->AddLost(claimed.Lost);
    TakeUsage(claimed);
    if (request.ScanLeases) next_lease_scan_ = Clock::now() + kLeaseScanEvery;
    if (claimed.TakenBack >= request.Rows) next_lease_scan_ = Clock::now();
    batch.Rows = std::move(claimed.Rows);
    return batch;
}

void TOutboxWorker::StartClaimAhead() {
    if (ahead_.valid()) return;
    if (!ahead_store_) ahead_store_ = make_store_(owner_);
    TClaimRequest request;
    request.ScanLeases = Clock::now() >= next_lease_scan_;
    if (request.ScanLeases) next_lease_scan_ = Clock::now() + kLeaseScanEvery;
    request.LeaseSeconds = options_.LeaseSeconds;
    // While the queue keeps giving whole batches, each claim ahead takes twice as many rows as
    // the one before, up to kMaxClaimRows (fewer commits per message on a long queue), and no
    // more than fit in half the lease.
    claim_rows_ = RowsWithinLease(std::min(std::max(claim_rows_, options_.BatchSize) * 2,
                                           std::max(options_.BatchSize, kMaxClaimRows)));
    request.Rows = claim_rows_;
    request.ReadUsage = pacer_.AnyQuota();
    TOutboxStore* store = ahead_store_.get();
    ahead_started_ = Clock::now();
    // The attachment is made on the task's thread, while messages go.
    ahead_ = std::async(std::launch::async, [store, request] {
        if (!store->Attached()) store->Attach();
        return store->Claim({}, request);
    });
}

TOutboxWorker::Batch TOutboxWorker::JoinClaimAhead() {
    Batch batch;
    if (!ahead_.valid()) return batch;
    try {
        TClaimResult claimed = ahead_.get();
        TakeUsage(claimed);
        if (claimed.TakenBack >= claim_rows_) next_lease_scan_ = Clock::now();
        batch.Rows = std::move(claimed.Rows);
        batch.LeasedAt = ahead_started_;
        return batch;
    } catch (...) {
        // Nothing of that transaction holds; the second attachment is made anew.
        if (ahead_store_) ahead_store_->Abandon();
        ahead_store_.reset();
        throw;
    }
}

void TOutboxWorker::DropRest(Batch& batch, const std::string& why) {
    if (batch.Empty()) return;
    Log(0, "#ERROR (-2)# - korvalo-outbox: " + why + "; the other " +
               std::to_string(batch.Rows.size() - batch.Next) +
               " row(s) of the batch are not sent by this worker");
    // Those still ours go back to the queue at once; the others are another worker's now.
    std::vector<int64_t> rest = batch.RestIds();
    batch.Rows.clear();
    batch.Next = 0;
    store_->Release(rest, 0);
}

std::vector<int64_t> TOutboxWorker::ReportLost() {
    std::vector<int64_t> lost = marks_->TakeLost();
    for (int64_t id : lost)
        Log(0, "#ERROR (-2)# - outbox row " + std::to_string(id) +
                   ": sent, but its lease had passed to another worker before its outcome was "
                   "written");
    return lost;
}

void TOutboxWorker::KeepLease(Batch& batch) {
    const std::vector<int64_t> lost = ReportLost();
    if (!lost.empty()) {
        DropRest(batch, "the lease of row " + std::to_string(lost.front()) + " was lost");
        return;
    }
    if (batch.Empty()) return;
    const auto half = milliseconds(options_.LeaseSeconds * 500);
    if (Clock::now() - batch.LeasedAt < half) return;
    const Clock::time_point asked = Clock::now();
    const std::vector<int64_t> ids = batch.RestIds();
    const std::vector<int64_t> renewed = store_->RenewLeases(ids, options_.LeaseSeconds);
    if (renewed.size() == ids.size()) {
        batch.LeasedAt = asked;
        return;
    }
    int64_t gone = 0;
    for (int64_t id : ids)
        if (std::find(renewed.begin(), renewed.end(), id) == renewed.end()) {
            gone = id;
            break;
        }
    DropRest(batch, "the lease of row " + std::to_string(gone) +
                        " had passed to another worker when it was renewed");
}

void TOutboxWorker::Pace() {
    if (options_.MaxPerMinute <= 0) return;
    const auto spacing = milliseconds(60000 / options_.MaxPerMinute);
    const auto next = last_send_ + spacing;
    while (Clock::now() < next && !wakeup_.StopRequested()) wakeup_.WaitUntil(next);
}

void TOutboxWorker::Deliver(const TClaimedRow& row) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point last_send = last_send_;
    last_send_ = start;
    TAttemptOutcome outcome = attempt_->Attempt(row, config_);
    for (const std::string& error : outcome.LoggedErrors) event_log_.Add(kEventError, error);
    for (const std::string& relay : outcome.FailedRelays) ++relay_errors_[relay];
    if (outcome.Mark.State == TRowState::Wait) {
        // Nothing went: neither the pace nor --max-per-minute counts it.
        last_send_ = last_send;
        marks_->Add(std::move(outcome.Mark));
        return;
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // The pace of the last rows, for the size of the next claims.
    seconds_per_row_ = seconds_per_row_ == 0 ? took : 0.8 * seconds_per_row_ + 0.2 * took;
    if (outcome.Backoff && outcome.PausedSeconds > 0) {
        Log(0, "#ERROR (-2)# - korvalo-outbox: " + outcome.BackoffReason + "; pausing " +
                   (outcome.BackoffRelay == kMainRelayName
                        ? std::string(kMainRelayName)
                        : "[" + RelaySection(outcome.BackoffRelay) + "]") +
                   " for " + std::to_string(outcome.PausedSeconds) + " s");
    } else if (outcome.Backoff) {
        session_backoff_ = session_backoff_ == 0
                               ? options_.RetryInitial
                               : std::min(session_backoff_ * 2, options_.RetryMax);
        backoff_until_ = Clock::now() + seconds(session_backoff_);
        told_paused_ = false;
        attempt_->CloseSession();
        Log(0, "#ERROR (-2)# - korvalo-outbox: " + outcome.BackoffReason + "; pausing for " +
                   std::to_string(session_backoff_) + " s");
    } else if (outcome.Mark.State == TRowState::Sent) {
        session_backoff_ = 0;
    }
    marks_->Add(std::move(outcome.Mark));
}

void TOutboxWorker::Release(Batch& batch, int64_t delay_seconds) {
    std::vector<int64_t> rest = batch.RestIds();
    batch.Rows.clear();
    batch.Next = 0;
    store_->Release(rest, delay_seconds);
}

void TOutboxWorker::Purge() {
    if (Clock::now() >= next_usage_purge_) {
        next_usage_purge_ = Clock::now() + std::chrono::hours(1);
        store_->PurgeRelayUsage();
    }
    if (Clock::now() < next_purge_) return;
    next_purge_ = Clock::now() + std::chrono::hours(1);
    auto purge = [&](int64_t days, uint64_t (TOutboxStore::*call)(int64_t), const char* what) {
        if (days <= 0) return;
        try {
            const uint64_t deleted = ((*store_).*call)(days);
            if (deleted > 0)
                Log(1, "korvalo-outbox: purged " + std::to_string(deleted) + " " + what +
                           " older than " + std::to_string(days) + " days");
        } catch (const EDatabaseError& e) {
            // A purge the login may not do (a grant missing) leaves delivery alone.
            if (e.Kind() == TDbErrorKind::ConnectionLost) throw;
            Log(0, std::string("#ERROR (-2)# - korvalo-outbox: cannot purge ") + what + ": " +
                       e.what());
        }
    };
    purge(options_.PurgeAfterDays, &TOutboxStore::PurgeSent, "sent row(s)");
    purge(options_.PurgeFailedAfterDays, &TOutboxStore::PurgeFailed, "failed row(s)");
    purge(options_.PurgeEventLogAfterDays, &TOutboxStore::PurgeEventLog, "event(s) of the log");
}

int TOutboxWorker::Run() {
    try {
        if (!options_.PasswordFile.empty()) password_ = ReadPasswordFile(options_.PasswordFile);
    } catch (...) {
        const std::string why = CurrentExceptionText();
        Log(0, "#ERROR (-1)# - korvalo-outbox: " + why);
        std::cerr << "korvalo-outbox: " << why << "\n";
        return 2;
    }
    if (!LoadSettings(true)) return 2;
    Note(std::string("korvalo-outbox: started") + (options_.Once ? " (--once)" : "") +
         ", database " + options_.Database + ", SMTP " + config_.Main.SmtpHost + ":" +
         std::to_string(config_.Main.SmtpPort));
    auto refuse = [&](const EOutboxSchemaError& e) {
        Log(0, "#ERROR (-1)# - korvalo-outbox: " + std::string(e.what()));
        std::cerr << "korvalo-outbox: " << e.what() << "\n";
        return 2;
    };
    try {
        if (options_.Once) {
            try {
                Connect();
            } catch (const EDatabaseError& e) {
                Log(0, "#ERROR (-2)# - korvalo-outbox: cannot attach " + options_.Database + ": " +
                           e.what());
                std::cerr << "korvalo-outbox: cannot attach " << options_.Database << ": "
                          << e.what() << "\n";
                return 1;
            }
        } else {
            ConnectWithBackoff();
        }
    } catch (const EOutboxSchemaError& e) {
        return refuse(e);
    }
    int64_t db_delay = 1;
    Batch batch;
    while (true) {
        try {
            if (!store_) {
                if (options_.Once) return 1;
                ConnectWithBackoff();
                if (!store_) break;  // stopped while reconnecting
            }
            if (wakeup_.TakeReload()) {
                if (LoadSettings(false)) {
                    attempt_->CloseSession();
                    Note("korvalo-outbox: settings reloaded, SMTP " + config_.Main.SmtpHost + ":" +
                         std::to_string(config_.Main.SmtpPort));
                }
            }
            store_->RearmEvents();
            WriteEvents(false);
            WriteMetrics(seconds(options_.Poll));
            if (wakeup_.StopRequested()) {
                Batch ahead = JoinClaimAhead();
                Release(batch, 0);
                Release(ahead, 0);
                marks_->FlushOn(*store_);
                break;
            }
            KeepLease(batch);
            if (!batch.Empty()) {
                if (Clock::now() < backoff_until_) {
                    Batch ahead = JoinClaimAhead();
                    Release(batch, session_backoff_);
                    Release(ahead, session_backoff_);
                    continue;
                }
                // A full batch: more rows are likely due, so the next batch is claimed while
                // this one is sent.
                if (batch.Next == 0 && static_cast<int32_t>(batch.Rows.size()) >= claim_rows_)
                    StartClaimAhead();
                Pace();
                if (wakeup_.StopRequested()) continue;
                marks_->KeepFlowing();
                Deliver(batch.Rows[batch.Next]);
                ++batch.Next;
                continue;
            }
            batch = Batch{};
            if (ahead_.valid()) {
                batch = JoinClaimAhead();
                db_delay = 1;
                if (!batch.Empty()) continue;
            }
            if (Clock::now() < backoff_until_) {
                marks_->FlushOn(*store_);
                WriteEvents(true);
                WriteMetrics(seconds(options_.Once ? 0 : 1));
                if (options_.Once) break;
                wakeup_.WaitUntil(backoff_until_);
                // Mail queued or retried meanwhile waits for the end of the pause: the server
                // asked for it (or could not be reached).
                if (wakeup_.TakeEvent() && !told_paused_ && Clock::now() < backoff_until_) {
                    told_paused_ = true;
                    Log(0,
                        "korvalo-outbox: mail was queued or retried while sending is paused "
                        "for the server; it goes when the pause ends, in " +
                            std::to_string(
                                std::chrono::duration_cast<seconds>(backoff_until_ - Clock::now())
                                    .count() +
                                1) +
                            " s");
                }
                continue;
            }
            Purge();
            wakeup_.TakeEvent();
            batch = Claim();
            db_delay = 1;
            if (!batch.Empty()) continue;
            marks_->FlushOn(*store_);
            WriteEvents(true);
            WriteMetrics(seconds(options_.Once ? 0 : 1));
            if (options_.Once) break;
            // A callback that came after the queue at the top of the loop has used up that
            // queue, and a commit between it and a new queue posts to no one: queue again and
            // scan once more before waiting, or that mail would wait for the next poll.
            if (store_->RearmEvents()) continue;
            const int64_t due = store_->MillisecondsUntilDue();
            int64_t wait = options_.Poll * 1000;
            if (due >= 0) wait = std::min(wait, std::max<int64_t>(due, 10));
            wakeup_.WaitUntil(Clock::now() + milliseconds(wait));
        } catch (const EOutboxSchemaError& e) {
            return refuse(e);
        } catch (const EDatabaseError& e) {
            // The marks in flight end first (a failed transaction leaves them to be written
            // again), and so does a claim in flight on the second attachment; the rows it
            // claimed join the batch.
            try {
                marks_->JoinAll();
            } catch (const EDatabaseError&) {
            }
            if (ahead_.valid()) {
                try {
                    Batch more = JoinClaimAhead();
                    batch.Rows.insert(batch.Rows.end(), std::make_move_iterator(more.Rows.begin()),
                                      std::make_move_iterator(more.Rows.end()));
                } catch (const EDatabaseError&) {
                }
            }
            // The rows claimed and the marks not yet committed stay in memory: the leases are
            // this worker's until they expire, so the marks can still be written.
            if (e.Kind() == TDbErrorKind::ConnectionLost || !store_ || options_.Once) {
                Log(0, "#ERROR (-2)# - korvalo-outbox: database connection lost: " +
                           std::string(e.what()) + "; reconnecting in " + std::to_string(db_delay) +
                           " s");
                if (store_) store_->Abandon();
                store_.reset();
                lost_ = true;
                if (options_.Once) return 1;
            } else {
                Log(0, "#ERROR (-2)# - korvalo-outbox: database error: " + std::string(e.what()));
            }
            wakeup_.WaitUntil(Clock::now() + seconds(db_delay));
            db_delay = std::min(db_delay * 2, kDbRetryMax);
        }
    }
    // The last marks were written after the last look at the leases.
    ReportLost();
    attempt_->CloseSession();
    Note("korvalo-outbox: stopped");
    // The last events, when the database is there; the text log has them in any case.
    next_event_write_ = Clock::time_point{};
    try {
        WriteEvents(true);
    } catch (const EDatabaseError&) {
    }
    return 0;
}

int TOutboxWorker::PrintStatus(std::ostream& out) {
    try {
        if (!options_.PasswordFile.empty()) password_ = ReadPasswordFile(options_.PasswordFile);
        Connect();
        // The quotas as the configuration names them; without it the counts alone.
        std::map<std::string, TRelayQuota> quotas;
        struct stat info {};
        if (::stat(options_.Config.c_str(), &info) == 0) {
            try {
                quotas = LoadOutboxConfiguration(options_.Config).Quotas;
            } catch (...) {
                out << "korvalo-outbox: the quotas are not shown: " << CurrentExceptionText()
                    << "\n";
            }
        }
        return WriteStatusReport(store_->ReadStatus(), out, quotas);
    } catch (...) {
        out << "korvalo-outbox: " << CurrentExceptionText() << "\n";
        return 2;
    }
}

}  // namespace korvalo
