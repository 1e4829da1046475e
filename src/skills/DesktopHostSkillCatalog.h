// The host skill catalog: the skills other agent tools installed under the
// user's home folder, discovered read-only.
//
// Every directory one to three levels below one of five skill roots
// (~/.pi/agent/skills, ~/.agents/skills, ~/.codex/skills, ~/.cursor/skills,
// ~/.claude/skills) that holds a SKILL.md with valid front matter is a host
// skill, with the id "host-" + 24 hex digits of the SHA-256 of its canonical
// folder path. The catalog never writes, moves or deletes anything.
//
// A walk can meet links into folders where a file access may block for long
// (the home folder's document folders, which may be network or FUSE mounts).
// Such links are deferred and visited only after a probe in a separate
// process answered within 0.8 s; a probe that did not is killed, and none is
// started again for 5 s.
//
// Threading contract
// - Every public operation may be called from any thread. Each holds the
//   catalog's recursive lock from start to end, walks and file reads
//   included, so the skill I/O queue and the metered runtime's skill tools
//   are serialised. A walk can hold the calling thread for the probe's 0.8 s
//   plus whatever the file system takes.
// - Internal operations assume the lock is held.
//
// Errors are `DesktopHostSkillCatalogError` values whose code and message the
// page receives unchanged; nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

struct DesktopHostSkillCatalogError {
    std::string code;
    std::string message;

    bool operator==(const DesktopHostSkillCatalogError&) const = default;
};

class DesktopHostSkillCatalog {
public:
    template <class T>
    using Outcome = Result<T, DesktopHostSkillCatalogError>;

    static constexpr std::size_t maxDiscoveredSkills = 128;
    static constexpr std::size_t maxScanBudget = 512;
    static constexpr int maxScanDepth = 2;
    static constexpr std::size_t maxSkillBytes = 65'536;
    static constexpr std::size_t maxSkillDescriptionBytes = 1'024;
    static constexpr std::size_t maxSkillNameLength = 64;
    static constexpr std::size_t maxResourceBytes = 262'144;
    static constexpr std::size_t maxResourcePathLength = 512;
    // The protected-folder guard.
    static constexpr int maxLinkHops = 8;
    static constexpr std::size_t maxLinkTextBytes = 1'024;
    static constexpr double protectedProbeTimeoutSeconds = 0.8;
    static constexpr double protectedProbeCooldownSeconds = 5;

    struct Root {
        std::string source;
        std::filesystem::path url;
    };

    // One discovered skill.
    struct Record {
        std::string id;
        std::string name;
        std::string description;
        std::string source;
        std::int64_t byteCount = 0;      // SKILL.md's size at scan time
        std::string baseDir;   // the skill folder, links resolved
        std::string skillURL;  // baseDir + "/SKILL.md"
    };

    // A link into a protected folder met during a walk, visited later.
    struct DeferredProtectedEntry {
        std::filesystem::path entry;  // the link as reached
        std::string source;
        int depth = 0;
        std::string targetPath;
    };

    // The working state of one scan.
    struct ScanState {
        bool deferProtected = true;
        std::vector<DeferredProtectedEntry> deferredEntries;
        bool unavailable = false;
    };

    struct ScanResult {
        std::vector<Record> records;  // discovery order, at most the limit
        Json catalog;                 // {"limit", "returned", "totalFound", "complete", "truncated", "unavailable"?}
    };

    struct Options {
        // The program the protected-folder probe runs (as `<program> -f %m <path>`).
        std::filesystem::path probeProgram = "/usr/bin/stat";
    };

    // Touches no file.
    explicit DesktopHostSkillCatalog(std::filesystem::path homeDirectoryURL, Options options);
    explicit DesktopHostSkillCatalog(std::filesystem::path homeDirectoryURL)
        : DesktopHostSkillCatalog(std::move(homeDirectoryURL), Options{}) {}
    DesktopHostSkillCatalog(const DesktopHostSkillCatalog&) = delete;
    DesktopHostSkillCatalog& operator=(const DesktopHostSkillCatalog&) = delete;

    // --- Public operations (each under the lock) --------------------------

