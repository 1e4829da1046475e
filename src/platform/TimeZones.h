// The time-zone port: the system's zone database, by IANA identifier.
//
// Components never see the zone library; they ask this interface, which
// src/platform/linux implements on the system's tzdata (its tzdata.zi name
// list and TZif files read through GLib's GTimeZone) and tests may fake.
//
// Contract
// - Every method may be called from any thread and never blocks for long
//   (the name list is read once, a zone file when it is first asked for).
// - An identifier is known exactly when the database lists it as a zone or
//   a link name, compared byte for byte: no file paths, no POSIX TZ strings,
//   no offsets such as "+05:00", no "localtime".
// - Times are whole seconds since 1970-01-01 00:00 UTC; a local wall time is
//   given in the same unit, read as if it were UTC.
// - No method throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace velmora::platform {

// The rules of one zone. Immutable.
class TimeZone {
public:
    virtual ~TimeZone() = default;
    // The offset from UTC, in seconds, in effect at the instant `utcSeconds`.
    virtual std::int32_t offsetAt(std::int64_t utcSeconds) const = 0;
    // For a local wall time that the zone skips (clocks jumped over it): the
    // local wall time at which that gap ends. Any other time is returned as
    // it is.
    virtual std::int64_t endOfGap(std::int64_t localSeconds) const = 0;
};

class TimeZoneDatabase {
public:
    virtual ~TimeZoneDatabase() = default;
    // Whether the database lists `identifier` as a zone or a link name.
    virtual bool knows(std::string_view identifier) const = 0;
    // The rules of a known identifier; nullptr for an unknown one, or when
    // its zone file is missing or unreadable.
    virtual std::shared_ptr<const TimeZone> zone(std::string_view identifier) const = 0;
};

}  // namespace velmora::platform
