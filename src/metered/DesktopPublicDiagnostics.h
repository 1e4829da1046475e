// The redacted diagnostics store of metered runs and of the application's
// own health: one JSON line per recorded event in hourly files under
// "diagnostics-v1", kept for 90 days, paged through newest first by the page.
//
// Nothing reaches a file unless an allow-list lets it: a line holds only
// named keys whose values lie in closed sets or ranges, and the one free
// text (a terminal's detail) passes `errorDetail`.
//
// Threads: every operation may be called from any thread. One lock per store
// serialises them; the retention pass and the pruning of the boundary file
// run under it. No operation calls another while holding it. Two processes
// writing the same folder are coordinated only by append mode.
//
// Times (`now`) are seconds since 1970 with fraction. Storage failures of the
// diagnostics files never reach the caller: they set `lastError`
// ("DIAGNOSTICS_STORAGE_UNAVAILABLE"), which the snapshot and the pages
// carry. Only the switch, which the user sets, reports that it was not
// stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "base/Result.h"
#include "base/UserDefaults.h"

namespace velmora {

class DesktopPublicDiagnostics {
public:
    static constexpr std::string_view kFolderName = "diagnostics-v1";
    static constexpr std::string_view kEnabledKey = "velmora.public.diagnostics.enabled";
    static constexpr std::string_view kStorageUnavailable = "DIAGNOSTICS_STORAGE_UNAVAILABLE";
    static constexpr std::int64_t kRetentionDays = 90;
    static constexpr double kRetentionSeconds = 7'776'000;
    // A line, its line feed included.
    static constexpr std::size_t kMaxLineBytes = 2048;
    // Unforced retention passes run at most this often.
    static constexpr double kCleanupIntervalSeconds = 60;
    static constexpr std::int64_t kDefaultPageLimit = 600;
    static constexpr std::int64_t kMaxPageLimit = 600;

    // Touches no file: the folder is made on first use.
    DesktopPublicDiagnostics(const std::filesystem::path& root, UserDefaults& defaults);

    // The switch: on unless the user default is the Boolean false.
    bool enabled() const;
    // Stores the switch and returns the snapshot after the change. Switching
    // off keeps every file. A switch that cannot be stored stays as it was:
    // "DIAGNOSTICS_STORAGE_UNAVAILABLE".
    Result<Json> setEnabled(bool enabled, double now);
    // {"enabled", "retentionDays", "diskBytes", "error"}, after a full
    // retention pass (which also makes the folder).
    Json snapshot(double now);
    // Appends the allow-listed line of `event`, when recording is on and its
    // kind is one recorded.
    void record(const Json& event, double now);
    // One page of lines, newest first: {"enabled", "rows", "nextCursor",
    // "retentionDays", "error"}. `limit` is clamped to 1...600; `cursor` is
    // "hour:offset" from an earlier page; `runId` keeps only that run's rows
    // (compared ignoring case, after paging).
    Json recent(std::int64_t limit, const std::optional<std::string>& cursor, const std::optional<std::string>& runId,
                double now);
    const std::filesystem::path& folderURL() const { return directory_; }

    // The line `record` writes for an event at `now`, or nothing for an
    // event of a kind that is not recorded.
    static std::optional<Json> line(const Json& event, double now);

    // Redaction. Error text as a short single line with credentials, web and
    // mail addresses and home paths removed (at most 480 characters); nothing
    // for anything but a non-empty string.
    static std::optional<std::string> errorDetail(const Json* value);
    // The one credential redactor, for error text, for the shell output the
    // page is shown and for the diagnostics text the user copies: the values
    // of names that say they hold a secret (in every syntax that puts a value
    // after a name: assignments with any operator, subscripts, JSON, YAML
    // and TOML members, markup, name/value objects and attributes, HTTP
    // headers, cookies and cookie files, query strings, form bodies,
    // here-documents, connection strings, SQL, protocol commands and
    // command-line options, tools' password options among them),
    // vendors' tokens by their published prefixes, bearer credentials,
    // private key blocks, ".netrc" passwords, webhook addresses and the
    // password of an address each become "[redacted]", also under one or more
    // levels of JSON escapes or URL encoding; names and separators stay, and
    // so do values that cannot be secrets (Booleans, a fetch request's
    // credentials mode, an absolute PWD) and names of identifiers
    // ("ORACLE_SID"). Nothing when the rules cannot run
    // (never the text unredacted). Linear in the text's length for every
    // text.
    static std::optional<std::string> redactCredentials(std::string_view text);
    // The first `keepGraphemes` characters of `text`, redacted. The cut comes
    // after the redaction: a secret that begins before it is recognised whole
    // (the rules read on past the cut) and goes whole, so no part of one is
    // left at the end.
    static std::optional<std::string> redactCredentials(std::string_view text, std::size_t keepGraphemes);
    // A JSON value with every string and every member name redacted (a name
    // redacted into one its object already has gets a number after it), and
    // every string or number inside a member whose name says it holds a
    // secret ("GITHUB_TOKEN", "password", "apiKey", ...), or inside the value
    // member of a name/value object whose name does ({"name": "DB_PASSWORD",
    // "value": ...}), replaced by "[redacted]" whole unless it cannot be one.
    // Nothing when the rules cannot run.
    static std::optional<Json> redactCredentialsIn(const Json& value);
    // A provider failure reduced to its allow-listed summary (empty when the
    // input is no version-1 failure with a known source).
    static Json providerFailure(const Json* value);

private:
    struct Page {
        std::vector<Json> rows;  // newest first
        std::int64_t offset = 0; // where reading stopped
    };

    // Under the lock. Makes the folder and runs the retention pass (at most
    // once a minute unless forced).
    Status prepare(double now, bool force);
    Status pruneBoundary(const std::filesystem::path& file, double cutoff);
    Status append(const Json& line, double now);
    Result<Page> readPage(const std::filesystem::path& file, std::optional<std::int64_t> end, std::size_t limit);
    void noteFailure() { lastError_ = std::string(kStorageUnavailable); }
    Json errorValue() const { return lastError_ ? Json(*lastError_) : Json(nullptr); }

    const std::filesystem::path directory_;
    UserDefaults& defaults_;
    std::mutex lock_;
    std::optional<std::string> lastError_;
    // A retention pass dropped unreadable lines: the error it noted outlives
    // the write or read that ran the pass, until a page has carried it.
    bool droppedLinesUnreported_ = false;
    std::optional<double> lastCleanup_;
};

}  // namespace velmora
