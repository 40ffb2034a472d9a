// The worker's events on their way to KORVALO_EVENT_LOG.
#include "outbox/EventBuffer.h"

#include <algorithm>
#include <utility>

#include "outbox/OutboxPolicy.h"

namespace korvalo {

namespace {
// Characters of KORVALO_EVENT_LOG.TEXT.
constexpr size_t kEventTextChars = 4000;
}  // namespace

// Escapes before cutting, because one byte can grow to three: a line feed (10) becomes \0A and DEL
// becomes \7F. Reading each byte as unsigned keeps the bytes of multi-byte UTF-8 characters, 128
// and up, out of the control range.
std::string EventText(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 32 || c == 127) {
            out += '\\';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return FitUtf8(out, kEventTextChars);
}

// An odd capacity gives its extra place to the tail: 5 makes a head of 2 and a tail of 3. After
// seven events the head holds 1 and 2, the tail 5 to 7, and two are counted as dropped.
TEventBuffer::TEventBuffer(size_t capacity)
    : head_capacity_(std::max<size_t>(capacity, 2) / 2),
      tail_capacity_(std::max<size_t>(capacity, 2) - std::max<size_t>(capacity, 2) / 2) {}

void TEventBuffer::Add(std::string_view level, std::string_view text, Clock::time_point at) {
    Entry event{std::string(level), EventText(text), at};
    if (head_.size() < head_capacity_) {
        head_.push_back(std::move(event));
        return;
    }
    if (tail_.size() == tail_capacity_) {
        // The tail loses its oldest event first, so the time saved at the first drop is that of
        // the earliest event lost.
        if (dropped_ == 0) first_dropped_ = tail_.front().At;
        ++dropped_;
        tail_.pop_front();
    }
    tail_.push_back(std::move(event));
}

std::vector<TWorkerEvent> TEventBuffer::Pending(Clock::time_point now) const {
    auto age = [now](Clock::time_point at) {
        return std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count());
    };
    std::vector<TWorkerEvent> out;
    out.reserve(Held() + 1);
    for (const Entry& e : head_) out.push_back({e.Level, e.Text, age(e.At)});
    if (dropped_ > 0)
        out.push_back({kEventWarning,
                       "korvalo-outbox: " + std::to_string(dropped_) +
                           " event(s) dropped here: the database could not take them and at most " +
                           std::to_string(head_capacity_ + tail_capacity_) +
                           " are held in memory; the log file has them",
                       age(first_dropped_)});
    for (const Entry& e : tail_) out.push_back({e.Level, e.Text, age(e.At)});
    return out;
}

void TEventBuffer::Clear() {
    head_.clear();
    tail_.clear();
    // With the count back at zero, the next drop records a new first_dropped_.
    dropped_ = 0;
}

}  // namespace korvalo
