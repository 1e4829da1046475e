// Typed, persistent user defaults.
//
// One JSON object in a file under the configuration folder, written
// atomically on every change. A missing file, and an empty one, is an empty
// store.
//
// The file is read once, at the first use, as every store reads its file
// (base/StoreFile.h): a file that is there but cannot be used (bytes that are
// not a JSON object, not a regular file of the user, a link, too large) is
// never replaced and never followed: it is moved aside whole under a new name
// in its folder ("defaults.json.unreadable", "-2", ... when taken; a link is
// moved as a link), and the store starts empty and saves normally from then
// on. A file that could not be opened or read (too many open files, an I/O
// error...) is tried again a few times and then left untouched: the defaults
// are in force in memory and every change fails, so that the next start that
// can read it has every setting back. Only when damage cannot be moved aside
// either does every change fail too. Each is said once in the system log (no
// values); `recovery()` tells what happened, for the status the page reads.
//
// Memory holds what the file holds: a change that cannot be written changes
// nothing and is reported to the caller. The one exception is a change its
// caller wants in force even unsaved (`IfUnsaved::keepInForce`): when it
// cannot be written it is in force all the same, for every read of this
// store, and it is written with the next change that is saved, or by
// `saveKept()` at quit (or a later saved change of the same key replaces it). Until then the file keeps what
// it held, which is what the next start reads should none be saved.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Json.h"
#include "base/Result.h"
#include "base/StoreFile.h"

namespace velmora {

// Thread-safe.
class UserDefaults {
public:
    // The code of every failed change.
    static constexpr std::string_view kSaveFailed = "SETTINGS_SAVE_FAILED";
    // The codes of `recovery()`.
    static constexpr std::string_view kFileSetAside = "SETTINGS_FILE_SET_ASIDE";
    static constexpr std::string_view kFileUnusable = "SETTINGS_FILE_UNUSABLE";
    static constexpr std::string_view kFileUnavailable = "SETTINGS_FILE_UNAVAILABLE";

    // What became of a file that could not be used at the first read (code
    // kFileSetAside: moved aside, the store started empty, `setAsideAs` its
    // new name in the same folder; kFileUnusable: damage that could not be
    // moved either, nothing is saved; kFileUnavailable: it could not be read,
    // it is kept, the defaults are in force and nothing is saved).
    using Recovery = files::StoreNotice;

    // The process-wide store at configRoot()/<bundle id or "velmora-desktop">/defaults.json.
    static UserDefaults& standard();
    // A store backed by an explicit file (tests).
    explicit UserDefaults(std::filesystem::path file);

    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<Json> value(std::string_view key) const;

    // A change stored as one write, or not at all: each key gets its value,
    // and a key without one is removed. A change that leaves the values as
    // they are writes nothing. Errors (kSaveFailed, nothing changes): a value
    // that cannot be written as JSON, a file that cannot be written, a file
    // that could not be read at the first read, or found unusable and could
    // not be moved aside.
    using Change = std::vector<std::pair<std::string, std::optional<Json>>>;
    enum class IfUnsaved { discard, keepInForce };
    Status update(const Change& change, IfUnsaved ifUnsaved = IfUnsaved::discard);
    Status set(std::string_view key, Json value);
    Status remove(std::string_view key);
    // Writes the changes kept in force unsaved, when there are any (the
    // application's quit tries once more); none: nothing to do.
    Status saveKept();

    // What happened to a file that could not be used or read at the first
    // read; nothing when the file was missing or usable.
    std::optional<Recovery> recovery() const;

private:
    void loadLocked() const;
    // The value in force for `key`: an unsaved one first, else the file's.
    const Json* findLocked(std::string_view key) const;
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable files::StoreLoad storage_;
    mutable Json values_ = Json::object();
    // Changes in force that are not in the file yet (no value: removed).
    std::map<std::string, std::optional<Json>, std::less<>> unsaved_;
};

}  // namespace velmora
