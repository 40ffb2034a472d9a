// The outcomes of sent rows on their way to the database: written and committed on attachments
// of their own while the next rows are sent, with a bound on how many messages may be out
// without a committed outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "outbox/OutboxStore.h"

namespace korvalo {

// Messages sent at most without a committed mark: what a crash can send a second time.
inline constexpr size_t kMaxUnmarked = 50;

// Thread safety: every member is called from the worker's thread only. A writer's store and its
// marks belong to the writer's task from the start of a flush until the worker joins it; no
// other member is touched by a task.
class TMarkPipeline {
  public:
    using StoreMaker = std::function<std::unique_ptr<TOutboxStore>()>;

    // Writers attach with stores made by `make_store` when first used. A writer takes every mark
    // added since the last flush started; a second one starts while the first one's transaction
    // is still open once `second_writer_after` marks wait.
    explicit TMarkPipeline(StoreMaker make_store, size_t writers = 2,
                           size_t second_writer_after = 10, size_t max_unmarked = kMaxUnmarked);
    TMarkPipeline(const TMarkPipeline&) = delete;
    TMarkPipeline& operator=(const TMarkPipeline&) = delete;
    // Waits for the writers in flight (their errors are dropped).
    ~TMarkPipeline();

    void Add(TRowMark mark) { marks_.push_back(std::move(mark)); }

    // Before a message goes: joins finished writers, starts a flush on an idle writer, and waits
    // for the oldest flush in flight while max_unmarked messages are out without a committed
    // mark. Rethrows a failed flush (its marks wait to be written again).
    void KeepFlowing();
    // Waits for every flush in flight; rethrows the first failure after all have ended.
    void JoinAll();
    // The marks no writer has taken: a claim may write them in its own transaction, and then
    // calls ClearWaiting.
    const std::vector<TRowMark>& Waiting() const noexcept { return marks_; }
    void ClearWaiting() { marks_.clear(); }
    // Waits for the flushes in flight, then writes the rest on `store`.
    void FlushOn(TOutboxStore& store);
    // Marks not committed yet: waiting, and in flushes in flight.
    size_t Unmarked() const;
    // The rows whose mark changed nothing (their lease had passed to another owner) since the
    // last call.
    std::vector<int64_t> TakeLost();
    // Adds IDs that a claim's own write of the waiting marks reported.
    void AddLost(const std::vector<int64_t>& ids) {
        lost_.insert(lost_.end(), ids.begin(), ids.end());
    }

  private:
    struct Writer {
        std::unique_ptr<TOutboxStore> Store;
        std::future<std::vector<int64_t>> Done;
        std::vector<TRowMark> Marks;  // written by the flush of Done
        uint64_t Order = 0;           // when it started
    };
    void Start(bool any);
    void Join(Writer& writer);

    StoreMaker make_store_;
    size_t second_writer_after_, max_unmarked_;
    std::vector<std::unique_ptr<Writer>> writers_;
    std::vector<TRowMark> marks_;
    std::vector<int64_t> lost_;
    uint64_t started_ = 0;
};

}  // namespace korvalo
