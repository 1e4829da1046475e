/*
 * Keeps bookmarks, workflows and browser sessions in one JSON file under a revision number. Both
 * reading and changing begin with load, which passes the file's bytes through decode and its
 * validators. A change runs its new data through the same validators, raises the revision by one
 * and writes the whole document back through persist. The lock is held from the load to the write,
 * so two changes through one store cannot lose each other's work. A request that alters nothing
 * returns the loaded snapshot without a write, and the revision stays as it was.
 */
#include "browser/DesktopBrowserLibraryStore.h"

#include <cmath>
#include <set>

#include <sys/stat.h>

#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "base/Uuid.h"

namespace velmora::browser {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKinds[] = {"bookmarks", "workflows"};

bool allStringValues(const Json& object) {
    if (!object.is_object()) return false;
    for (const auto& [key, value] : object.items()) {
        if (!value.is_string()) return false;
    }
    return true;
}

// Takes the pointer of a lookup as it comes: null is refused like any other value that is not an
// array, while an empty array passes.
bool arrayOfStringObjects(const Json* array) {
    if (!array || !array->is_array()) return false;
    for (const Json& item : *array) {
        if (!allStringValues(item)) return false;
    }
    return true;
}

// 1 to `most` user-perceived characters.
bool characters(const std::optional<std::string>& text, std::size_t most) {
    if (!text || text->empty()) return false;
    // Counts what a reader sees as one character, so an "e" followed by a combining accent is 1
    // and not 2.
    return unicode::graphemeCount(*text) <= most;
}

// Two objects of strings with the same members, whatever their order.
bool sameMembers(const Json& a, const Json& b) {
    // With equal sizes, finding each member of one in the other is enough. Without the size check,
    // an object with an extra member in b would pass as the same.
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
        const Json* other = json::member(b, key);
        if (!other || *other != value) return false;
    }
    return true;
}

// Position counts here: the same sessions in another order are a difference, so reordering them is
// saved.
bool sameSessionLists(const Json& a, const Json& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameMembers(a[i], b[i])) return false;
    }
    return true;
}

// The writer used when the constructor is given none.
BrowserResult<void> writeFile(const std::string& data, const fs::path& file) {
    if (!files::writeAtomically(file, data)) return systemFailure(kFileWriteFailed);
    return {};
}

// The revision of the file: absent is 0; otherwise a whole number (never a
// boolean) from 0 to 2^53 - 1.
std::optional<std::int64_t> revisionOf(const Json& top) {
    const Json* value = json::member(top, "revision");
    if (!value) return 0;
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // A number written as 3.0 is taken as 3, while 3.5 and -1.0 are refused. The range is
        // checked before the cast, because converting a double that does not fit the integer type
        // is undefined.
        if (!std::isfinite(d) || std::trunc(d) != d || d < 0 ||
            d > static_cast<double>(DesktopBrowserLibraryStore::kMaxRevision)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        // Compared as unsigned, since a value beyond the signed range would not survive the
        // conversion below.
        if (u > static_cast<std::uint64_t>(DesktopBrowserLibraryStore::kMaxRevision)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) {
        const auto i = value->get<std::int64_t>();
        if (i < 0 || i > DesktopBrowserLibraryStore::kMaxRevision) return std::nullopt;
        return i;
    }
    return std::nullopt;
}

}  // namespace

DesktopBrowserLibraryStore::DesktopBrowserLibraryStore(fs::path file, Writer write, files::StoreReadOptions reading)
    : file_(std::move(file)), write_(write ? std::move(write) : Writer(writeFile)), reading_(std::move(reading)) {
    // What a write cut off before its rename left goes once, before the
    // first read.
    files::removeWriteLeftovers(file_);
}

// The starting value of load, which stands when the read succeeds without handing over any bytes.
// Its session id "default" is the one id that validatedSessions takes without it being a UUID.
DesktopBrowserLibraryStore::Snapshot DesktopBrowserLibraryStore::defaultSnapshot() {
    Snapshot snapshot;
    snapshot.sessions = Json::array({Json{{"id", "default"}, {"name", "Default"}}});
    snapshot.library = Json{{"bookmarks", Json::array()}, {"workflows", Json::array()}};
    snapshot.revision = 0;
    return snapshot;
}

std::optional<std::string> DesktopBrowserLibraryStore::safeURL(const std::optional<std::string>& given) {
    if (!given) return std::nullopt;
    const std::string& text = *given;
    if (text.size() > kMaxURLBytes) return std::nullopt;
    // White space, line breaks and control characters of ASCII; every other
    // character is refused by the URL reader, which takes printable ASCII only.
    for (const unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    }
    const auto url = Url::parse(text);
    if (!url) return std::nullopt;
    const std::string scheme = unicode::toLowerAscii(url->scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!url->hasAuthority || url->host.empty() || url->hasUserInfo) return std::nullopt;
    // The text goes back exactly as given, not normalised. The bookmark comparison in mutate
    // therefore goes by spelling: an address with and without a final slash counts as two.
    return text;
}

