/*
 * Turns a count of seconds since 1970 into UTC text: the count is split into whole days and a
 * second of the day, the days become a calendar date, and the pieces are appended to one buffer in
 * turn.
 */
#include "base/time_format.h"

#include <cstdio>

namespace kestrine {
namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (the well-known
// era-based conversion; valid for the whole 64-bit range used here).
CivilDate civil_from_days(std::int64_t z) {
    // Counts from 0000-03-01 instead, so that a leap day falls at the end of its year. Day 0
    // becomes 719468: era 4, year 369 of it, day 306, which is 1 January.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close a year begun in March, so they belong to the next: 1969 becomes
    // 1970 for day 0.
    return {y + (m <= 2), m, d};
}

}  // namespace

std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 borrow a day: -1 gives day -1, second
    // 86399.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    const CivilDate date = civil_from_days(days);
    char buf[96];
    int n;
    if (date.year >= 0 && date.year <= 9999) {
        n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(date.year));
    } else {
        // Negated as unsigned, the sign being written separately: -5 gives "-0005".
        n = std::snprintf(buf, sizeof buf, "%c%04llu", date.year < 0 ? '-' : '+',
                          static_cast<unsigned long long>(date.year < 0 ? -static_cast<unsigned long long>(date.year)
                                                                        : static_cast<unsigned long long>(date.year)));
    }
    n += std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02lld:%02lld:%02lld", date.month, date.day,
                       static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                       static_cast<long long>(rest % 60));
    if (nanoseconds != 0) {
        // Whole milliseconds are tried first: 500000000 gives ".500", 1500 gives ".000001500".
        // Nothing carries into the seconds, so the value must stay below 1000000000.
        if (nanoseconds % 1000000 == 0) n += std::snprintf(buf + n, sizeof buf - n, ".%03u", nanoseconds / 1000000);
        else if (nanoseconds % 1000 == 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06u", nanoseconds / 1000);
        else n += std::snprintf(buf + n, sizeof buf - n, ".%09u", nanoseconds);
    }
    std::snprintf(buf + n, sizeof buf - n, "+00:00");
    return buf;
}

}  // namespace kestrine
