// Date-time values: calendar arithmetic, rounding, day of the week, local zone offset.
#include "runtime/DateTime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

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

// The offset of every half hour of a year, in zones with summer time on either side of the
// equator, half-hour offsets and none: the C library's mktime (tm_isdst = -1) is the oracle. A
// clock time that occurs twice (the hour of fall back) may take either of its two offsets; one
// that a change skips takes the one mktime gives.
TEST_F(ZoneTest, OffsetAgreesWithMktimeAroundEveryChange) {
    for (const char* zone :
         {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "AEST-10AEDT,M10.1.0,M4.1.0/3",
          "LHST-10:30LHDT-11,M10.1.0,M4.1.0", "IST-5:30", "UTC0"}) {
        SCOPED_TRACE(zone);
        SetZone(zone);
        int checked = 0;
        for (int half_hour = 0; half_hour < 366 * 48; ++half_hour) {
            const int day = half_hour / 48, minute = half_hour % 48 * 30;
            const TDateTime clock =
                EncodeDate(2026, 1, 1) + day + EncodeTime(minute / 60, minute % 60, 0, 0);
            DateParts date;
            TimeParts time;
            DecodeDateTime(clock, date, time);
            struct tm fields {};
            fields.tm_year = date.year - 1900;
            fields.tm_mon = date.month - 1;
            fields.tm_mday = date.day;
            fields.tm_hour = time.hour;
            fields.tm_min = time.minute;
            fields.tm_isdst = -1;
            struct tm oracle = fields;
            ASSERT_NE(mktime(&oracle), static_cast<time_t>(-1));
            // The offsets in force within 15 hours of the clock time read as UTC, and of them
            // those under which the clock time names an instant of the zone.
            std::vector<long> names;
            for (int hours = -15; hours <= 15; hours += 3) {
                const time_t probe = timegm(&fields) + hours * 3600;
                struct tm near {};
                ASSERT_NE(localtime_r(&probe, &near), nullptr);
                const long seconds = near.tm_gmtoff;
                const time_t instant = timegm(&fields) - seconds;
                struct tm local {};
                ASSERT_NE(localtime_r(&instant, &local), nullptr);
                if (local.tm_gmtoff == seconds &&
                    std::find(names.begin(), names.end(), seconds / 60) == names.end()) {
                    names.push_back(seconds / 60);
                }
            }
            const int offset = LocalUtcOffsetMinutesAt(clock);
            if (names.size() > 1) {
                EXPECT_NE(std::find(names.begin(), names.end(), offset), names.end())
                    << "at day " << day << ", minute " << minute;
            } else {
                EXPECT_EQ(offset, oracle.tm_gmtoff / 60)
                    << "at day " << day << ", minute " << minute;
                ++checked;
            }
        }
        EXPECT_GT(checked, 366 * 48 - 10);
    }
}

}  // namespace
}  // namespace korvalo
