// Host skill lookups: find by a loosely written name, a skill's text as a
// prompt payload, and small text files inside a skill's folder.
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Crypto.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "skills/DesktopHostSkillCatalog.h"
#include "skills/DesktopSkillStore.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Failure carries only the error, so this one helper can be returned from functions whose outcomes
// hold Json, text, a path or an optional record.
Failure<DesktopHostSkillCatalogError> catalogError(std::string_view code, std::string_view message) {
    return Failure<DesktopHostSkillCatalogError>{{std::string(code), std::string(message)}};
}

constexpr std::string_view kResourceInvalid = "SKILL_RESOURCE_INVALID";
constexpr std::string_view kResourcePathInvalid = "Skill 资源路径无效。";
constexpr std::string_view kResourceNotRegular = "Skill 资源必须是普通文件。";
constexpr std::string_view kResourceUnreadable = "Skill 资源不可读。";
constexpr std::string_view kReadFailed = "SKILL_READ_FAILED";
constexpr std::string_view kSkillUnavailable = "Skill 文件已损坏或不可用。";

// The path an open descriptor names now, whatever links led to it.
std::optional<std::string> descriptorPath(int fd) {
    // The kernel keeps a link per open descriptor under /proc/self/fd. Reading it tells where the
    // opened file really lies, which the path given to open cannot prove once a folder on the way
    // has changed.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink cuts long text without an error and adds no terminator. A result that fills the
    // whole buffer may therefore be cut, and counts as failure instead of being compared as a
    // shorter path.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

// A summary list as the find answer gives it: one match, several, or none.
void putMatches(Json& answer, const std::vector<Json>& matches) {
    // The key depends on the count: two or more matches give an array under "skills", a single
    // match gives an object under "skill", and no match gives null under "skill". The two keys
    // never appear together.
    if (matches.size() >= 2) {
        answer["skills"] = Json(matches);
    } else {
        answer["skill"] = matches.empty() ? Json(nullptr) : matches.front();
    }
}

}  // namespace

// Scans on each call instead of answering from the cache, first with the normal window and then
// wider if that one was incomplete. Both scans replace the cached records, so an ID from the
// answer can go straight to payload or readResource.
DesktopHostSkillCatalog::Outcome<Json> DesktopHostSkillCatalog::findByName(std::string_view name) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::string query = normalizedName(name);
    // A name such as "- _" normalises to nothing. An empty query would be found inside every
    // candidate and match all skills.
    if (query.empty()) return catalogError("SKILL_LOOKUP_INVALID", "Skill 名称无效。");
    auto matching = [&](const std::vector<Record>& records) {
        std::vector<Json> matches;
        for (const Record& r : records) {
            const std::string candidate = normalizedName(r.name);
            // Containment is tested both ways. The query "PDF Tools" becomes "pdftools", which
            // matches "pdf-tools-extra" because that name contains it, and "pdf" because the query
            // contains that one.
            if (candidate.find(query) != std::string::npos || query.find(candidate) != std::string::npos) {
                matches.push_back(summary(r));
            }
        }
        return matches;
    };

    auto first = scan(maxDiscoveredSkills, true);
    if (!first) return Failure<DesktopHostSkillCatalogError>{first.error()};
    cacheRecords(first->records);
    if (json::boolean(first->catalog, "complete") == true) {
        Json answer = Json::object();
        putMatches(answer, matching(first->records));
        answer["catalog"] = first->catalog;
        answer["searchComplete"] = true;
        return answer;
    }

    // The first window did not see everything: search again, wider.
    auto widened = scanUntilComplete(true);
    if (!widened) return Failure<DesktopHostSkillCatalogError>{widened.error()};
    cacheRecords(widened->records);
    const Json& wide = widened->catalog;
    // The matches below come from the wide scan, while "limit" and "returned" keep describing the
    // first window. The total and the completeness flags are the wide scan's; if it gave no total,
    // its record count stands in.
    Json catalog{{"limit", maxDiscoveredSkills},
                 {"returned", first->records.size()},
                 {"totalFound", json::integer(wide, "totalFound").value_or(
                                    static_cast<std::int64_t>(widened->records.size()))},
                 {"complete", json::boolean(wide, "complete").value_or(false)},
                 {"truncated", json::boolean(wide, "truncated").value_or(false)}};
    if (json::boolean(wide, "unavailable") == true) catalog["unavailable"] = true;
    Json answer = Json::object();
    putMatches(answer, matching(widened->records));
    answer["catalog"] = std::move(catalog);
    answer["searchComplete"] = json::boolean(wide, "complete").value_or(false);
    return answer;
}

