// One account's record of its browser tabs for the next start, kept in
// "tabs-recovery.json" of the account's browser folder.
//
// Only one store works on a file at a time, in this process or another: the
// store holds an exclusive lock on "tabs-recovery.json.lock" for its whole
// life. A file is only ever replaced whole (temporary file, file sync, rename,
// folder sync), every snapshot read or about to be written passes the same
// strict validation, and a write is published only while the caller's
// publication token is current. Nothing here deletes or truncates the file; a
// corrupt or foreign file is refused ("browser_recovery_corrupt") until it is
// fixed outside the application. The file is read at every call as every
// store reads its file (files::readStoreFile): a read that fails on the
// file (too many open files, an I/O error...) is tried again a few times
// and, while it fails, refused ("browser_recovery_unavailable", or the
// system's read failure) and tried again at the next call. The leftovers of
// writes cut off before their rename are removed once, when the store is
// opened.
//
// The store also classifies tab addresses: only a bare HTTP(S) origin (empty
// path or "/") may be reopened; every other address is remembered by its
// origin and host alone, with the reason it is not reopened.
//
// Every operation takes the store's lock (then, while renaming, the token
// chain's locks, outermost first). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/FileLock.h"
#include "base/Json.h"
#include "base/StoreFile.h"
#include "browser/DesktopBrowserError.h"
#include "browser/DesktopBrowserRecoveryActivity.h"

namespace velmora::browser {

class DesktopBrowserRecoveryStore {
public:
    static constexpr std::size_t kMaximumBytes = 1048576;
    static constexpr std::int64_t kMaxRevision = 9007199254740991;  // 2^53 - 1
    static constexpr std::size_t kMaxSessions = 8;
    static constexpr std::size_t kMaxEntriesPerSession = 16;
    static constexpr std::size_t kMaxEntries = 64;
    static constexpr std::size_t kMaxTitleBytes = 400;
    static constexpr std::size_t kMaxOriginBytes = 8192;
    static constexpr std::size_t kMaxAddressBytes = 8192;

    using Entry = DesktopBrowserRecoveryEntry;
    struct Session {
        std::string id;
        std::optional<std::string> selectedEntry;
        std::vector<Entry> entries;
        bool operator==(const Session&) const = default;
    };
    struct Snapshot {
        std::int64_t schemaVersion = 1;
        std::string ownerHash;
        std::int64_t revision = 0;
        std::string selectedSession = "default";
        std::vector<Session> sessions;
        bool operator==(const Snapshot&) const = default;
    };

    // Publishes the encoded snapshot at `file` through `token`; the default is
    // `atomicWrite` with fsync(2) as the folder sync.
    using Writer = std::function<BrowserResult<void>(const std::string& bytes, const std::filesystem::path& file,
                                                     DesktopBrowserRecoveryActivity& token)>;
    // Flushes an open folder; 0 on success (fsync(2) by default).
    using FolderSync = std::function<int(int fd)>;

    // Opens the store of `file` for the account whose folder name is
    // `ownerHash` (64 lower-case hexadecimal digits), creating the folder
    // (0700) when it is missing.
    // `reading`: the read of the file and the pause between its tries
    // (`read` and `pause`; empty: the system's); its limits are the store's.
    static BrowserResult<std::unique_ptr<DesktopBrowserRecoveryStore>> open(std::filesystem::path file,
                                                                             std::string ownerHash,
                                                                             Writer writer = nullptr,
                                                                             files::StoreReadOptions reading = {});

    BrowserResult<Snapshot> read();
    // A publication whose rename happened but whose folder sync failed waits
    // for confirmation: saves are refused until then.
    bool publicationUnconfirmed();
    BrowserResult<Snapshot> confirmPublished(DesktopBrowserRecoveryActivity& activity);
    // Writes `sessions` as revision `expectedRevision` + 1 when the file is at
    // `expectedRevision`.
    BrowserResult<Snapshot> save(std::vector<Session> sessions, std::string selectedSession,
                                 std::int64_t expectedRevision,
                                 std::shared_ptr<DesktopBrowserRecoveryActivity> activity = nullptr);

    // The recovery entry of one tab address (`rawURL` absent: no address).
    static Entry entry(const std::optional<std::string>& rawURL, std::string id = {});
    // A temporary file in the file's folder (named by `writeAtomically`),
    // written and synced, renamed onto `file` inside the token's publication, then the
    // folder synced; the temporary never survives the call.
    static BrowserResult<void> atomicWrite(const std::string& bytes, const std::filesystem::path& file,
                                           DesktopBrowserRecoveryActivity& token, const FolderSync& folderSync);

    // The file's encoding (sorted keys, no indentation) and its strict reading.
    static std::string encode(const Snapshot& snapshot);
    static std::optional<Snapshot> decode(const Json& document);

private:
    DesktopBrowserRecoveryStore(std::filesystem::path file, std::string ownerHash, Writer writer,
                                std::unique_ptr<files::FileLock> lock, files::StoreReadOptions reading);
    BrowserResult<Snapshot> load();
    // The names this store gave its temporary files before:
    // ".tabs-recovery-<UUID>.tmp".
    static const files::FormerTemporaryName& formerTemporaryName();
    bool valid(const Snapshot& snapshot) const;

    const std::filesystem::path file_;
    const std::string ownerHash_;
    const Writer writer_;
    const files::StoreReadOptions reading_;
    std::mutex lock_;
    std::unique_ptr<files::FileLock> fileLock_;
    std::optional<Snapshot> unconfirmed_;
};

}  // namespace velmora::browser