// Builds a new library from the known members instead of passing the given one on, so extra string
// members are dropped, among them a bookmark's "prompt". One bad item refuses the whole library,
// and both lists have to be there even when empty.
BrowserResult<Json> DesktopBrowserLibraryStore::validatedLibrary(const Json& object) {
    if (!object.is_object()) return refusal("browser_library_invalid");
    Json cleaned = Json::object();
    for (const char* kind : kKinds) {
        const Json* items = json::array(object, kind);
        if (!arrayOfStringObjects(items) || items->size() > kMaxItemsPerKind) return refusal("browser_library_invalid");
        const bool workflow = std::string_view(kind) == "workflows";
        Json list = Json::array();
        // The set starts anew for each kind, so a bookmark and a workflow may share an id, but two
        // bookmarks may not.
        std::set<std::string> ids;
        for (const Json& item : *items) {
            const auto id = json::string(item, "id");
            const auto name = json::string(item, "name");
            const auto url = safeURL(json::string(item, "url"));
            const auto prompt = json::string(item, "prompt");
            if (item.empty() || !id || !uuid::isValid(*id) || !characters(name, kMaxItemName) || !url ||
                (workflow && !characters(prompt, kMaxPrompt))) {
                return refusal("browser_library_invalid");
            }
            if (!ids.insert(*id).second) return refusal("browser_library_invalid");
            Json entry = Json{{"id", *id}, {"name", *name}, {"url", *url}};
            if (workflow) entry["prompt"] = *prompt;
            list.push_back(std::move(entry));
        }
        cleaned[kind] = std::move(list);
    }
    return cleaned;
}

// At least one session is required. Unlike validatedLibrary, this returns the list as it came, so
// extra string members of a session are kept.
BrowserResult<Json> DesktopBrowserLibraryStore::validatedSessions(const Json& list) {
    if (!list.is_array() || list.empty() || list.size() > kMaxSessions) return refusal("browser_library_invalid");
    std::set<std::string> ids;
    for (const Json& session : list) {
        if (!allStringValues(session)) return refusal("browser_library_invalid");
        const auto id = json::string(session, "id");
        if (!id || !ids.insert(*id).second) return refusal("browser_library_invalid");
        if (*id != "default" && !uuid::isValid(*id)) return refusal("browser_library_invalid");
        if (!characters(json::string(session, "name"), kMaxSessionName)) return refusal("browser_library_invalid");
    }
    return list;
}

BrowserResult<DesktopBrowserLibraryStore::Snapshot> DesktopBrowserLibraryStore::load() {
    // Read at every call as every store reads its file: a read that fails on
    // the file is tried again, and one that still fails is refused without
    // touching the file (the next call reads it again). Nothing is set aside.
    files::StoreReadOptions options = reading_;
    // Files of kMaxFileBytes or more are refused. persist stops at the same bound, so a file it
    // wrote is not too large to be read back.
    options.maxBytes = kMaxFileBytes - 1;
    options.ownerOnly = false;
    options.setAsideDamage = false;
    // The reader's callback can only answer with a text, so the exact error of decode is carried
    // out of it here.
    std::optional<Failure<DesktopBrowserError>> refused;
    Snapshot snapshot = defaultSnapshot();
    const files::StoreLoad loaded = files::readStoreFile(file_, options, [&](std::string_view bytes) {
        auto checked = decode(bytes);
        if (!checked) {
            refused = Failure<DesktopBrowserError>{checked.error()};
            return std::optional<std::string>("is not a browser library");
        }
        snapshot = std::move(checked.value());
        return std::optional<std::string>();
    });
    if (loaded.read()) return snapshot;
    if (refused) return *refused;
    // Refused before its bytes were read: too large, or no file to read.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link ends as a read failure, whatever the size
    // of its target.
    if (::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) >= kMaxFileBytes) {
        return refusal("browser_library_invalid");
    }
    return systemFailure(kFileReadFailed);
}

BrowserResult<DesktopBrowserLibraryStore::Snapshot> DesktopBrowserLibraryStore::decode(std::string_view bytes) {
    const auto top = json::parse(bytes);
    // Bytes that are not JSON give the system's domain; JSON of the wrong shape gives the
    // browser's own refusal.
    if (!top) return systemFailure(kJsonReadFailed);
    const Json* library = json::object(*top, "library");
    const Json* sessions = json::array(*top, "sessions");
    if (!top->is_object() || !library || !arrayOfStringObjects(sessions)) return refusal("browser_library_invalid");
    const auto revision = revisionOf(*top);
    if (!revision) return refusal("browser_library_invalid");
    auto checkedSessions = validatedSessions(*sessions);
    if (!checkedSessions) return Failure<DesktopBrowserError>{checkedSessions.error()};
    auto cleaned = validatedLibrary(*library);
    if (!cleaned) return Failure<DesktopBrowserError>{cleaned.error()};
    return Snapshot{std::move(checkedSessions.value()), std::move(cleaned.value()), *revision};
}