// Looks an ID up in stages, each costlier than the one before: the cache, a normal scan, a wide
// scan, then a wide scan that includes protected folders. It stops at the first hit. An empty
// optional means the ID was not found, while an error means the ID was blank or a scan failed.
DesktopHostSkillCatalog::Outcome<std::optional<DesktopHostSkillCatalog::Record>> DesktopHostSkillCatalog::ensureRecord(
    std::string_view rawID) {
    const std::string id = unicode::trim(rawID);
    if (id.empty()) return catalogError("SKILL_LOOKUP_INVALID", "Skill ID 无效。");
    // Returns a copy, so the record the caller holds stays valid when a later scan replaces the
    // cache.
    auto cached = [&]() -> std::optional<Record> {
        auto found = recordsByID_.find(id);
        if (found == recordsByID_.end()) return std::nullopt;
        return found->second;
    };
    if (auto record = cached()) return std::optional<Record>(std::move(*record));

    auto first = scan(maxDiscoveredSkills, false);
    if (!first) return Failure<DesktopHostSkillCatalogError>{first.error()};
    cacheRecords(first->records);
    if (auto record = cached()) return std::optional<Record>(std::move(*record));

    // Only a full window suggests that more skills exist. With 128 records the search widens; with
    // 127 the limit cut nothing off, so a wider scan is skipped.
    if (first->records.size() == maxDiscoveredSkills) {
        auto widened = scanUntilComplete(false);
        if (!widened) return Failure<DesktopHostSkillCatalogError>{widened.error()};
        cacheRecords(widened->records);
        if (auto record = cached()) return std::optional<Record>(std::move(*record));
    }
    // Protected folders come last because probing them can hold the thread, and only when
    // something was unavailable or the last scan met such a folder.
    if (json::boolean(first->catalog, "unavailable") == true || lastScanHadProtected_) {
        auto withProtected = scanUntilComplete(true);
        if (!withProtected) return Failure<DesktopHostSkillCatalogError>{withProtected.error()};
        cacheRecords(withProtected->records);
    }
    return cached();
}

// Reads the text again and accepts it only if it still agrees with the scan. It compares against
// the cached record, so ensureRecord must have filled the cache before this is called.
DesktopHostSkillCatalog::Outcome<std::string> DesktopHostSkillCatalog::readSkillContent(const std::string& skillURL,
                                                                                     std::int64_t expectedBytes) const {
    auto bytes = readRegularFile(skillURL, maxSkillBytes, false, std::string(kReadFailed),
                                 std::string(kSkillUnavailable));
    if (!bytes) return Failure<DesktopHostSkillCatalogError>{bytes.error()};
    // A size other than the one noted at scan time means the file has changed since, so the cached
    // name and description can no longer be relied on.
    if (static_cast<std::int64_t>(bytes->size()) != expectedBytes || !unicode::isValidUtf8(*bytes)) {
        return catalogError(kReadFailed, kSkillUnavailable);
    }
    auto parsed = DesktopSkillStore::parse(*bytes);
    if (!parsed) return catalogError(parsed.error().code, parsed.error().message);
    const Record* record = nullptr;
    // The cache is keyed by ID and the caller passes a path, hence the search through the values.
    for (const auto& [id, cached] : recordsByID_) {
        if (cached.skillURL == skillURL) record = &cached;
    }
    if (!record || record->name != parsed->name || record->description != parsed->description) {
        return catalogError(kReadFailed, "Skill 元数据与文件不一致。");
    }
    return std::move(*bytes);
}

DesktopHostSkillCatalog::Outcome<Json> DesktopHostSkillCatalog::payload(std::string_view id) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto record = ensureRecord(id);
    if (!record) return Failure<DesktopHostSkillCatalogError>{record.error()};
    if (!*record) return catalogError("SKILL_NOT_FOUND", "所选 Skill 不存在。");
    const Record& r = **record;
    // A name two host skills share could hand the agent either text.
    if (nameConflicts_.count(r.name)) {
        return catalogError("SKILL_NAME_CONFLICT", "同名 Skill 内容冲突，请改用更明确的名称。");
    }
    auto content = readSkillContent(r.skillURL, r.byteCount);
    if (!content) return Failure<DesktopHostSkillCatalogError>{content.error()};
    // The digest is taken before the answer is built, because the text is moved into the answer
    // there.
    const std::string sha = crypto::sha256Hex(*content);
    return Json{{"id", r.id},
                {"name", r.name},
                {"description", r.description},
                {"content", std::move(*content)},
                {"contentSHA256", sha},
                {"source", r.source},
                {"origin", "host"}};
}

