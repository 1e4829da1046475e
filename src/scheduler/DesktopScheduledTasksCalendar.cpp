// Next occurrences of a schedule in its time zone.
//
// Wall times are resolved here from the zone's offsets alone: the offset in
// effect at an instant, and the end of a gap. A wall time w is valid under an
// offset o when the offset in effect at w - o is o itself. The offsets in
// effect a day before and a day after w are the candidates; when both are
// valid the wall time repeats and the earlier instant wins (also where the
// zone's daylight flag does not tell the two apart); when neither is, w lies
// in a gap and resolves to the gap's end.
#include <cmath>

#include "platform/TimeZones.h"
#include "scheduler/DesktopScheduledTasks.h"

namespace velmora {

namespace {

constexpr std::int64_t kDay = 86400;
// Enough days for a weekly schedule after a skipped date and a repeat.
constexpr std::int64_t kDaysToSearch = 16;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// 0 = Sunday for a day number counted from 1970-01-01 (a Thursday).
int weekdayOf(std::int64_t day) {
    const std::int64_t w = (day + 4) % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
}

// The earlier valid instant of wall time `wall`, if any.
std::optional<std::int64_t> validInstant(const platform::TimeZone& zone, std::int64_t wall) {
    std::optional<std::int64_t> best;
    for (std::int32_t offset : {zone.offsetAt(wall - kDay), zone.offsetAt(wall + kDay)}) {
        if (zone.offsetAt(wall - offset) != offset) continue;
        const std::int64_t instant = wall - offset;
        if (!best || instant < *best) best = instant;
    }
    return best;
}

// The instant of wall time `wall`: its first instance, or the end of the gap
// it falls in.
std::int64_t instantOf(const platform::TimeZone& zone, std::int64_t wall) {
    if (auto instant = validInstant(zone, wall)) return *instant;
    const std::int64_t end = zone.endOfGap(wall);
    if (auto instant = validInstant(zone, end)) return *instant;
    return end - zone.offsetAt(wall + kDay);
}

// A date has occurrences only when its midnight, resolved like any wall
// time, still falls on it: a date the zone skips entirely has none (its wall
// times would all pile up at the start of the next date).
bool dateExists(const platform::TimeZone& zone, std::int64_t day) {
    const std::int64_t instant = instantOf(zone, day * kDay);
    return floorDiv(instant + zone.offsetAt(instant), kDay) == day;
}

}  // namespace

std::optional<double> DesktopScheduledTasks::nextOccurrence(const Schedule& schedule, double afterMillis,
                                                            const platform::TimeZoneDatabase* zones) {
    if (schedule.kind == "once") {
        if (schedule.onceAt && *schedule.onceAt > afterMillis) return schedule.onceAt;
        return std::nullopt;
    }
    if (schedule.kind != "daily" && schedule.kind != "weekly") return std::nullopt;
    if (!zones || !std::isfinite(afterMillis)) return std::nullopt;
    auto zone = zones->zone(schedule.timeZone);
    if (!zone) return std::nullopt;
    if (!schedule.hour || !schedule.minute) return std::nullopt;
    const std::int64_t hour = *schedule.hour;
    const std::int64_t minute = *schedule.minute;
    // Stored values are not checked when loaded: a time of day that does not
    // exist has no occurrence.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;

    bool days[7] = {};
    if (schedule.kind == "weekly") {
        bool any = false;
        for (std::int64_t d : schedule.weekdays.value_or(std::vector<std::int64_t>{})) {
            if (d >= 0 && d <= 6) days[d] = any = true;
        }
        if (!any) return std::nullopt;
    } else {
        for (bool& d : days) d = true;
    }

    // Seconds are whole: an occurrence counts as after `afterMillis` only when
    // strictly later, so the instant itself gives the next one.
    const double afterSeconds = std::floor(afterMillis / 1000);
    if (std::fabs(afterSeconds) > 1e15) return std::nullopt;
    const auto after = static_cast<std::int64_t>(afterSeconds);
    const std::int64_t today = floorDiv(after + zone->offsetAt(after), kDay);
    const std::int64_t timeOfDay = hour * 3600 + minute * 60;
    for (std::int64_t day = today - 1; day <= today + kDaysToSearch; ++day) {
        if (!days[weekdayOf(day)]) continue;
        if (!dateExists(*zone, day)) continue;
        const double occurrence = static_cast<double>(instantOf(*zone, day * kDay + timeOfDay)) * 1000;
        if (occurrence > afterMillis) return occurrence;
    }
    return std::nullopt;
}

}  // namespace velmora
