// Date-time values.
#include "runtime/DateTime.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace korvalo {

namespace {
constexpr int64_t kMsPerDay = 86400000;

// Days from 0001-01-01 (proleptic Gregorian, day 0) to 1899-12-30.
constexpr int64_t kDelphiEpoch = 693593;

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

int64_t DaysFromCivil(int year, int month, int day) {
    int64_t y = year - 1;
    int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
    return days + day - 1;
}

DateParts CivilFromDays(int64_t days) {  // days since 0001-01-01
    // H. Hinnant's civil_from_days: count from 0000-03-01 so that leap days end the year.
    const int64_t z = days - 719162 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    DateParts parts;
    parts.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    parts.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    parts.year = static_cast<int>(yoe + era * 400 + (parts.month <= 2 ? 1 : 0));
    return parts;
}

int64_t TotalMilliseconds(TDateTime value) {
    return static_cast<int64_t>(std::llround(value * static_cast<double>(kMsPerDay)));
}

int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0 && ((a < 0) != (b < 0))) ? 1 : 0);
}
}  // namespace

TDateTime EncodeDate(int year, int month, int day) {
    return static_cast<double>(DaysFromCivil(year, month, day) - kDelphiEpoch);
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
    return static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + millisecond) /
           static_cast<double>(kMsPerDay);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
    return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, millisecond);
}

void DecodeDateTime(TDateTime value, DateParts& date, TimeParts& time) {
    const int64_t total = TotalMilliseconds(value);
    const int64_t days = FloorDiv(total, kMsPerDay);
    int64_t ms = total - days * kMsPerDay;
    date = CivilFromDays(days + kDelphiEpoch);
    time.millisecond = static_cast<int>(ms % 1000);
    ms /= 1000;
    time.second = static_cast<int>(ms % 60);
    ms /= 60;
    time.minute = static_cast<int>(ms % 60);
    time.hour = static_cast<int>(ms / 60);
}

DateParts DecodeDate(TDateTime value) {
    DateParts date;
    TimeParts time;
    DecodeDateTime(value, date, time);
    return date;
}

TimeParts DecodeTime(TDateTime value) {
    DateParts date;
    TimeParts time;
    DecodeDateTime(value, date, time);
    return time;
}

int DayOfWeek(TDateTime value) {
    const int64_t days = FloorDiv(TotalMilliseconds(value), kMsPerDay);
    // 1899-12-30 was a Saturday.
    int64_t index = (days + 6) % 7;
    if (index < 0) index += 7;
    return static_cast<int>(index) + 1;
}

TDateTime DateTimeFromLocalTime(const struct tm& local, int millisecond) {
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec, millisecond);
}

TDateTime UnixToLocalDateTime(time_t instant) {
    struct tm local {};
    localtime_r(&instant, &local);
    return DateTimeFromLocalTime(local);
}

TDateTime Now() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct tm local {};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    return DateTimeFromLocalTime(local, static_cast<int>(now.tv_usec / 1000));
}

namespace {

// Days from 0001-01-01 to 1970-01-01, the POSIX epoch.
constexpr int64_t kUnixEpoch = 719162;

// The offset from UTC the zone rules give `instant`, in seconds east of Greenwich; false when
// the C library cannot convert the instant.
bool OffsetAt(time_t instant, long& offset) {
    struct tm local {};
    if (localtime_r(&instant, &local) == nullptr) return false;
    offset = local.tm_gmtoff;
    return true;
}

// The zone rules (TZ and the zone file it names, /etc/localtime by default) are read again at
// most once a second. tzset checks them under the C library's one time zone lock, with a stat of
// the file when TZ is unset; done on every call (as mktime does), it made the calls of all
// threads queue behind it, since every localtime_r takes the same lock.
std::atomic<time_t> g_zone_checked{-1};

void KeepZoneCurrent() {
    const time_t now = time(nullptr);
    time_t last = g_zone_checked.load(std::memory_order_relaxed);
    if (now != last &&
        g_zone_checked.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        tzset();
    }
}

}  // namespace

int LocalUtcOffsetMinutesAt(TDateTime value) {
    KeepZoneCurrent();
    DateParts date;
    TimeParts time;
    DecodeDateTime(value, date, time);
    // The clock time read as if it were UTC. The instant it names is that less the offset in
    // force at the instant: taken first at the clock time itself, then at the instant that gives,
    // until the two agree. A clock time that occurs twice (the hour of fall back) gets one of its
    // two offsets; in one that a change skips (the hour of spring forward) the search swings
    // between the offsets before and after the change, and the later, larger one is taken, as
    // mktime (tm_isdst = -1) takes it.
    const time_t clock =
        static_cast<time_t>((DaysFromCivil(date.year, date.month, date.day) - kUnixEpoch) * 86400 +
                            time.hour * 3600 + time.minute * 60 + time.second);
    long first = 0;
    long second = 0;
    if (!OffsetAt(clock, first) || !OffsetAt(clock - first, second)) return 0;
    if (second != first) {
        long third = 0;
        if (!OffsetAt(clock - second, third)) return 0;
        if (third != second) second = std::max(second, third);
    }
    return static_cast<int>(second / 60);
}

}  // namespace korvalo
