// The time-zone port on the system's tzdata.
//
// Names come from the database's own list, "tzdata.zi" in the zone folder
// (lines "Z <name> ..." for zones and "L <target> <name>" for links), read
// once, on first use; a missing or unreadable list knows no zone. Rules come
// from the zone's TZif file in the same folder, loaded with GLib's
// `g_time_zone_new_identifier` given the file's absolute path, and only for
// a listed name: GLib would also take offsets, POSIX TZ strings, "localtime"
// and paths, and it logs a critical warning on a file that is not TZif. A
// file that does not start with the TZif magic is not handed to GLib at all.
//
// The zone folder is $TZDIR when that is an absolute path, as for GLib and
// the C library, else /usr/share/zoneinfo.
//
// Not ICU: the ICU of the distribution may carry older zone data than the
// tzdata package.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/TimeZones.h"

namespace velmora::platform {

class LinuxTimeZoneDatabase final : public TimeZoneDatabase {
public:
    // The database of the zone folder named above.
    static std::shared_ptr<LinuxTimeZoneDatabase> system();
    // The database of `zoneFolder` (tests: a fixture folder).
    explicit LinuxTimeZoneDatabase(std::filesystem::path zoneFolder);

    bool knows(std::string_view identifier) const override;
    std::shared_ptr<const TimeZone> zone(std::string_view identifier) const override;

    // The zone and link names of a tzdata.zi text.
    static std::set<std::string, std::less<>> namesOf(std::string_view tzdataZi);

private:
    const std::set<std::string, std::less<>>& names() const;

    const std::filesystem::path folder_;
    mutable std::once_flag namesRead_;
    mutable std::set<std::string, std::less<>> names_;
    // Zones loaded so far (at most one per listed name).
    mutable std::mutex zonesLock_;
    mutable std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>> zones_;
};

}  // namespace velmora::platform
