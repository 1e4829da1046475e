// The diagnostics store's reading side: pages of lines, newest first, read
// backwards from the newest files with positioned reads, and the
// "hour:offset" cursor of the next page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "metered/DesktopPublicDiagnostics.h"
#include "metered/DiagnosticsFiles.h"

namespace velmora {

namespace fs = std::filesystem;
using diagnostics_files::nonNegativeInteger;
// Open and read errors, malformed lines and bad cursors all give this one error, so a caller
// cannot tell them apart.
constexpr auto corrupt = diagnostics_files::unavailable;

namespace {

constexpr std::size_t kReadBlockBytes = 16384;

// The hour names a file. The offset is an exclusive end: the bytes below it are still to be read.
struct Cursor {
    std::int64_t hour = 0;
    std::int64_t offset = 0;
};

// "hour:offset"; empty pieces (doubled or leading colons) are dropped.
std::optional<Cursor> parseCursor(std::string_view text) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const std::size_t colon = text.find(':');
        std::string_view piece = text.substr(0, colon);
        if (!piece.empty()) pieces.push_back(piece);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    // "12::340" gives 12 and 340, while "12:" and "1:2:3" are refused for their number of pieces.
    if (pieces.size() != 2) return std::nullopt;
    auto hour = nonNegativeInteger(pieces[0]);
    auto offset = nonNegativeInteger(pieces[1]);
    if (!hour || !offset) return std::nullopt;
    return Cursor{*hour, *offset};
}

// The path is kept because the hour cannot restore it: "07" and "7" parse to the same number.
struct HourFile {
    std::int64_t hour;
    fs::path path;
};

// One line of a file as a row: empty lines are skipped; anything else must
// be a JSON object with a numeric "at".
Status addRow(std::string_view line, std::vector<Json>& rows) {
    // A file that ends with a line feed yields one empty piece after it, so this is the normal
    // case and not damage.
    if (line.empty()) return {};
    if (line.size() > DesktopPublicDiagnostics::kMaxLineBytes) return corrupt();
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object() || !json::number(*parsed, "at")) return corrupt();
    rows.push_back(std::move(*parsed));
    return {};
}

}  // namespace

// Walks from `end` (or the file's end) towards byte 0, collecting rows newest first. The returned
// offset is where the next older page must end; 0 means the file is used up.
Result<DesktopPublicDiagnostics::Page> DesktopPublicDiagnostics::readPage(const fs::path& file,
                                                                          std::optional<std::int64_t> end,
                                                                          std::size_t limit) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from hanging on a FIFO, which the fstat check then rejects.
    files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return corrupt();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return corrupt();

    Page page;
    std::int64_t p = info.st_size;
    // An end past the current size is ignored, and reading starts at the file's real end.
    if (end && *end <= p) p = *end;
    std::string pending;
    std::string block;
    while (p > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(p, kReadBlockBytes));
        const std::int64_t s = p - static_cast<std::int64_t>(n);
        block.resize(n);
        ssize_t got;
        do {
            got = ::pread(fd.get(), block.data(), n, s);
        } while (got < 0 && errno == EINTR);
        // The range lay within the size fstat gave, so a short read means the file changed or
        // failed underneath.
        if (got < 0 || static_cast<std::size_t>(got) != n) return corrupt();
        // `pending` now starts at file position s. Its head may be the tail of a line that begins
        // in an earlier block.
        pending.insert(0, block);
        for (std::size_t lf = pending.rfind('\n'); lf != std::string::npos; lf = pending.rfind('\n')) {
            if (Status added = addRow(std::string_view(pending).substr(lf + 1), page.rows); !added) {
                return Failure<DesktopBridgeError>{added.error()};
            }
            // Cuts the line and its line feed only after addRow has parsed the view into this
            // buffer.
            pending.resize(lf);
            if (page.rows.size() >= limit) {
                // The start of the oldest row returned. With two 10-byte lines and a limit of 1,
                // the second line is found after the line feed at byte 10, so the offset is 11 and
                // the next page reads bytes 0 to 10.
                page.offset = s + static_cast<std::int64_t>(lf) + 1;
                return page;
            }
        }
        // Stops a file without line feeds from growing the buffer block by block.
        if (pending.size() > kMaxLineBytes) return corrupt();
        p = s;
    }
    // The file's first line has no line feed before it, so the loop leaves it here.
    if (Status added = addRow(pending, page.rows); !added) return Failure<DesktopBridgeError>{added.error()};
    page.offset = 0;
    return page;
}