BrowserResult<void> DesktopBrowserLibraryStore::persist(const Snapshot& snapshot) {
    const Json file = Json{{"library", snapshot.library}, {"revision", snapshot.revision}, {"sessions", snapshot.sessions}};
    json::WriteOptions options;
    options.sortKeys = true;
    const auto data = json::write(file, options);
    if (!data) return refusal("browser_library_invalid");
    if (data->size() >= kMaxFileBytes) return refusal("browser_library_full");
    // A true value here is the error: the folders could not be made.
    if (files::makeMissingFolders(file_.parent_path())) return systemFailure(kFileWriteFailed);
    return write_(*data, file_);
}

BrowserResult<DesktopBrowserLibraryStore::Snapshot> DesktopBrowserLibraryStore::read() {
    std::lock_guard guard(lock_);
    return load();
}

BrowserResult<DesktopBrowserLibraryStore::Snapshot> DesktopBrowserLibraryStore::mutate(const Json& request) {
    std::lock_guard guard(lock_);
    const auto kind = json::string(request, "kind");
    const auto operation = json::string(request, "operation");
    // A malformed request is refused before the file is read.
    if (!kind || (*kind != "bookmarks" && *kind != "workflows") || !operation ||
        (*operation != "upsert" && *operation != "remove")) {
        return refusal("browser_library_invalid");
    }
    auto loaded = load();
    if (!loaded) return loaded;
    Snapshot snapshot = std::move(loaded.value());
    // A reference into the snapshot: edits to the list are edits to what persist writes.
    Json& items = snapshot.library[*kind];

    if (*operation == "remove") {
        const auto id = json::string(request, "id");
        if (!id || !uuid::isValid(*id)) return refusal("browser_library_invalid");
        const std::size_t before = items.size();
        Json kept = Json::array();
        for (const Json& item : items) {
            if (json::string(item, "id") != *id) kept.push_back(item);
        }
        // Removing an id that is not there succeeds, with no write and no new revision.
        if (kept.size() == before) return snapshot;
        items = std::move(kept);
    } else {
        const Json* record = json::member(request, "record");
        if (!record || !allStringValues(*record)) return refusal("browser_library_invalid");
        // The record is put into a library of its own so that validatedLibrary can check it by the
        // rules for stored items. The other list stays empty but must be present, or the check
        // would refuse it.
        Json alone = Json{{"bookmarks", Json::array()}, {"workflows", Json::array()}};
        alone[*kind].push_back(*record);
        auto cleaned = validatedLibrary(alone);
        if (!cleaned) return Failure<DesktopBrowserError>{cleaned.error()};
        const Json entry = cleaned.value()[*kind][0];
        const std::string id = entry["id"].get<std::string>();
        if (*kind == "bookmarks") {
            for (const Json& item : items) {
                // A bookmark whose address is already saved under another id changes nothing, even
                // if its name is new or its own id is stored too. Workflows may share an address.
                if (item["url"] == entry["url"] && item["id"] != id) return snapshot;
            }
        }
        bool replaced = false;
        for (Json& item : items) {
            if (item["id"] != id) continue;
            if (item == entry) return snapshot;
            // Replacing in place keeps the item's position in the list; new items go to the end.
            item = entry;
            replaced = true;
            break;
        }
        if (!replaced) {
            // The limit is asked only when an item is added, so a full list can still have its
            // items changed.
            if (items.size() >= kMaxItemsPerKind) return refusal("browser_library_full");
            items.push_back(entry);
        }
    }
    // At the largest revision a change is refused, because one more would be a number that
    // revisionOf does not accept and the file could no longer be loaded.
    if (snapshot.revision >= kMaxRevision) return refusal("browser_library_invalid");
    snapshot.revision += 1;
    // When the write fails, the changed snapshot is dropped and the caller gets the error; the
    // next call starts from the file again.
    if (auto stored = persist(snapshot); !stored) return Failure<DesktopBrowserError>{stored.error()};
    return snapshot;
}

// Replaces the whole session list and leaves the library as loaded. The file is read first, so an
// unreadable file is reported before a bad list.
BrowserResult<DesktopBrowserLibraryStore::Snapshot> DesktopBrowserLibraryStore::saveSessions(const Json& sessions) {
    std::lock_guard guard(lock_);
    auto loaded = load();
    if (!loaded) return loaded;
    Snapshot snapshot = std::move(loaded.value());
    auto checked = validatedSessions(sessions);
    if (!checked) return Failure<DesktopBrowserError>{checked.error()};
    // The comparison ignores the order of members within a session, so a list that only writes
    // "name" before "id" does not raise the revision.
    if (sameSessionLists(checked.value(), snapshot.sessions)) return snapshot;
    if (snapshot.revision >= kMaxRevision) return refusal("browser_library_invalid");
    snapshot.revision += 1;
    snapshot.sessions = std::move(checked.value());
    if (auto stored = persist(snapshot); !stored) return Failure<DesktopBrowserError>{stored.error()};
    return snapshot;
}

}  // namespace velmora::browser
