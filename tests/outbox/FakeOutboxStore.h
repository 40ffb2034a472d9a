// An in-memory queue with the rules of the outbox table, shared by the fake stores of one or
// more workers: claims, leases and their owners, marks, renewals, releases.
#pragma once

#include <ibase.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "outbox/OutboxStore.h"

namespace korvalo::test {

struct FakeRow {
    TClaimedRow Row;  // texts and counts as stored; Pending as the column
    std::string Status = kStatusQueued;
    // Both are seconds on the queue's own clock. NextAttempt counts while the row is queued,
    // LeaseUntil while it is being sent; the one not in use keeps its old value.
    double NextAttempt = 0, LeaseUntil = 0;
    std::string Owner, LastError, Reply, RelayUsed;
};

// An entry of the relays' usage table.
struct FakeUsage {
    std::string Relay, Owner, Error;
    double At = 0;
    // An entry that records a relay error has 0 in both counts, which is how Claim leaves it out
    // of the usage it reports.
    int64_t Messages = 0, Recipients = 0;
};

// Thread safety: every member takes mutex_; the stores of several threads share one queue.
class FakeQueue {
  public:
    double Now() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return NowLocked();
    }
    // Moves the queue's clock (leases, due times) forward.
    void Advance(double seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only shifts the time that later calls see. It wakes no waiting thread, and a lease that
        // has run out stays as it is until a claim scans for it.
        offset_ += seconds;
    }
    int64_t Add(const std::string& sender, const std::string& recipients,
                const std::string& subject = "s", const std::string& body = "b") {
        std::lock_guard<std::mutex> lock(mutex_);
        FakeRow r;
        r.Row.Id = ++last_id_;
        r.Row.Sender = sender;
        r.Row.Recipients = recipients;
        r.Row.Subject = subject;
        r.Row.Body = body;
        // Due at once: the next claim takes rows whose time is not later than its own. Ids start
        // at 1 and rise by one.
        r.NextAttempt = NowLocked();
        rows_[r.Row.Id] = r;
        return r.Row.Id;
    }
    // A row claimed by `owner` whose lease ends `lease_in` seconds from now.
    void Hold(int64_t id, const std::string& owner, double lease_in) {
        std::lock_guard<std::mutex> lock(mutex_);
        FakeRow& r = rows_.at(id);
        r.Status = kStatusSending;
        r.Owner = owner;
        // A negative lease_in gives a lease that has already run out. As in the other calls that
        // take an id, at() throws for an unknown row.
        r.LeaseUntil = NowLocked() + lease_in;
    }
    // The row goes through relay group `relay` (RELAY).
    void SetRelay(int64_t id, const std::string& relay) {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.at(id).Row.Relay = relay;
    }
    // A queued row due now.
    void MakeDue(int64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.at(id).NextAttempt = NowLocked();
    }
    std::vector<FakeUsage> Usage() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return usage_;
    }
    FakeRow Get(int64_t id) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rows_.at(id);
    }
    std::map<int64_t, FakeRow> Rows() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rows_;
    }
    void SetRows(std::map<int64_t, FakeRow> rows) {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_ = std::move(rows);
        // Raises the last id to the highest one loaded, so a later Add cannot overwrite a row.
        // With ids 3 and 7 loaded into a new queue, the next row gets 8.
        for (const auto& [id, r] : rows_) last_id_ = std::max(last_id_, id);
    }
    std::vector<TClaimRequest> Claims() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return claims_;
    }
    // While blocked, a transaction that writes marks waits before it changes anything (a
    // database that does not commit).
    void BlockMarks(bool blocked) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            marks_blocked_ = blocked;
        }
        // Notified after the mutex is released, so a woken thread can take it at once, and to all,
        // since several stores may be waiting.
        changed_.notify_all();
    }

    // Does in one step under the lock what a worker asks for: writes its marks, takes due rows,
    // takes back rows with expired leases, reports other workers' relay usage and leases the rows
    // to the owner.
    TClaimResult Claim(const std::string& owner, const std::vector<TRowMark>& marks,
                       const TClaimRequest& request) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Without marks there is nothing to hold back, so such a claim goes on even while marks
        // are blocked.
        if (!marks.empty()) WaitForMarks(lock);
        std::vector<int64_t> lost = WriteMarksLocked(owner, marks);
        claims_.push_back(request);
        // Read after the marks are written, so a row marked to wait 0 ms or to retry with no delay
        // is already due in this same claim.
        const double now = NowLocked();
        TClaimResult result;
        result.Lost = std::move(lost);
        // Pointers into the map stay valid because the lock is held and no row is added or removed
        // before the end.
        std::vector<FakeRow*> due;
        for (auto& [id, r] : rows_)
            if (r.Status == kStatusQueued && r.NextAttempt <= now) due.push_back(&r);
        // Oldest due time first. The map gives rows by id and the sort is stable, so equal times
        // keep id order: with ids 1, 2, 3 due at 5, 3, 3 and a limit of two, rows 2 and 3 are
        // taken.
        std::stable_sort(due.begin(), due.end(), [](const FakeRow* a, const FakeRow* b) {
            return a->NextAttempt < b->NextAttempt;
        });
        if (due.size() > static_cast<size_t>(request.Rows)) due.resize(request.Rows);
        std::vector<FakeRow*> expired;
        // Expired rows are taken in id order and have a limit of their own, so with Rows at 10 one
        // claim can return 10 due and 10 expired rows.
        if (request.ScanLeases)
            for (auto& [id, r] : rows_)
                if (r.Status == kStatusSending && r.LeaseUntil <= now &&
                    expired.size() < static_cast<size_t>(request.Rows))
                    expired.push_back(&r);
        for (FakeRow* r : expired) {
            // A lease that ran out counts as an attempt. The error names the old owner, so it must
            // be written before the loop below puts the new one in.
            r->Row.Attempts += 1;
            r->LastError = "the lease of " + r->Owner + " expired";
        }
        due.insert(due.end(), expired.begin(), expired.end());
        result.TakenBack = static_cast<int32_t>(expired.size());
        // Reports what other owners sent through the relays in the last 86400 seconds, one day,
        // with the age in milliseconds: an entry 2.5 seconds old has an age of 2500. The caller's
        // own entries are left out.
        if (request.ReadUsage)
            for (const FakeUsage& u : usage_)
                if (u.Owner != owner && u.Messages > 0 && u.At > now - 86400)
                    result.Usage.push_back({u.Relay, static_cast<int64_t>((now - u.At) * 1000),
                                            u.Messages, u.Recipients});
        for (FakeRow* r : due) {
            r->Status = kStatusSending;
            r->Owner = owner;
            r->LeaseUntil = now + request.LeaseSeconds;
            // The Message-ID is made on the first claim and kept in the stored row, so every later
            // attempt carries the same one. It must be set before the row is copied into the
            // result.
            if (r->Row.MessageId.empty())
                r->Row.MessageId = "<fake." + std::to_string(r->Row.Id) + "@example.test>";
            result.Rows.push_back(r->Row);
        }
        return result;
    }

    std::vector<int64_t> WriteMarks(const std::string& owner, const std::vector<TRowMark>& marks) {
        std::unique_lock<std::mutex> lock(mutex_);
        WaitForMarks(lock);
        return WriteMarksLocked(owner, marks);
    }

    // Returns the ids really renewed; one that is missing from the result no longer belongs to the
    // owner. The new lease runs from now, not from the old end, and a lease that has run out can
    // still be renewed if nobody took the row.
    std::vector<int64_t> Renew(const std::string& owner, const std::vector<int64_t>& ids,
                               int64_t lease) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int64_t> renewed;
        for (int64_t id : ids) {
            FakeRow& r = rows_.at(id);
            if (r.Owner != owner || r.Status != kStatusSending) continue;
            r.LeaseUntil = NowLocked() + lease;
            renewed.push_back(id);
        }
        return renewed;
    }

    // Puts rows back in the queue without counting an attempt, due after `delay` seconds. Rows
    // that the owner no longer holds are passed over silently.
    void Release(const std::string& owner, const std::vector<int64_t>& ids, int64_t delay) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int64_t id : ids) {
            FakeRow& r = rows_.at(id);
            if (r.Owner != owner || r.Status != kStatusSending) continue;
            r.Status = kStatusQueued;
            r.Owner.clear();
            r.NextAttempt = NowLocked() + delay;
        }
    }

    // A lease end counts as well as a due time, since an expired row can be claimed too. With a
    // row due in 4 seconds and a lease ending in 1.5, the result is about 1500; a time already
    // past gives 0 and a queue with no queued or sending row gives -1.
    int64_t MillisecondsUntilDue() const {
        std::lock_guard<std::mutex> lock(mutex_);
        double next = -1;
        for (const auto& [id, r] : rows_) {
            double t = -1;
            if (r.Status == kStatusQueued) t = r.NextAttempt;
            if (r.Status == kStatusSending) t = r.LeaseUntil;
            if (t >= 0 && (next < 0 || t < next)) next = t;
        }
        if (next < 0) return -1;
        return std::max<int64_t>(0, static_cast<int64_t>((next - NowLocked()) * 1000));
    }

    // While down, every call of a store raises as a lost connection does.
    void SetDown(bool down) { down_ = down; }
    void ThrowIfDown() const {
        if (down_)
            throw EDatabaseError("Error reading data from the connection.", {isc_net_read_err});
    }
    // The next `n` writes of events are refused as a statement without the INSERT grant is; the
    // connection stays.
    void RefuseEventWrites(int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        event_refusals_ = n;
    }
    void WriteEvents(const std::vector<TWorkerEvent>& events, const std::string& source) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The refusal is counted per call, not per event, and comes before anything is stored, so
        // a refused batch leaves no part behind. After RefuseEventWrites(2) the third call
        // succeeds.
        if (event_refusals_ > 0) {
            --event_refusals_;
            throw EDatabaseError("no permission for INSERT access to TABLE KORVALO_EVENT_LOG",
                                 {isc_no_priv});
        }
        for (const TWorkerEvent& e : events) events_.push_back({source, e});
    }
    // The events written, with their sources, in the order written.
    std::vector<std::pair<std::string, TWorkerEvent>> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

  private:
    // The caller must hold mutex_, because offset_ is guarded by it. The steady clock keeps leases
    // and due times independent of changes to the system time.
    double NowLocked() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               offset_;
    }
    // Waiting releases the mutex, so other stores can go on using the queue meanwhile. Callers
    // wait before they change any row.
    void WaitForMarks(std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [&] { return !marks_blocked_; });
    }
    std::vector<int64_t> WriteMarksLocked(const std::string& owner,
                                          const std::vector<TRowMark>& marks) {
        std::vector<int64_t> lost;
        for (const TRowMark& m : marks) {
            // Usage and relay errors are recorded before the owner is checked: the relay was used
            // even if the row has since gone to another worker.
            if (!m.RelayUsed.empty() && m.RelayRecipients > 0)
                usage_.push_back({m.RelayUsed, owner, "", NowLocked(), 1, m.RelayRecipients});
            for (const auto& [relay, error] : m.RelayErrors)
                usage_.push_back({relay, owner, error, NowLocked(), 0, 0});
            FakeRow& r = rows_.at(m.Id);
            // The row was taken over, released or already marked, so this mark must not touch it;
            // its id goes back to the caller as lost.
            if (r.Owner != owner) {
                lost.push_back(m.Id);
                continue;
            }
            r.Owner.clear();
            // Waiting is not an attempt: no count, reply or error changes, and the row is only
            // queued again. WaitMs is in milliseconds, so 1500 makes it due in 1.5 seconds.
            if (m.State == TRowState::Wait) {
                r.Status = kStatusQueued;
                r.NextAttempt = NowLocked() + static_cast<double>(m.WaitMs) / 1000;
                continue;
            }
            // A mark that names no relay leaves the one recorded earlier in place.
            if (!m.RelayUsed.empty()) r.RelayUsed = m.RelayUsed;
            r.Row.Attempts += 1;
            // Faults and closed connections add up over the attempts, while the recipient lists,
            // error and reply below are replaced by those of the latest attempt.
            r.Row.Faults += m.Fault ? 1 : 0;
            r.Row.ClosedAfterData += m.ClosedAfterData ? 1 : 0;
            r.Row.DeliveredBefore = m.Delivered;
            r.Row.Pending = m.Pending;
            r.Row.Refused = m.Refused;
            r.LastError = m.Error;
            r.Reply = m.Reply;
            switch (m.State) {
                case TRowState::Sent:
                    r.Status = kStatusSent;
                    // A sent row has nobody left to deliver to, so this clears whatever list the
                    // mark has just stored.
                    r.Row.Pending.reset();
                    break;
                case TRowState::Failed:
                    r.Status = kStatusFailed;
                    break;
                case TRowState::Retry:
                    r.Status = kStatusQueued;
                    // Delay is in seconds, unlike WaitMs above.
                    r.NextAttempt = NowLocked() + static_cast<double>(m.Delay);
                    break;
                // Cannot be reached, since a waiting mark has left through the continue above; it
                // is listed so that the switch names this state too.
                case TRowState::Wait:
                    break;
            }
        }
        return lost;
    }

    mutable std::mutex mutex_;
    // Signalled only by BlockMarks, when the flag that WaitForMarks tests may have changed.
    std::condition_variable changed_;
    std::map<int64_t, FakeRow> rows_;
    std::vector<TClaimRequest> claims_;
    std::vector<FakeUsage> usage_;
    int64_t last_id_ = 0;
    double offset_ = 0;
    bool marks_blocked_ = false;
    // Atomic because SetDown and ThrowIfDown use it without taking mutex_.
    std::atomic<bool> down_{false};
    std::vector<std::pair<std::string, TWorkerEvent>> events_;
    int event_refusals_ = 0;
};

