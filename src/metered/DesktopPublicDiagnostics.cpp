// The diagnostics store's writing side: the switch, appending lines to the
// hourly files, the 90-day retention pass with the rewrite of the boundary
// hour, and the snapshot the page's preferences show.
#include "metered/DesktopPublicDiagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/CanonicalJson.h"
#include "base/PrivateFiles.h"
#include "base/Uuid.h"
#include "metered/DiagnosticsFiles.h"

namespace velmora {

namespace fs = std::filesystem;
using diagnostics_files::writeAll;
constexpr auto storageFailure = diagnostics_files::unavailable;

namespace {

constexpr std::size_t kPruneBlockBytes = 8192;

// The hour an entry of the folder holds, when its name (without ".jsonl") is
// a decimal floating-point number as a whole, without leading white space.
std::optional<double> retentionHour(std::string_view stem) {
    // An explicit "+" is allowed once, as a sign; std::from_chars takes "-".
    if (!stem.empty() && stem.front() == '+') {
        stem.remove_prefix(1);
        if (!stem.empty() && (stem.front() == '+' || stem.front() == '-')) return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
    if (stem.empty() || ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
    return value;
}

// A kept line: at most the line limit, a JSON object with a numeric "at".
std::optional<double> lineTime(std::string_view line) {
    if (line.empty() || line.size() > DesktopPublicDiagnostics::kMaxLineBytes) return std::nullopt;
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return json::number(*parsed, "at");
}

}  // namespace

DesktopPublicDiagnostics::DesktopPublicDiagnostics(const fs::path& root, UserDefaults& defaults)
    : directory_(root / kFolderName), defaults_(defaults) {}

bool DesktopPublicDiagnostics::enabled() const { return defaults_.boolean(kEnabledKey) != false; }

Result<Json> DesktopPublicDiagnostics::setEnabled(bool on, double now) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!defaults_.set(kEnabledKey, on)) {
            return fail(std::string(kStorageUnavailable), "The diagnostics setting could not be saved.");
        }
    }
    return snapshot(now);
}

void DesktopPublicDiagnostics::record(const Json& event, double now) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!prepare(now, false)) {
        noteFailure();
        return;
    }
    if (!enabled()) return;
    auto built = line(event, now);
    if (!built) return;
    if (append(*built, now)) {
        if (!droppedLinesUnreported_) lastError_.reset();
    } else {
        noteFailure();
    }
}

Status DesktopPublicDiagnostics::append(const Json& built, double now) {
    auto text = canonical::canonicalJson(built);
    if (!text) return storageFailure();
    text->push_back('\n');
    if (text->size() > kMaxLineBytes) return storageFailure();
    if (!std::isfinite(now) || now < 0) return storageFailure();
    const auto hour = static_cast<std::int64_t>(std::floor(now / 3600));
    const fs::path file = directory_ / (std::to_string(hour) + ".jsonl");
    // Never through a link, and never waiting on something that is no file.
    files::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return storageFailure();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return storageFailure();
    if (!writeAll(fd.get(), *text)) return storageFailure();
    return {};
}

Status DesktopPublicDiagnostics::prepare(double now, bool force) {
    std::error_code ec;
    auto status = fs::symlink_status(directory_, ec);
    if (status.type() == fs::file_type::not_found) {
        if (files::makeMissingFolders(directory_)) return storageFailure();
        status = fs::symlink_status(directory_, ec);
    }
    if (!fs::is_directory(status)) return storageFailure();
    if (!force && lastCleanup_ && now < *lastCleanup_ + kCleanupIntervalSeconds) return {};

    const double cutoff = now - kRetentionSeconds;
    fs::directory_iterator entries(directory_, ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path path = entries->path();
        if (path.extension() != ".jsonl") continue;
        auto hour = retentionHour(path.stem().native());
        if (!hour || !(*hour * 3600 < cutoff)) continue;
        std::error_code kindError;
        auto kind = fs::symlink_status(path, kindError);
        if (kindError || !fs::is_regular_file(kind)) return storageFailure();
        if ((*hour + 1) * 3600 <= cutoff) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return storageFailure();
        } else if (Status pruned = pruneBoundary(path, cutoff); !pruned) {
            return pruned;
        }
    }
    if (ec) return storageFailure();
    lastCleanup_ = now;
    return {};
}

// Lines that cannot be read (too long, not an object with a numeric "at", a
// trailing partial line) are left out of the rewrite and noted: the whole
// hour goes within the hour anyway, and refusing the pass would stop all
// recording until then.
Status DesktopPublicDiagnostics::pruneBoundary(const fs::path& file, double cutoff) {
    files::UniqueFd source(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source.valid()) return storageFailure();
    const fs::path temporary = directory_ / (".prune-" + uuid::makeUpperCase());
    files::UniqueFd target(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid()) return storageFailure();

    auto finish = [&](Status result) {
        target.reset();
        ::unlink(temporary.c_str());  // gone already after a successful rename
        return result;
    };
    bool droppedUnreadable = false;
    auto keep = [&](std::string_view line) {
        auto at = lineTime(line);
        if (!at) {
            droppedUnreadable = true;
            return true;
        }
        if (*at < cutoff) return true;
        std::string kept(line);
        kept.push_back('\n');
        return writeAll(target.get(), kept);
    };

    std::string pending;
    bool skipping = false;  // inside a line already longer than the limit
    char block[kPruneBlockBytes];
    for (;;) {
        const ssize_t n = ::read(source.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return finish(storageFailure());
        if (n == 0) break;
        pending.append(block, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n', start)) {
            if (skipping) {
                skipping = false;
            } else if (!keep(std::string_view(pending).substr(start, lf - start))) {
                return finish(storageFailure());
            }
            start = lf + 1;
        }
        pending.erase(0, start);
        if (pending.size() > kMaxLineBytes) {
            pending.clear();
            skipping = true;
            droppedUnreadable = true;
        }
    }
    if (!pending.empty() || skipping) droppedUnreadable = true;
    if (::fsync(target.get()) != 0) return finish(storageFailure());
    if (::rename(temporary.c_str(), file.c_str()) != 0) return finish(storageFailure());
    if (droppedUnreadable) {
        noteFailure();
        droppedLinesUnreported_ = true;
    }
    return finish({});
}

Json DesktopPublicDiagnostics::snapshot(double now) {
    std::lock_guard<std::mutex> guard(lock_);
    std::uint64_t total = 0;
    if (!prepare(now, true)) {
        noteFailure();
    } else {
        std::error_code ec;
        fs::directory_iterator entries(directory_, ec);
        if (ec) noteFailure();
        for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
            const fs::path& path = entries->path();
            auto kind = fs::symlink_status(path, ec);
            if (ec) break;
            if (!fs::is_regular_file(kind) || path.extension() != ".jsonl") continue;
            const auto size = fs::file_size(path, ec);
            if (ec) break;
            total += size;
        }
        if (ec) noteFailure();
    }
    return Json{{"enabled", enabled()}, {"retentionDays", kRetentionDays}, {"diskBytes", total}, {"error", errorValue()}};
}

}  // namespace velmora
