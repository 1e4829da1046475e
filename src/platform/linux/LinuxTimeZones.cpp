/*
 * Answers which time zones exist and gives out their rules. The name set is parsed once from the
 * folder's tzdata.zi, and a zone request must match it before a path is built from the name, so
 * unlisted text reaches neither the file system nor GLib. Rules load on a zone's first request and
 * are then shared from a map under a mutex; the name set is read without a lock because it no
 * longer changes after its one-time fill.
 */
#include "platform/linux/LinuxTimeZones.h"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include "base/PrivateFiles.h"

namespace velmora::platform {

namespace {

// tzdata.zi is about 100 KiB; anything far larger is not the database.
constexpr std::size_t kMaxListBytes = 8 * 1024 * 1024;

class GLibTimeZone final : public TimeZone {
public:
    // Takes over the caller's reference, which the destructor gives back.
    explicit GLibTimeZone(GTimeZone* zone) : zone_(zone) {}
    ~GLibTimeZone() override { g_time_zone_unref(zone_); }
    GLibTimeZone(const GLibTimeZone&) = delete;
    GLibTimeZone& operator=(const GLibTimeZone&) = delete;

    std::int32_t offsetAt(std::int64_t utcSeconds) const override {
        // A negative interval means that none was found; it must not reach the offset lookup, so 0
        // is returned instead.
        const gint interval = g_time_zone_find_interval(zone_, G_TIME_TYPE_UNIVERSAL, utcSeconds);
        return interval < 0 ? 0 : g_time_zone_get_offset(zone_, interval);
    }

    // GLib moves a local time that falls in a gap to the local start of the
    // interval after it, and leaves every other time as it is.
    std::int64_t endOfGap(std::int64_t localSeconds) const override {
        gint64 time = localSeconds;
        // Where clocks jump from 02:00 to 03:00, a local 02:30 comes back as 03:00.
        g_time_zone_adjust_time(zone_, G_TIME_TYPE_STANDARD, &time);
        return time;
    }

private:
    GTimeZone* const zone_;
};

// Whether `path` starts with the TZif magic. Links are followed: the
// database itself is made of them.
bool isTZif(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return false;
    char magic[4];
    std::size_t done = 0;
    // A read may return fewer bytes than asked for, so it repeats until four are in; a shorter
    // file ends in 0 and is refused.
    while (done < sizeof magic) {
        const ssize_t n = ::read(fd.get(), magic + done, sizeof magic - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return std::memcmp(magic, "TZif", 4) == 0;
}

std::filesystem::path systemZoneFolder() {
    const char* tzdir = std::getenv("TZDIR");
    if (tzdir && tzdir[0] == '/') return tzdir;
    return "/usr/share/zoneinfo";
}

}  // namespace

std::shared_ptr<LinuxTimeZoneDatabase> LinuxTimeZoneDatabase::system() {
    return std::make_shared<LinuxTimeZoneDatabase>(systemZoneFolder());
}

LinuxTimeZoneDatabase::LinuxTimeZoneDatabase(std::filesystem::path zoneFolder) : folder_(std::move(zoneFolder)) {}

std::set<std::string, std::less<>> LinuxTimeZoneDatabase::namesOf(std::string_view text) {
    std::set<std::string, std::less<>> names;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        // After a last line without a newline this is one past the size, which ends the loop.
        lineStart = lineEnd + 1;

        // The first three fields are all a zone or link line needs.
        std::string_view fields[3];
        std::size_t count = 0;
        std::size_t i = 0;
        while (count < 3) {
            while (i < line.size() && isSpace(line[i])) ++i;
            if (i == line.size()) break;
            const std::size_t start = i;
            while (i < line.size() && !isSpace(line[i])) ++i;
            fields[count++] = line.substr(start, i - start);
        }
        // "Z Europe/Paris ..." adds its second field; "L Etc/UTC UTC" adds its third, the alias.
        if (count >= 2 && fields[0] == "Z") names.emplace(fields[1]);
        if (count >= 3 && fields[0] == "L") names.emplace(fields[2]);
    }
    return names;
}

const std::set<std::string, std::less<>>& LinuxTimeZoneDatabase::names() const {
    // Threads that come during the first read wait for it. A failed read also counts as done: the
    // set stays empty and is not read again.
    std::call_once(namesRead_, [this] {
        auto text = files::readBounded(folder_ / "tzdata.zi", kMaxListBytes);
        if (text) names_ = namesOf(*text);
    });
    return names_;
}

bool LinuxTimeZoneDatabase::knows(std::string_view identifier) const { return names().contains(identifier); }

std::shared_ptr<const TimeZone> LinuxTimeZoneDatabase::zone(std::string_view identifier) const {
    if (!knows(identifier)) return nullptr;
    {
        // Held for the lookup only, so that loading one zone's file does not block requests for
        // others.
        std::lock_guard<std::mutex> guard(zonesLock_);
        if (auto found = zones_.find(identifier); found != zones_.end()) return found->second;
    }
    const std::filesystem::path file = folder_ / std::string(identifier);
    if (!isTZif(file)) return nullptr;
    GTimeZone* loaded = g_time_zone_new_identifier(file.c_str());
    if (!loaded) return nullptr;
    auto made = std::make_shared<const GLibTimeZone>(loaded);
    std::lock_guard<std::mutex> guard(zonesLock_);
    // Two threads may load the same zone at once. The first insertion wins, the other copy is
    // dropped, and both callers get the same object.
    return zones_.emplace(std::string(identifier), std::move(made)).first->second;
}

}  // namespace velmora::platform
