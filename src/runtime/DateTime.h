// Date-time values: a floating-point count of days since 1899-12-30 whose fraction is the time
// of day, always meant as the host's local time.
#pragma once

#include <cstdint>
#include <ctime>

namespace korvalo {

using TDateTime = double;

struct DateParts {
    int year = 1899;
    int month = 12;
    int day = 30;
};

struct TimeParts {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// REQUIRES: a valid calendar date / clock time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond = 0);

// The value is first rounded to the millisecond, so 23:59:59.9999 reads as the next day.
void DecodeDateTime(TDateTime value, DateParts& date, TimeParts& time);
DateParts DecodeDate(TDateTime value);
TimeParts DecodeTime(TDateTime value);

// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value);

// The current local date and time (to the microsecond the clock gives).
TDateTime Now();

// Local calendar time of a POSIX instant and back.
TDateTime DateTimeFromLocalTime(const struct tm& local, int millisecond = 0);
TDateTime UnixToLocalDateTime(time_t instant);

// Offset of local time from UTC, in minutes east of Greenwich, for the local clock time `value`
// (summer and winter time each get their own offset).
int LocalUtcOffsetMinutesAt(TDateTime value);

}  // namespace korvalo
