// The worker's events held while the database cannot take them: order, ages, the bound and
// the count of what it dropped; texts without control bytes.
#include "outbox/EventBuffer.h"

#include <gtest/gtest.h>

namespace korvalo {
namespace {

using Clock = TEventBuffer::Clock;
using std::chrono::milliseconds;

std::vector<std::string> Texts(const std::vector<TWorkerEvent>& events) {
    std::vector<std::string> out;
    for (const TWorkerEvent& e : events) out.push_back(e.Level + ":" + e.Text);
    return out;
}

TEST(EventBuffer, KeepsEveryEventInOrderWithItsAgeUnderTheBound) {
    TEventBuffer buffer(6);
    const Clock::time_point t0 = Clock::now();
    buffer.Add(kEventInfo, "started", t0);
    buffer.Add(kEventError, "lost", t0 + milliseconds(1500));
    const std::vector<TWorkerEvent> events = buffer.Pending(t0 + milliseconds(4000));
    EXPECT_EQ(Texts(events), (std::vector<std::string>{"info:started", "error:lost"}));
    EXPECT_EQ(events[0].AgeMs, 4000);
    EXPECT_EQ(events[1].AgeMs, 2500);
    EXPECT_EQ(buffer.Dropped(), 0u);
    // Pending does not take them: a write that failed leaves them for the next one.
    EXPECT_EQ(buffer.Pending().size(), 2u);
    buffer.Clear();
    EXPECT_TRUE(buffer.Empty());
}

TEST(EventBuffer, PastTheBoundKeepsTheFirstAndTheNewestAndCountsTheRest) {
    TEventBuffer buffer(6);
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 10; ++i)
        buffer.Add(kEventError, "e" + std::to_string(i), t0 + milliseconds(100 * i));
    EXPECT_EQ(buffer.Held(), 6u);
    EXPECT_EQ(buffer.Dropped(), 4u);
    const std::vector<TWorkerEvent> events = buffer.Pending(t0 + milliseconds(1000));
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(Texts(events)[0], "error:e0");
    EXPECT_EQ(Texts(events)[2], "error:e2");
    // In place of e3 to e6, at the time of e3.
    EXPECT_EQ(events[3].Level, kEventWarning);
    EXPECT_EQ(events[3].Text.rfind("korvalo-outbox: 4 event(s) dropped here", 0), 0u)
        << events[3].Text;
    EXPECT_NE(events[3].Text.find("at most 6 are held"), std::string::npos) << events[3].Text;
    EXPECT_EQ(events[3].AgeMs, 700);
    const std::vector<std::string> texts = Texts(events);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 4, texts.end()),
              (std::vector<std::string>{"error:e7", "error:e8", "error:e9"}));

    // Written: the count starts again, and so does the head.
    buffer.Clear();
    EXPECT_EQ(buffer.Dropped(), 0u);
    for (int i = 0; i < 6; ++i) buffer.Add(kEventInfo, "n" + std::to_string(i));
    EXPECT_EQ(buffer.Pending().size(), 6u);
    EXPECT_EQ(buffer.Dropped(), 0u);
}

TEST(EventBuffer, TextsHoldNoControlByteAndFitTheColumn) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"550 5.1.1 no\r\n", "550 5.1.1 no\\0D\\0A"},
        {"a\tb\x1b[2J\x7f\x01", "a\\09b\\1B[2J\\7F\\01"},
        {std::string("nul\0here", 8), "nul\\00here"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         "Gr\xc3\xbc\xc3\x9f"
         "e"},  // UTF-8 stays
    };
    for (const Case& c : cases) EXPECT_EQ(EventText(c.in), c.out) << c.in;
    // 4000 characters at most, cut between characters.
    std::string long_text;
    for (int i = 0; i < 3000; ++i) long_text += "\xc3\xa4";
    const std::string cut = EventText(long_text + long_text);
    EXPECT_EQ(cut.size(), 8000u);
    EXPECT_EQ(cut.substr(cut.size() - 2), "\xc3\xa4");
}

}  // namespace
}  // namespace korvalo
