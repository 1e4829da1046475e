// The host skill catalog: roots, the bounded walk, records and discovery.
#include "skills/DesktopHostSkillCatalog.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Crypto.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "skills/DesktopSkillStore.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The five skill roots, in walk order.
constexpr std::pair<std::string_view, std::string_view> kRoots[] = {
    {"pi", ".pi/agent/skills"},     {"agents", ".agents/skills"}, {"codex", ".codex/skills"},
    {"cursor", ".cursor/skills"},   {"claude", ".claude/skills"},
};

// Folders of the home folder where an access may block (relative paths).
constexpr std::string_view kProtectedSubdirs[] = {
    "Documents", "Desktop",  "Downloads", "Library/Mobile Documents", "Library/CloudStorage",
    "Pictures",  "Music",    "Movies",
};

// Separates what exists but may not be read from what is missing. Callers in the walk turn a true
// result into `unavailable`, which makes the catalog incomplete; other errors, such as ENOENT,
// just skip the entry.
bool permissionDenied(int err) { return err == EACCES || err == EPERM; }

// The names in a folder (links followed) without those beginning with ".",
// in ascending byte order, which for UTF-8 is code-point order. Nothing when
// the folder cannot be listed; `error` then holds errno.
std::optional<std::vector<std::string>> listFolder(const std::string& folder, int& error) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        error = errno;
        return std::nullopt;
    }
    std::vector<std::string> names;
    // `readdir` returns null both at the end and on failure, so errno is cleared before each call
    // to tell the two apart.
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
        if (item->d_name[0] != '.') names.emplace_back(item->d_name);
        errno = 0;
    }
    // Saved before `closedir`, which may overwrite errno. A listing that broke off midway is
    // dropped whole instead of being returned in part.
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        error = readError;
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

// True only strictly below `folder`, so callers that also accept the folder itself compare for
// equality first. The slash test keeps "/a/bc" from counting as inside "/a/b".
bool startsWithFolder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

// --- Rules ------------------------------------------------------------------

bool DesktopHostSkillCatalog::validName(std::string_view name) {
    // ^[a-z0-9]+(?:-[a-z0-9]+)*$, at most 64 characters (all ASCII here).
    if (name.empty() || name.size() > maxSkillNameLength) return false;
    bool afterHyphen = true;  // at the start, as after a hyphen, a letter or digit must come
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            afterHyphen = false;
        } else if (c == '-' && !afterHyphen) {
            afterHyphen = true;
        } else {
            return false;
        }
    }
    // A trailing hyphen leaves the flag set: "pdf-tools" passes, "pdf-" fails here, and
    // "pdf--tools" has already failed in the loop at its second hyphen.
    return !afterHyphen;
}

namespace {

// "host-" and the first 24 hex digits of the path's SHA-256.
std::string skillIDOf(std::string_view canonicalPath) {
    // The id is 5 + 24 = 29 characters long and depends on the path alone, so editing a skill
    // keeps its id while moving its folder changes it.
    std::string id = crypto::sha256Hex(canonicalPath);
    id.resize(24);
    id.insert(0, "host-");
    return id;
}

}  // namespace

std::string DesktopHostSkillCatalog::skillID(const fs::path& canonicalPath) { return skillIDOf(canonicalPath.native()); }

// Folds spellings that differ in case or separators onto one key: "My_Skill-Name" and "my skill
// name" both give "myskillname". Removing single bytes is sound in UTF-8, because an ASCII byte
// never occurs inside a longer sequence.
std::string DesktopHostSkillCatalog::normalizedName(std::string_view name) {
    std::string lowered = unicode::toLower(name);
    std::erase_if(lowered, [](char c) { return c == ' ' || c == '_' || c == '-'; });
    return lowered;
}