    // Scans with the normal window, replaces the cache:
    // {"skills": [summary...], "catalog": {...}}.
    Outcome<Json> discover();
    // Skills whose normalised name equals, contains or is contained in the
    // normalised query: {"skill": summary|null} or {"skills": [...]}, with
    // "catalog" and "searchComplete".
    Outcome<Json> findByName(std::string_view name);
    // {"id", "name", "description", "content", "contentSHA256", "source",
    // "origin": "host"} of one host skill, its text checked against the scan.
    Outcome<Json> payload(std::string_view id);
    // {"id", "relativePath", "content", "byteCount", "contentSHA256"} of a
    // text file inside a host skill's folder.
    Outcome<Json> readResource(std::string_view id, std::string_view relativePath);

    // --- Rules shared with the imported skill store -----------------------

    // At most 64 characters of ^[a-z0-9]+(?:-[a-z0-9]+)*$.
    static bool validName(std::string_view name);
    static std::string skillID(const std::filesystem::path& canonicalPath);
    // Lower-cased (root locale), then without " ", "_" and "-".
    static std::string normalizedName(std::string_view name);
    // "." and ".." removed without resolving links; no trailing "/".
    static std::filesystem::path standardized(const std::filesystem::path& path);
    static std::string standardizedText(std::string_view path);

    // --- The protected-folder guard (under the lock) ----------------------

    const std::vector<std::string>& protectedPrefixes() const { return protectedPrefixes_; }
    bool isProtectedJumpTarget(const std::string& path) const;
    // The protected path an entry that is a link leads to within 8 hops.
    std::optional<std::string> protectedSymlinkTarget(const std::filesystem::path& entry) const;
    // Whether an access to `samplePath` answers within 0.8 s, asked of a
    // separate process; no while a cool-down runs.
    bool canProbeProtectedWithoutBlocking(const std::string& samplePath);

    // --- Lookups' parts ---------------------------------------------------

    // The resolved file for a path relative to a skill folder, refused
    // unless it is a regular file strictly inside the folder (links resolved).
    static Outcome<std::filesystem::path> resolveRelativeResource(const std::filesystem::path& baseDir,
                                                                  std::string_view relativePath);
    // A regular file of at most `maxBytes`, opened without following a link
    // and without blocking; every failure is `code` and `message`. With
    // `systemError`, the errno of a failed system call.
    static Outcome<std::string> readRegularFile(const std::filesystem::path& file, std::size_t maxBytes,
                                                bool requireOwnerPrivate, const std::string& code,
                                                const std::string& message, int* systemError = nullptr);

    // A copy of the cached records (tests).
    std::map<std::string, Record> cachedRecords() const;
    std::set<std::string> nameConflicts() const;
    bool lastScanHadProtected() const;

private:
    Outcome<ScanResult> scan(std::size_t limit, bool includeProtected);
    Outcome<ScanResult> scanUntilComplete(bool includeProtected);
    void cacheRecords(std::vector<Record> records);
    static std::set<std::string> detectNameConflicts(const std::vector<Record>& records);

    // The working data of one scan.
    struct Walk;
    // Paths in the walk are plain strings built by appending names: the walk
    // meets hundreds of entries and needs nothing of a path but its text.
    Outcome<void> inspectSkillCandidate(const std::string& entry, const std::string& source, int depth, Walk& walk);
    Outcome<void> considerEntry(const std::string& entry, const std::string& source, int depth, Walk& walk);
    Outcome<std::optional<Record>> makeRecord(const std::string& entry, const std::string& source,
                                              ScanState& state) const;
    Outcome<std::string> resolveSkillEntry(const std::string& entry) const;

    Outcome<std::optional<Record>> ensureRecord(std::string_view id);
    Outcome<std::string> readSkillContent(const std::string& skillURL, std::int64_t expectedBytes) const;
    Json summary(const Record& record) const;

    const std::filesystem::path home_;
    const Options options_;
    std::vector<Root> roots_;
    std::vector<std::string> standardizedRoots_;
    std::vector<std::string> protectedPrefixes_;

    mutable std::recursive_mutex lock_;
    std::map<std::string, Record> recordsByID_;
    std::set<std::string> nameConflicts_;
    bool lastScanHadProtected_ = false;
    double protectedProbeCooldownUntil_;  // monotonic seconds; -infinity when none
};

}  // namespace velmora