// One attachment to a FakeQueue.
class FakeStore final : public TOutboxStore {
  public:
    // Holds the queue by reference, so the queue must outlive all its stores. The owner name is
    // what ties claimed rows to this store.
    FakeStore(FakeQueue& queue, std::string owner) : queue_(queue), owner_(std::move(owner)) {}
    void Attach() override {
        queue_.ThrowIfDown();
        attached_ = true;
    }
    bool Attached() const noexcept override { return attached_; }
    // Drops only the attachment flag. Rows claimed by this owner stay leased to it until the lease
    // runs out and another claim takes them back.
    void Abandon() noexcept override { attached_ = false; }
    TClaimResult Claim(const std::vector<TRowMark>& marks, const TClaimRequest& request) override {
        queue_.ThrowIfDown();
        return queue_.Claim(owner_, marks, request);
    }
    std::vector<int64_t> WriteMarks(const std::vector<TRowMark>& marks) override {
        queue_.ThrowIfDown();
        return queue_.WriteMarks(owner_, marks);
    }
    std::vector<int64_t> RenewLeases(const std::vector<int64_t>& ids, int64_t lease) override {
        return queue_.Renew(owner_, ids, lease);
    }
    void Release(const std::vector<int64_t>& ids, int64_t delay) override {
        queue_.Release(owner_, ids, delay);
    }
    int64_t MillisecondsUntilDue() override {
        queue_.ThrowIfDown();
        return queue_.MillisecondsUntilDue();
    }
    // This and the other purges delete nothing, so sent rows, failed rows and events stay there
    // for a test to look at.
    uint64_t PurgeSent(int64_t) override { return 0; }
    uint64_t PurgeFailed(int64_t) override { return 0; }
    uint64_t PurgeEventLog(int64_t) override { return 0; }
    void PurgeRelayUsage() override {}
    TOutboxStatus ReadStatus() override { return {}; }
    TOutboxCounts ReadCounts() override { return {}; }
    void WriteEvents(const std::vector<TWorkerEvent>& events, const std::string& source) override {
        queue_.ThrowIfDown();
        queue_.WriteEvents(events, source);
    }
    std::unique_ptr<TStream> OpenAttachment(int64_t id) override {
        throw EDatabaseError("the fake queue holds no attachment " + std::to_string(id), {});
    }
    void EndContentRead() noexcept override {}
    int64_t MaxMessageSize() override { return 0; }
    // Refuses with a reason and does not keep the callback, so it is never called; a worker cannot
    // count on being woken by this store.
    bool ListenForEvent(std::function<void()>, std::string& why) override {
        why = "no events in the fake";
        return false;
    }
    bool RearmEvents() override { return false; }

  private:
    FakeQueue& queue_;
    std::string owner_;
    bool attached_ = false;
};

// Each call makes a new store with its own owner over the same queue, which is how several workers
// compete for the same rows. The factory keeps a reference to the queue, so it must not be used
// after the queue is gone.
inline TOutboxStoreFactory FakeStores(FakeQueue& queue) {
    return [&queue](const std::string& owner) -> std::unique_ptr<TOutboxStore> {
        return std::make_unique<FakeStore>(queue, owner);
    };
}

}  // namespace korvalo::test
