// Proleptic Gregorian calendar arithmetic in UTC, for the few dates the
// application reads as text (cookie expiry dates, skill timestamps, the
// app library's times, the cloud's deadlines).
// Header-only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::civil_date {

// Days from 1970-01-01 to a date (month 1-12, day 1-31), negative before it.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

constexpr bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days in a month (1-12) of a year.
constexpr int daysInMonth(std::int64_t year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Whether an internet date-time (RFC 3339) has fractional seconds.
enum class Fraction { forbidden, required, optional };

// "YYYY-MM-DDTHH:MM:SS" with fractional seconds (".", one digit or more) as
// `fraction` says, then "Z" or "+HH:MM"/"-HH:MM": milliseconds since 1970 in
// UTC (digits past the millisecond are dropped). Anything else: nothing.
inline std::optional<std::int64_t> parseInternetDateTime(std::string_view text, Fraction fraction) {
    const auto digits = [&text](std::size_t at, std::size_t count) -> std::optional<int> {
        if (at + count > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    if (*day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;

    std::size_t at = 19;
    std::int64_t millis = 0;
    if (text[at] == '.') {
        if (fraction == Fraction::forbidden) return std::nullopt;
        const std::size_t first = ++at;
        std::int64_t scale = 100;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            millis += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) return std::nullopt;
    } else if (fraction == Fraction::required) {
        return std::nullopt;
    }

    std::int64_t offset = 0;
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto zoneHour = digits(at + 1, 2), zoneMinute = digits(at + 4, 2);
        if (!zoneHour || !zoneMinute || *zoneHour > 23 || *zoneMinute > 59) return std::nullopt;
        offset = (*zoneHour * 3600 + *zoneMinute * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    return (days * 86400 + *hour * 3600 + *minute * 60 + *second - offset) * 1000 + millis;
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(2000, 3, 1) == 11017);

}  // namespace velmora::civil_date
