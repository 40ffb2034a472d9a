// The call's deadline: unlimited, expiry, and the bound of a wait.
#include "runtime/DeliveryDeadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace korvalo {
namespace {

using std::chrono::milliseconds;

// A limit of -1 stands for none, on both sides: an unlimited deadline passes -1 through, and a
// wait's own 250 ms stays 250.
TEST(DeliveryDeadline, UnlimitedNeverExpiresAndLeavesOwnLimits) {
    const DeliveryDeadline deadline;
    EXPECT_TRUE(deadline.Unlimited());
    EXPECT_FALSE(deadline.Expired());
    EXPECT_EQ(deadline.RemainingMs(), -1);
    EXPECT_EQ(deadline.Bound(-1), -1);
    EXPECT_EQ(deadline.Bound(250), 250);
}

TEST(DeliveryDeadline, BoundsWaitsByTheTimeLeft) {
    const DeliveryDeadline deadline(milliseconds(60'000));
    EXPECT_FALSE(deadline.Expired());
    // Time runs on between the calls, so the value is checked as a range, with one second of slack
    // for a slow machine.
    EXPECT_GT(deadline.RemainingMs(), 59'000);
    EXPECT_LE(deadline.RemainingMs(), 60'000);
    EXPECT_EQ(deadline.Bound(100), 100);
    EXPECT_GT(deadline.Bound(-1), 59'000);
    EXPECT_LE(deadline.Bound(120'000), 60'000);
}

TEST(DeliveryDeadline, ExpiresAndABudgetSetLaterCountsFromTheStart) {
    DeliveryDeadline deadline;
    std::this_thread::sleep_for(milliseconds(30));
    deadline.SetBudget(milliseconds(20));  // already past: the start was 30 ms ago
    EXPECT_TRUE(deadline.Expired());
    EXPECT_EQ(deadline.RemainingMs(), 0);
    // An expired deadline gives 0 and not a negative number, which could be taken for the -1 of no
    // limit.
    EXPECT_EQ(deadline.Bound(-1), 0);
    EXPECT_EQ(deadline.Bound(500), 0);
}

}  // namespace
}  // namespace korvalo
