// The checks of the test-support kit fail where they should: a helper that cannot fail would
// let every test that uses it pass.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "entry/ActivityLog.h"
#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"
#include "support/LoopbackPorts.h"
#include "support/ScopedLogLevel.h"

namespace korvalo {
namespace {

TEST(TestKitExpectThrowMessage, PassesOnlyForTheClassAndTheExactText) {
    EXPECT_TRUE(test::ExpectThrowMessage<EIdException>([] { throw EIdException("gone"); }, "gone"));
    // A derived class counts; what() is read when there is no Message().
    EXPECT_TRUE(test::ExpectThrowMessage<std::exception>([] { throw std::runtime_error("plain"); },
                                                         "plain"));
    int inspected = 0;
    test::ExpectThrowMessage<EIdSocketError>(
        [] { throw EIdSocketError(111, "refused"); }, "refused",
        [&](const EIdSocketError& e) { inspected = e.ErrorNumber(); });
    EXPECT_EQ(inspected, 111);

    EXPECT_NONFATAL_FAILURE(
        test::ExpectThrowMessage<EIdException>([] { throw EIdException("gone!"); }, "gone"),
        "instead of");
    EXPECT_NONFATAL_FAILURE(test::ExpectThrowMessage<EIdException>([] {}, "gone"),
                            "no error thrown");
    // Another class is not caught by the check.
    EXPECT_THROW(test::ExpectThrowMessage<EIdSocketError>([] { throw EIdException("x"); }, "x"),
                 EIdException);
}

TEST(TestKitScopedLogLevel, GivesTheOldValueBack) {
    const int32_t before = LogLevel.load();
    {
        test::ScopedLogLevel level(before + 7);
        EXPECT_EQ(LogLevel.load(), before + 7);
        level.Set(-3);
        EXPECT_EQ(LogLevel.load(), -3);
    }
    EXPECT_EQ(LogLevel.load(), before);
}

TEST(TestKitLoopbackPorts, UnusedPortRefusesAndBlockerHoldsItsPort) {
    const int port = test::UnusedLoopbackPort();
    ASSERT_GT(port, 0);
    EXPECT_FALSE(test::LoopbackAccepts(port));
    test::PortBlocker blocker(port);
    ASSERT_TRUE(blocker.Ok());
    EXPECT_FALSE(test::PortBlocker(port).Ok());  // the second bind fails
    const int run = test::FreePortRun(3);
    ASSERT_GT(run, 0);
    for (int p = run; p < run + 3; ++p) EXPECT_TRUE(test::PortBlocker(p).Ok()) << p;
}

}  // namespace
}  // namespace korvalo
