// Text and date helpers.
#include "message/IdGlobal.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "runtime/Text.h"

namespace korvalo {

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

using SearchFunction = int32_t (*)(std::string_view, std::string_view);

int32_t PlainPos(std::string_view sub, std::string_view text) {
    if (sub.empty()) return 0;
    const size_t found = text.find(sub);
    return found == std::string_view::npos ? 0 : static_cast<int32_t>(found) + 1;
}

// Search for character sets with multi-byte characters: a match may only start on the first
// byte of a character, never on the trailing byte of one.
int32_t MultiBytePos(std::string_view sub, std::string_view text) {
    if (sub.empty()) return 0;
    for (size_t i = 0; i + sub.size() <= text.size();) {
        if (text.compare(i, sub.size(), sub) == 0) return static_cast<int32_t>(i) + 1;
        i += IsLeadByte(text[i]) ? 2 : 1;
    }
    return 0;
}

constexpr SearchFunction ChooseSearch() {
    for (int c = 0; c < 256; ++c) {
        if (IsLeadByte(static_cast<char>(c))) return MultiBytePos;
    }
    return PlainPos;
}

// Fixed before any code of the library runs (constant initialisation, so also for callers in
// other modules' start-up code) and never changed, so reading it needs no lock.
constexpr SearchFunction kSearch = ChooseSearch();

constexpr double kMinutesPerDay = 1440.0;

}  // namespace

int32_t SubstringPos(std::string_view sub, std::string_view text) { return kSearch(sub, text); }

std::string Fetch(std::string& text, std::string_view delimiter, FetchRest rest, LetterCase match) {
    const bool remove = rest == FetchRest::Remove;
    int32_t pos;
    if (match == LetterCase::Sensitive) {
        // A lone NUL cannot be part of a multi-byte character: the plain search serves.
        pos = delimiter.size() == 1 && delimiter[0] == '\0' ? PlainPos(delimiter, text)
                                                            : SubstringPos(delimiter, text);
    } else {
        pos = SubstringPos(UpperCase(delimiter), UpperCase(text));
    }
    if (pos == 0) {
        std::string result = text;
        if (remove) text.clear();
        return result;
    }
    const size_t at = static_cast<size_t>(pos) - 1;
    std::string result = text.substr(0, at);
    if (remove) text.erase(0, at + delimiter.size());
    return result;
}

namespace {

// A decimal number of at least `digits` digits (zeros in front), a "-" before a negative one: the
// text of Format's "%d" (digits 1) and "%0.2d" (digits 2).
void AppendDecimal(std::string& out, int value, int digits) {
    char text[16];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    (void)error;  // an int always fits
    std::string_view number(text, static_cast<size_t>(end - text));
    if (!number.empty() && number[0] == '-') {
        out += '-';
        number.remove_prefix(1);
    }
    for (int i = static_cast<int>(number.size()); i < digits; ++i) out += '0';
    out += number;
}

}  // namespace

std::string FormatUtcOffset(TDateTime offset, bool gmt) {
    if (offset == 0 && gmt) return "GMT";
    const TimeParts clock = DecodeTime(std::fabs(offset));
    // Format(" %0.2d%0.2d") with the sign in place of the blank.
    std::string result(1, offset < 0 ? '-' : '+');
    AppendDecimal(result, clock.hour, 2);
    AppendDecimal(result, clock.minute, 2);
    return result;
}

TDateTime LocalUtcOffsetAt(TDateTime value) {
    return LocalUtcOffsetMinutesAt(value) / kMinutesPerDay;
}

TDateTime LocalUtcOffset() { return LocalUtcOffsetAt(Now()); }

std::string FormatInternetDate(TDateTime value, bool gmt) {
    DateParts date;
    TimeParts clock;
    DecodeDateTime(value, date, clock);
    const std::string zone = FormatUtcOffset(LocalUtcOffsetAt(value), gmt);
    // "Wed, 23 Dec 2026 21:13:03 +0100", as Format("%s, %d %s %d %0.2d:%0.2d:%0.2d %s") writes
    // it, appended piece by piece.
    std::string text;
    text.reserve(32 + zone.size());
    text += kDayNames[DayOfWeek(value) - 1];
    text += ", ";
    AppendDecimal(text, date.day, 1);
    text += ' ';
    text += kMonthNames[date.month - 1];
    text += ' ';
    AppendDecimal(text, date.year, 1);
    text += ' ';
    AppendDecimal(text, clock.hour, 2);
    text += ':';
    AppendDecimal(text, clock.minute, 2);
    text += ':';
    AppendDecimal(text, clock.second, 2);
    text += ' ';
    text += zone;
    return text;
}

}  // namespace korvalo
