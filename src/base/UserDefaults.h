// Typed, persistent user defaults.
//
// One JSON object in a file under the configuration folder, written
// atomically on every change. A missing file, and an empty one, is an empty
// store.
//
// A file that is there but cannot be used (unreadable, not a regular file of
// the user, a link, too large, not a JSON object) is never replaced and never
// followed: at the first read it is moved aside whole under a new name in its
// folder ("defaults.json.unreadable", "-2", ... when taken; a link is moved
// as a link), one warning goes to the system log (no values), and the store
// starts empty and saves normally from then on. `recovery()` tells what
// happened, for the diagnostics the page reads. Only when the file cannot be
// moved aside either does every change fail.
//
// Memory always holds what the file holds: a change that cannot be written
// changes nothing and is reported to the caller.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

// Thread-safe.
class UserDefaults {
public:
    // The code of every failed change.
    static constexpr std::string_view kSaveFailed = "SETTINGS_SAVE_FAILED";
    // The codes of `recovery()`.
    static constexpr std::string_view kFileSetAside = "SETTINGS_FILE_SET_ASIDE";
    static constexpr std::string_view kFileUnusable = "SETTINGS_FILE_UNUSABLE";

    // What became of a file found unusable at the first read.
    struct Recovery {
        // kFileSetAside: moved aside, the store started empty.
        // kFileUnusable: it could not be moved either; nothing is saved.
        std::string code;
        // The file's new name in the same folder (kFileSetAside only).
        std::optional<std::string> setAsideAs;
        bool operator==(const Recovery&) const = default;
    };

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
    // found unusable that could not be moved aside.
    using Change = std::vector<std::pair<std::string, std::optional<Json>>>;
    Status update(const Change& change);
    Status set(std::string_view key, Json value);
    Status remove(std::string_view key);

    // What happened to an unusable file at the first read; nothing when the
    // file was missing or usable.
    std::optional<Recovery> recovery() const;

private:
    void loadLocked() const;
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable std::optional<Recovery> recovery_;
    mutable Json values_ = Json::object();
};

}  // namespace velmora