// Works on the text alone and never touches the disk, so links stay unresolved. "/a/b/../c/"
// becomes "/a/c"; a lone "/" keeps its slash. Prefix comparisons in this class rely on this form,
// as `startsWithFolder` expects a folder without a trailing slash.
std::string DesktopHostSkillCatalog::standardizedText(std::string_view path) {
    // Paths the walk builds are already standard; only others are rebuilt.
    const bool plain = !path.empty() && path.find("//") == std::string_view::npos &&
                       path.find("/./") == std::string_view::npos && path.find("/../") == std::string_view::npos &&
                       !path.starts_with("./") && !path.starts_with("../") && path != "." && path != ".." &&
                       !path.ends_with("/.") && !path.ends_with("/..") && (path.size() == 1 || !path.ends_with('/'));
    if (plain) return std::string(path);
    std::string text = fs::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

fs::path DesktopHostSkillCatalog::standardized(const fs::path& path) { return fs::path(standardizedText(path.string())); }

// --- Construction -----------------------------------------------------------

DesktopHostSkillCatalog::DesktopHostSkillCatalog(fs::path homeDirectoryURL, Options options)
    : home_(std::move(homeDirectoryURL)),
      options_(std::move(options)),
      protectedProbeCooldownUntil_(-std::numeric_limits<double>::infinity()) {
    for (const auto& [source, relative] : kRoots) {
        roots_.push_back(Root{std::string(source), home_ / relative});
        // Kept beside the root as given, because `resolveSkillEntry` and the protected-folder
        // check below compare standardized text. The list must be complete before that check runs.
        standardizedRoots_.push_back(standardized(roots_.back().url).string());
    }
    for (std::string_view relative : kProtectedSubdirs) {
        const std::string prefix = standardized(home_ / relative).string();
        // A root inside a protected folder would make every skill protected.
        const bool holdsRoot = std::any_of(standardizedRoots_.begin(), standardizedRoots_.end(), [&](const auto& root) {
            return root == prefix || startsWithFolder(root, prefix);
        });
        if (!holdsRoot) protectedPrefixes_.push_back(prefix);
    }
}

// --- The walk ---------------------------------------------------------------

struct DesktopHostSkillCatalog::Walk {
    std::size_t bound = 0;  // the scan's limit + 1
    std::vector<Record> ordered;
    std::unordered_set<std::string> canonicalPaths;
    ScanState state;

    // One record past the limit proves that more exist, so the walk can stop there: a limit of 50
    // gives a bound of 51. `bound` has to be set before walking, since at 0 the walk counts as
    // full from the start.
    bool full() const { return ordered.size() >= bound; }
};

// Checks the entry as spelled, after "." and ".." are folded away, so "<root>/../x" is refused.
// Links are not followed here; `makeRecord` resolves them afterwards.
DesktopHostSkillCatalog::Outcome<std::string> DesktopHostSkillCatalog::resolveSkillEntry(
    const std::string& entry) const {
    std::string path = standardizedText(entry);
    const bool belowRoot = std::any_of(standardizedRoots_.begin(), standardizedRoots_.end(), [&](const auto& root) {
        return path == root || startsWithFolder(path, root);
    });
    if (!belowRoot) {
        return Failure<DesktopHostSkillCatalogError>{{"SKILL_PATH_INVALID", "Skill 路径不在允许目录内。"}};
    }
    return path;
}

// Has three outcomes: a record, an empty optional for a folder that is no usable skill, and a
// failure for a path outside the roots. The failure ends the whole scan, while the empty optional
// lets it go on.
DesktopHostSkillCatalog::Outcome<std::optional<DesktopHostSkillCatalog::Record>> DesktopHostSkillCatalog::makeRecord(
    const std::string& entry, const std::string& source, ScanState& state) const {
    auto standardEntry = resolveSkillEntry(entry);
    if (!standardEntry) return Failure<DesktopHostSkillCatalogError>{standardEntry.error()};
    // The resolved folder becomes the record's identity, so a skill reached through two different
    // links gets one id and one `baseDir`. The buffer comes from malloc and has to be freed here.
    char* real = ::realpath(standardEntry->c_str(), nullptr);
    if (!real) {
        if (permissionDenied(errno)) state.unavailable = true;
        return std::optional<Record>();
    }
    std::string baseDir(real);
    std::free(real);
    std::string skillURL;
    // The 9 extra bytes are the length of "/SKILL.md".
    skillURL.reserve(baseDir.size() + 9);
    skillURL.append(baseDir).append("/SKILL.md");
    // Any failure of the read leaves the folder out; only its errno counts.
    int error = 0;
    auto bytes = files::readBounded(skillURL.c_str(), maxSkillBytes, false, &error);
    if (!bytes) {
        if (permissionDenied(error)) state.unavailable = true;
        return std::optional<Record>();
    }
    // Empty, badly encoded or unparsable files are left out without setting `unavailable`, so they
    // do not make the catalog incomplete.
    if (bytes->empty() || !unicode::isValidUtf8(*bytes)) return std::optional<Record>();
    auto parsed = DesktopSkillStore::parse(*bytes);
    if (!parsed) return std::optional<Record>();
    std::string id = skillIDOf(baseDir);
    return std::optional<Record>(Record{std::move(id), std::move(parsed->name), std::move(parsed->description), source,
                                        static_cast<std::int64_t>(bytes->size()), std::move(baseDir),
                                        std::move(skillURL)});
}

// A directory entry met in a walk: a link into a protected folder is
// deferred while deferring is on; a folder or another link is inspected.
DesktopHostSkillCatalog::Outcome<void> DesktopHostSkillCatalog::considerEntry(const std::string& entry,
                                                                             const std::string& source, int depth,
                                                                             Walk& walk) {
    // `lstat` looks at the link itself, where `stat` would reach into its target and could block
    // on a protected folder. Entries that vanished since the listing are skipped.
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return {};
    const bool link = S_ISLNK(st.st_mode);
    if (!link && !S_ISDIR(st.st_mode)) return {};
    if (link && walk.state.deferProtected) {
        if (auto target = protectedSymlinkTarget(entry)) {
            walk.state.deferredEntries.push_back(DeferredProtectedEntry{entry, source, depth, std::move(*target)});
            return {};
        }
    }
    return inspectSkillCandidate(entry, source, depth, walk);
}

// Records the folder if it is a readable skill, then descends into it through `considerEntry`,
// which calls back here one level deeper. The depth limit also ends the recursion when a link
// points back to a parent folder.
DesktopHostSkillCatalog::Outcome<void> DesktopHostSkillCatalog::inspectSkillCandidate(const std::string& entry,
                                                                                     const std::string& source,
                                                                                     int depth, Walk& walk) {
    if (walk.full()) return {};
    // A folder without SKILL.md is not an error: it may still group skills below it, so the
    // descent continues. A link to a plain file also gets this far and drops out when listing it
    // fails.
    if (::access((entry + "/SKILL.md").c_str(), R_OK) != 0) {
        if (permissionDenied(errno)) walk.state.unavailable = true;
    } else {
        auto made = makeRecord(entry, source, walk.state);
        if (!made) return Failure<DesktopHostSkillCatalogError>{made.error()};
        // The first way to reach a folder wins. If a skill is linked from both the "agents" and
        // "claude" roots, it is recorded once, with source "agents", because that root is walked
        // earlier.
        if (*made && walk.canonicalPaths.insert((*made)->baseDir).second) {
            walk.ordered.push_back(std::move(**made));
        }
    }
    // A skill folder may hold further skills, down to the third level.
    if (depth >= maxScanDepth || walk.full()) return {};
    int error = 0;
    auto names = listFolder(entry, error);
    if (!names) {
        if (permissionDenied(error)) walk.state.unavailable = true;
        return {};
    }
    for (const std::string& name : *names) {
        if (walk.full()) break;
        if (auto considered = considerEntry(entry + "/" + name, source, depth + 1, walk); !considered) {
            return considered;
        }
    }
    return {};
}

// Walks the roots in table order and each folder in byte order, so an unchanged disk gives the
// same records in the same order. Links into protected folders are gathered on the way and visited
// last. It takes no lock although it writes `lastScanHadProtected_`, so the caller must hold
// `lock_`, as `discover` does.
DesktopHostSkillCatalog::Outcome<DesktopHostSkillCatalog::ScanResult> DesktopHostSkillCatalog::scan(
    std::size_t limit, bool includeProtected) {
    Walk walk;
    walk.bound = limit + 1;
    for (const Root& root : roots_) {
        struct stat st {};
        // A root that does not exist is normal and leaves the catalog complete.
        if (::stat(root.url.c_str(), &st) != 0) continue;
        if (walk.full()) break;
        int error = 0;
        const std::string& folder = root.url.native();
        auto names = listFolder(folder, error);
        if (!names) {
            if (permissionDenied(error)) walk.state.unavailable = true;
            continue;
        }
        for (const std::string& name : *names) {
            if (walk.full()) break;
            if (auto considered = considerEntry(folder + "/" + name, root.source, 0, walk); !considered) {
                return Failure<DesktopHostSkillCatalogError>{considered.error()};
            }
        }
        if (walk.full()) break;
    }

    ScanState& state = walk.state;
    if (!state.deferredEntries.empty()) {
        lastScanHadProtected_ = true;
        // Skipped links must show in the answer, so they count as unavailable. When the walk is
        // already full no mark is needed, because the surplus record makes the catalog incomplete
        // anyway.
        if (!includeProtected) {
            state.unavailable = true;
        } else if (!walk.full()) {
            // The probe on the first target decides for the whole batch: either every deferred
            // entry may be inspected or none is.
            if (canProbeProtectedWithoutBlocking(state.deferredEntries.front().targetPath)) {
                // Must be off before the entries are inspected; otherwise links found inside them
                // would be deferred again, into a list that is not read any more.
                state.deferProtected = false;
                // Iterates over a copy, as `inspectSkillCandidate` receives the walk that owns the
                // original list and may change it.
                const auto deferred = state.deferredEntries;
                for (const DeferredProtectedEntry& item : deferred) {
                    if (walk.full()) break;
                    auto inspected = inspectSkillCandidate(item.entry.string(), item.source, item.depth, walk);
                    if (!inspected) return Failure<DesktopHostSkillCatalogError>{inspected.error()};
                }
            } else {
                state.unavailable = true;
            }
        }
    }

    // With a limit of 50 and 80 skills on disk, the walk stops at 51: 50 are returned and
    // "totalFound" says 51. When truncated, that number therefore means "at least", not the full
    // count.
    const std::size_t collected = walk.ordered.size();
    const bool truncatedByLimit = collected > limit;
    if (truncatedByLimit) walk.ordered.resize(limit);
    const std::size_t returned = walk.ordered.size();
    const bool complete = !(truncatedByLimit || state.unavailable);
    Json catalog{{"limit", maxDiscoveredSkills},
                 {"returned", returned},
                 {"totalFound", truncatedByLimit ? collected : returned},
                 {"complete", complete},
                 {"truncated", !complete}};
    if (state.unavailable) catalog["unavailable"] = true;
    return ScanResult{std::move(walk.ordered), std::move(catalog)};
}

// Repeats the scan from the start with a larger limit each time, replacing the earlier result. If
// the step were 100 and there were 150 skills, the first pass would be truncated at 100 and the
// second, with limit 200, would return all 150.
DesktopHostSkillCatalog::Outcome<DesktopHostSkillCatalog::ScanResult> DesktopHostSkillCatalog::scanUntilComplete(
    bool includeProtected) {
    std::size_t limit = maxDiscoveredSkills;
    auto result = scan(limit, includeProtected);
    while (result && limit < maxScanBudget) {
        // Fewer records than the limit means something was unavailable, not cut off, and a larger
        // limit would not find more.
        if (json::boolean(result->catalog, "complete") == true || result->records.size() < limit) break;
        limit += maxDiscoveredSkills;
        result = scan(limit, includeProtected);
    }
    return result;
}

// --- Cache and discovery ----------------------------------------------------

std::set<std::string> DesktopHostSkillCatalog::detectNameConflicts(const std::vector<Record>& records) {
    // The keys are views into `records`, which must stay unchanged until the names are copied into
    // the result. Names are compared exactly, without `normalizedName`.
    std::map<std::string_view, std::size_t> counts;
    for (const Record& r : records) ++counts[r.name];
    std::set<std::string> conflicts;
    for (const auto& [name, count] : counts) {
        if (count > 1) conflicts.emplace(name);
    }
    return conflicts;
}

void DesktopHostSkillCatalog::cacheRecords(std::vector<Record> records) {
    // Has to come before the loop, which moves the records and their names away.
    nameConflicts_ = detectNameConflicts(records);
    std::map<std::string, Record> byID;
    // The first record of an id stays, as emplace keeps it.
    for (Record& r : records) {
        if (!byID.contains(r.id)) {
            std::string id = r.id;
            byID.emplace(std::move(id), std::move(r));
        }
    }
    // Replaces the whole cache, so ids from an earlier discovery that were not found again are
    // gone.
    recordsByID_ = std::move(byID);
}

Json DesktopHostSkillCatalog::summary(const Record& record) const {
    // Built member by member: a nested initializer list builds and checks
    // a pair array per member first.
    Json summary = Json::object();
    // Members are appended without a search for an existing key, so the keys must be distinct;
    // they keep this order. The folder and file paths of the record are left out of the summary.
    auto& members = summary.get_ref<Json::object_t&>();
    members.reserve(6);
    members.emplace_back("id", record.id);
    members.emplace_back("name", record.name);
    members.emplace_back("description", record.description);
    members.emplace_back("source", record.source);
    members.emplace_back("origin", "host");
    members.emplace_back("byteCount", record.byteCount);
    return summary;
}

// Holds the lock for the whole scan, so readers of the cache wait until records and name conflicts
// have been replaced together. A failed scan returns before the cache is touched and leaves the
// previous one in place.
DesktopHostSkillCatalog::Outcome<Json> DesktopHostSkillCatalog::discover() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto result = scan(maxDiscoveredSkills, true);
    if (!result) return Failure<DesktopHostSkillCatalogError>{result.error()};
    Json skills = Json::array();
    skills.get_ref<Json::array_t&>().reserve(result->records.size());
    for (const Record& r : result->records) skills.push_back(summary(r));
    // The summaries are built first, since this call empties the records.
    cacheRecords(std::move(result->records));
    // Room for both members first: growing the object would copy "skills".
    Json answer = Json::object();
    answer.get_ref<Json::object_t&>().reserve(2);
    answer["skills"] = std::move(skills);
    answer["catalog"] = std::move(result->catalog);
    return answer;
}

// Returns a copy, so the caller can use it after the lock is released and while a later discovery
// replaces the cache.
std::map<std::string, DesktopHostSkillCatalog::Record> DesktopHostSkillCatalog::cachedRecords() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return recordsByID_;
}

std::set<std::string> DesktopHostSkillCatalog::nameConflicts() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return nameConflicts_;
}

bool DesktopHostSkillCatalog::lastScanHadProtected() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return lastScanHadProtected_;
}

// Turns any failure of the bounded read into the caller's own code and message; the cause is left
// to `systemError`, which is handed on to the read.
DesktopHostSkillCatalog::Outcome<std::string> DesktopHostSkillCatalog::readRegularFile(
    const fs::path& file, std::size_t maxBytes, bool requireOwnerPrivate, const std::string& code,
    const std::string& message, int* systemError) {
    auto bytes = files::readBounded(file, maxBytes, requireOwnerPrivate, systemError);
    if (!bytes) return Failure<DesktopHostSkillCatalogError>{{code, message}};
    return std::move(*bytes);
}

}  // namespace velmora
