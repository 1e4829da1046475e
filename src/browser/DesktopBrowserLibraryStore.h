// One account's browser library: bookmarks, workflows and the browser
// sessions, with a revision that grows by one with every stored change, kept
// in "library.json" of the account's browser folder.
//
// The file is the only state: every operation reads it anew (no cached
// snapshot), so a change written by another store, or by hand, is seen by the
// next operation. A read never rewrites the file, whatever it holds. A file
// that breaks a rule (shape, limits, revision, entries), or is 512000 bytes or
// more, is refused with "browser_library_invalid" by every operation until it
// is fixed or removed; one the system cannot read, or whose JSON does not
// parse, fails with the system's domain (DesktopBrowserError.h).
//
// The store also holds the one address rule of the agent browser,
// `safeURL`, and the library rules the bridge offers as its own.
//
// Every public operation takes the store's lock for its whole run (file read
// and write included); the static rules keep no state. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/StoreFile.h"
#include "browser/DesktopBrowserError.h"

namespace velmora::browser {

class DesktopBrowserLibraryStore {
public:
    static constexpr std::size_t kMaxItemsPerKind = 50;
    static constexpr std::size_t kMaxFileBytes = 512000;  // the file stays below
    static constexpr std::int64_t kMaxRevision = 9007199254740991;  // 2^53 - 1
    static constexpr std::size_t kMaxSessions = 8;
    static constexpr std::size_t kMaxSessionName = 80;  // grapheme clusters
    static constexpr std::size_t kMaxItemName = 120;
    static constexpr std::size_t kMaxPrompt = 12000;
    static constexpr std::size_t kMaxURLBytes = 8192;

    struct Snapshot {
        Json sessions = Json::array();  // [{"id", "name", ...}]
        Json library = Json::object();  // {"bookmarks": [...], "workflows": [...]}
        std::int64_t revision = 0;
    };

    // Publishes the finished file; the default writes it atomically (mode 0600).
    using Writer = std::function<BrowserResult<void>(const std::string& data, const std::filesystem::path& file)>;

    // `reading`: the read of the file and the pause between its tries
    // (`read` and `pause`; empty: the system's); its limits are the store's.
    // The leftovers of writes cut off before their rename are removed here,
    // once: not at every read, where they could be another store's write
    // under way.
    explicit DesktopBrowserLibraryStore(std::filesystem::path file, Writer write = nullptr,
                                        files::StoreReadOptions reading = {});

    BrowserResult<Snapshot> read();
    // One bookmark or workflow change: {"kind": "bookmarks"|"workflows",
    // "operation": "upsert"|"remove", "id" | "record"}; other keys ignored.
    BrowserResult<Snapshot> mutate(const Json& request);
    BrowserResult<Snapshot> saveSessions(const Json& sessions);

    // The address when it is one the agent browser may open: http or https,
    // a host, no user name or password, no white space or control
    // characters, at most 8192 bytes. Returned as written.
    static std::optional<std::string> safeURL(const std::optional<std::string>& text);
    // Checks and cleans a library object: {"bookmarks", "workflows"}, each
    // item reduced to its known keys; "browser_library_invalid" otherwise.
    static BrowserResult<Json> validatedLibrary(const Json& object);
    // The session list unchanged, or "browser_library_invalid".
    static BrowserResult<Json> validatedSessions(const Json& list);

    static Snapshot defaultSnapshot();
    const std::filesystem::path& file() const { return file_; }

private:
    BrowserResult<Snapshot> load();
    // The file's bytes checked: the snapshot, or why they are refused.
    static BrowserResult<Snapshot> decode(std::string_view bytes);
    BrowserResult<void> persist(const Snapshot& snapshot);

    std::filesystem::path file_;
    Writer write_;
    files::StoreReadOptions reading_;
    std::mutex lock_;
};

}  // namespace velmora::browser