// Refuses bad spellings first, then resolves links on both sides and compares the real paths. A
// link inside the folder may be used as long as its target is inside too.
DesktopHostSkillCatalog::Outcome<fs::path> DesktopHostSkillCatalog::resolveRelativeResource(
    const fs::path& baseDir, std::string_view relativePath) {
    auto refused = [] { return catalogError(kResourceInvalid, kResourcePathInvalid); };
    // A leading slash would make the path absolute, and joining it would discard baseDir. A NUL
    // byte would end the path early in the system calls, so another file than the one checked
    // would be meant.
    if (relativePath.empty() || relativePath.front() == '/' ||
        relativePath.find('\0') != std::string_view::npos) {
        return refused();
    }
    // Characters as the user sees them; a path of at most 512 bytes is short
    // enough whatever its characters.
    if (relativePath.size() > maxResourcePathLength &&
        unicode::graphemeCount(relativePath) > maxResourcePathLength) {
        return refused();
    }
    fs::path relative;
    std::size_t start = 0;
    while (start <= relativePath.size()) {
        std::size_t slash = relativePath.find('/', start);
        if (slash == std::string_view::npos) slash = relativePath.size();
        const std::string_view piece = relativePath.substr(start, slash - start);
        // Dot pieces are refused, not folded away, so "docs/../a.md" fails even though it would
        // stay inside the folder. Empty pieces are skipped, so "docs//a.md" means "docs/a.md".
        if (piece == "." || piece == "..") return refused();
        if (!piece.empty()) relative /= std::string(piece);
        start = slash + 1;
    }
    if (relative.empty()) return refused();

    auto file = files::resolvedPath(standardized(baseDir / relative));
    auto base = files::resolvedPath(baseDir);
    if (!file || !base || !files::isInside(file->string(), base->string())) return refused();
    struct stat st {};
    // The path is already resolved, so lstat sees a link here only if one was put in place since.
    // Folders, pipes and devices are refused as well.
    if (::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return catalogError(kResourceInvalid, kResourceNotRegular);
    }
    return std::move(*file);
}

DesktopHostSkillCatalog::Outcome<Json> DesktopHostSkillCatalog::readResource(std::string_view id,
                                                                           std::string_view relativePath) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto record = ensureRecord(id);
    if (!record) return Failure<DesktopHostSkillCatalogError>{record.error()};
    if (!*record) return catalogError("SKILL_NOT_FOUND", "所选 Skill 不存在。");
    const Record& r = **record;
    auto file = resolveRelativeResource(r.baseDir, relativePath);
    if (!file) return Failure<DesktopHostSkillCatalogError>{file.error()};

    // The checks above looked at paths; a folder on the way may be swapped
    // for a link before the file is opened. What counts is the file actually
    // opened: it must be regular and lie inside the skill's folder.
    files::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return catalogError(kResourceInvalid, kResourceUnreadable);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return catalogError(kResourceInvalid, kResourceUnreadable);
    if (!S_ISREG(st.st_mode)) return catalogError(kResourceInvalid, kResourceNotRegular);
    // The base is resolved again so that both sides of the comparison are real paths of this
    // moment.
    auto base = files::resolvedPath(r.baseDir);
    auto opened = descriptorPath(fd.get());
    if (!base || !opened || !files::isInside(*opened, base->string())) {
        return catalogError(kResourceInvalid, kResourcePathInvalid);
    }
    // The sign is tested before the cast, since a negative size would turn into a huge unsigned
    // one. Exactly 262144 bytes are still accepted.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxResourceBytes) {
        return catalogError(kResourceInvalid, kResourceUnreadable);
    }
    auto bytes = files::readBoundedFrom(fd.get(), maxResourceBytes, static_cast<std::size_t>(st.st_size));
    if (!bytes) return catalogError(kResourceInvalid, kResourceUnreadable);
    if (!unicode::isValidUtf8(*bytes)) return catalogError(kResourceInvalid, "Skill 资源必须是 UTF-8 文本。");
    const std::string sha = crypto::sha256Hex(*bytes);
    // Digest and count are taken before the text is moved into the answer; read afterwards, they
    // would describe a moved-from string.
    const auto byteCount = static_cast<std::int64_t>(bytes->size());
    return Json{{"id", r.id},
                {"relativePath", std::string(relativePath)},
                {"content", std::move(*bytes)},
                {"byteCount", byteCount},
                {"contentSHA256", sha}};
}

}  // namespace velmora
