// The outcomes of sent rows on their way to the database.
#include "outbox/MarkPipeline.h"

#include <chrono>
#include <exception>
#include <iterator>
#include <utility>

namespace korvalo {

// Batches outcome marks and commits them on background attachments, so that sending goes on while
// the database works. Add collects marks, KeepFlowing hands them to an idle writer through Start,
// and Join collects the result or, after a failure, puts the marks back. Marks still waiting at
// destruction are not written, so FlushOn has to come before it.
TMarkPipeline::TMarkPipeline(StoreMaker make_store, size_t writers, size_t second_writer_after,
                             size_t max_unmarked)
    : make_store_(std::move(make_store)),
      second_writer_after_(second_writer_after),
      max_unmarked_(max_unmarked) {
    for (size_t i = 0; i < writers; ++i) writers_.push_back(std::make_unique<Writer>());
}

TMarkPipeline::~TMarkPipeline() {
    for (auto& w : writers_)
        if (w->Done.valid()) w->Done.wait();
}

size_t TMarkPipeline::Unmarked() const {
    size_t n = marks_.size();
    for (const auto& w : writers_) n += w->Marks.size();
    return n;
}

std::vector<int64_t> TMarkPipeline::TakeLost() { return std::exchange(lost_, {}); }

void TMarkPipeline::Start(bool any) {
    if (marks_.empty()) return;
    Writer* idle = nullptr;
    bool busy = false;
    for (auto& w : writers_) {
        if (w->Done.valid()) {
            busy = true;
        } else if (!idle) {
            idle = w.get();
        }
    }
    // With a threshold of 10, nine waiting marks stay while another writer is busy; the tenth
    // starts a second transaction. `any` lifts that threshold.
    if (!idle || (busy && !any && marks_.size() < second_writer_after_)) return;
    if (!idle->Store) idle->Store = make_store_();
    idle->Marks = std::exchange(marks_, {});
    idle->Order = ++started_;
    // These pointers stay good during the task: each Writer lives on the heap, and its Marks are
    // not touched until Join.
    TOutboxStore* store = idle->Store.get();
    const std::vector<TRowMark>* marks = &idle->Marks;
    // The attachment is made on the writer's thread, while messages go.
    idle->Done = std::async(std::launch::async, [store, marks] {
        if (!store->Attached()) store->Attach();
        return store->WriteMarks(*marks);
    });
}

void TMarkPipeline::Join(Writer& writer) {
    if (!writer.Done.valid()) return;
    try {
        // get() leaves Done invalid even when it throws, which is what makes the writer count as
        // idle again.
        std::vector<int64_t> lost = writer.Done.get();
        lost_.insert(lost_.end(), lost.begin(), lost.end());
        writer.Marks.clear();
    } catch (...) {
        // Nothing of that transaction holds: its marks are written again with the next one,
        // and the writer's attachment is made anew.
        marks_.insert(marks_.begin(), std::make_move_iterator(writer.Marks.begin()),
                      std::make_move_iterator(writer.Marks.end()));
        writer.Marks.clear();
        if (writer.Store) writer.Store->Abandon();
        writer.Store.reset();
        throw;
    }
}

void TMarkPipeline::JoinAll() {
    // A failure must not end the loop, or later writers would stay in flight.
    std::exception_ptr failed;
    for (auto& w : writers_) {
        try {
            Join(*w);
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
}

void TMarkPipeline::KeepFlowing() {
    for (auto& w : writers_)
        if (w->Done.valid() &&
            w->Done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            Join(*w);
    Start(false);
    // With a limit of 50, 45 marks in flight and 5 waiting, this waits for the 45, then gives the
    // 5 to the freed writer.
    while (Unmarked() >= max_unmarked_) {
        Writer* oldest = nullptr;
        for (auto& w : writers_)
            if (w->Done.valid() && (!oldest || w->Order < oldest->Order)) oldest = w.get();
        if (!oldest) break;  // cannot be: the marks went to a writer above
        Join(*oldest);
        Start(true);
    }
}

void TMarkPipeline::FlushOn(TOutboxStore& store) {
    JoinAll();
    // A failure in JoinAll or WriteMarks leaves the marks waiting, since they are cleared only
    // after the write returns.
    if (marks_.empty()) return;
    std::vector<int64_t> lost = store.WriteMarks(marks_);
    lost_.insert(lost_.end(), lost.begin(), lost.end());
    marks_.clear();
}

}  // namespace korvalo
