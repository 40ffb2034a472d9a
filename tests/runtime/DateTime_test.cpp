// Date-time values: calendar arithmetic, rounding, day of the week, local zone offset.
#include "runtime/DateTime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace korvalo {
namespace {

TEST(DateTime, EncodesAndDecodesCalendarDates) {
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
    EXPECT_EQ(EncodeDate(2000, 3, 1), 36586.0);
    for (const auto& d :
         {DateParts{1600, 2, 29}, DateParts{1899, 12, 30}, DateParts{2000, 2, 29},
          DateParts{2026, 12, 18}, DateParts{2100, 3, 1}, DateParts{9999, 12, 31}}) {
        const DateParts back = DecodeDate(EncodeDate(d.year, d.month, d.day));
        EXPECT_EQ(back.year, d.year);
        EXPECT_EQ(back.month, d.month);
        EXPECT_EQ(back.day, d.day);
    }
}

TEST(DateTime, DecodesClockTimeRoundedToTheMillisecond) {
    const TimeParts t = DecodeTime(EncodeDateTime(2026, 12, 18, 1, 29, 58, 999));
    EXPECT_EQ(t.hour, 1);
    EXPECT_EQ(t.minute, 29);
    EXPECT_EQ(t.second, 58);
    EXPECT_EQ(t.millisecond, 999);
    // Just below midnight by less than half a millisecond reads as the next day.
    const TDateTime almost = EncodeDate(2026, 12, 31) + (86400000.0 - 0.2) / 86400000.0;
    const DateParts d = DecodeDate(almost);
    EXPECT_EQ(d.year, 2027);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.day, 1);
    EXPECT_EQ(DecodeTime(almost).hour, 0);
}

TEST(DateTime, DayOfWeekStartsOnSunday) {
    EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 30)), 7);         // Saturday
    EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 18)), 6);         // Friday
    EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 20) + 0.99), 1);  // Sunday evening
    EXPECT_EQ(DayOfWeek(EncodeDate(1800, 1, 1)), 4);           // Wednesday, before the epoch
}

class ZoneTest : public testing::Test {
  protected:
    void SetZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_value_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    const char* saved_ = getenv("TZ");
    std::string saved_value_ = saved_ ? saved_ : "";
};

TEST_F(ZoneTest, OffsetFollowsSummerAndWinterTime) {
    SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(LocalUtcOffsetMinutesAt(EncodeDateTime(2026, 1, 15, 12, 0, 0)), 60);
    EXPECT_EQ(LocalUtcOffsetMinutesAt(EncodeDateTime(2026, 7, 15, 12, 0, 0)), 120);
    SetZone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(LocalUtcOffsetMinutesAt(EncodeDateTime(2026, 1, 15, 12, 0, 0)), -300);
    SetZone("UTC0");
    EXPECT_EQ(LocalUtcOffsetMinutesAt(EncodeDateTime(2026, 7, 15, 12, 0, 0)), 0);
}

TEST_F(ZoneTest, NowIsLocalTime) {
    SetZone("UTC0");
    const time_t before = time(nullptr);
    const TDateTime now = Now();
    const TDateTime expected = UnixToLocalDateTime(before);
    EXPECT_GE(now, expected);
    EXPECT_LT(now - expected, 5.0 / 86400);
}

}  // namespace
}  // namespace korvalo
