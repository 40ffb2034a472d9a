// Text and date helpers shared by the header list, the header generation, the address parser
// and the SMTP session: substring search, token cutting and the RFC 5322 date text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/DateTime.h"

namespace korvalo {

// Fixed English abbreviations (RFC 5322 3.3), independent of the locale. Day names are indexed
// by DayOfWeek - 1 (Sunday first), month names by month - 1.
extern const char* const kDayNames[7];
extern const char* const kMonthNames[12];

// The first position of `sub` inside `text`, counted from 1; 0 when absent or when `sub` is
// empty. The search method is chosen once when the library is loaded: texts are single-byte
// strings, so it is the plain byte search.
int32_t SubstringPos(std::string_view sub, std::string_view text);

// What Fetch leaves in its variable, and how it finds the delimiter.
enum class FetchRest { Remove, Keep };
enum class LetterCase { Sensitive, Insensitive };

// Cuts the part before the first `delimiter` off the front of `text` and returns it. With
// FetchRest::Remove the variable then holds what follows the delimiter (or nothing when the
// delimiter is absent); with Keep it is unchanged. LetterCase::Insensitive finds the delimiter
// regardless of the letter case of ASCII letters; result and rest keep their case.
std::string Fetch(std::string& text, std::string_view delimiter, FetchRest rest = FetchRest::Remove,
                  LetterCase match = LetterCase::Sensitive);

// The zone text of a date: "GMT" for offset 0 with `gmt`, else "+hhmm" or "-hhmm" from the
// clock time of the offset's magnitude. `offset` is in days (one hour is 1/24).
std::string FormatUtcOffset(TDateTime offset, bool gmt);

// The offset of the host's local time from UTC, in days, for the local clock time `value`
// (summer and winter time each get their own).
TDateTime LocalUtcOffsetAt(TDateTime value);
// The same for the current instant.
TDateTime LocalUtcOffset();

// The RFC 5322 date-time text of the local clock time `value`, for example
// "Fri, 18 Dec 2026 01:29:58 +0100": the day without leading zero, two-digit clock fields and
// the host's real UTC offset for that instant.
std::string FormatInternetDate(TDateTime value, bool gmt);

}  // namespace korvalo