// The run filter is applied after paging, so a page may hold fewer rows than the limit, or none,
// and still carry a cursor to older ones.
Json DesktopPublicDiagnostics::recent(std::int64_t limit, const std::optional<std::string>& cursor,
                                      const std::optional<std::string>& runId, double now) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto pageLimit = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, kMaxPageLimit));
    std::vector<Json> rows;
    std::optional<std::string> nextCursor;

    auto read = [&]() -> Status {
        if (Status prepared = prepare(now, false); !prepared) return prepared;
        std::optional<Cursor> from;
        if (cursor) {
            from = parseCursor(*cursor);
            if (!from) return corrupt();
        }
        std::vector<HourFile> hourFiles;
        std::error_code ec;
        fs::directory_iterator entries(directory_, ec);
        for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
            const fs::path path = entries->path();
            if (path.extension() != ".jsonl") continue;
            auto hour = nonNegativeInteger(path.stem().native());
            if (!hour || (from && *hour > from->hour)) continue;
            hourFiles.push_back({*hour, path});
        }
        // A failed step also ends the loop; without this check a partial listing would pass for a
        // complete one.
        if (ec) return corrupt();
        std::stable_sort(hourFiles.begin(), hourFiles.end(),
                         [](const HourFile& a, const HourFile& b) { return a.hour > b.hour; });
        for (std::size_t i = 0; i < hourFiles.size(); ++i) {
            const HourFile& file = hourFiles[i];
            std::optional<std::int64_t> end;
            // Only the cursor's own hour is cut short; older files are read from their end. An
            // offset of 0 yields no rows and moves on to the next file.
            if (from && file.hour == from->hour) end = from->offset;
            auto page = readPage(file.path, end, pageLimit - rows.size());
            if (!page) return Failure<DesktopBridgeError>{page.error()};
            for (Json& row : page->rows) rows.push_back(std::move(row));
            if (rows.size() >= pageLimit) {
                // A full page gets a cursor only if older bytes or files remain.
                if (page->offset > 0 || i + 1 < hourFiles.size()) {
                    nextCursor = std::to_string(file.hour) + ":" + std::to_string(page->offset);
                }
                break;
            }
        }
        return {};
    };

    if (read()) {
        // Lines a pass dropped are reported on this page, and only then
        // forgotten.
        if (droppedLinesUnreported_) {
            droppedLinesUnreported_ = false;
        } else {
            lastError_.reset();
        }
    } else {
        // A failure part-way discards the rows already read, so a page is never silently
        // incomplete.
        rows.clear();
        nextCursor.reset();
        noteFailure();
    }

    Json kept = Json::array();
    const std::optional<std::string> wanted = runId ? std::optional(unicode::toLowerAscii(*runId)) : std::nullopt;
    for (Json& row : rows) {
        if (wanted) {
            auto own = json::string(row, "runId");
            if (!own || unicode::toLowerAscii(*own) != *wanted) continue;
        }
        kept.push_back(std::move(row));
    }
    return Json{{"enabled", enabled()},
                {"rows", std::move(kept)},
                {"nextCursor", nextCursor ? Json(*nextCursor) : Json(nullptr)},
                {"retentionDays", kRetentionDays},
                {"error", errorValue()}};
}

}  // namespace velmora
