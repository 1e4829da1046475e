// Typed, persistent user defaults.
//
// One JSON object in a file under the configuration folder, written
// atomically on every change. A missing file is an empty store. A file that
// is there but cannot be used (not a regular file of the user, a link, too
// large, not a JSON object) is never replaced: it is left exactly as it is,
// one warning goes to the system log (no values), and changes are kept in
// memory for the rest of the process while `set` and `remove` report that
// they were not stored. A file of the user that others could read is made
// owner-only (0600) and read.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

// Thread-safe.
class UserDefaults {
public:
    // The process-wide store at configRoot()/<bundle id or "velmora-desktop">/defaults.json.
    static UserDefaults& standard();
    // A store backed by an explicit file (tests).
    explicit UserDefaults(std::filesystem::path file);

    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<Json> value(std::string_view key) const;
    // Errors: FILE_IO_FAILED when the value cannot be written as JSON (nothing
    // changes), when the file cannot be written (nothing changes), or when
    // the file could not be read (the change holds in memory only).
    Status set(std::string_view key, Json value);
    Status remove(std::string_view key);

private:
    void loadLocked() const;
    Status storeLocked(Json next);
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    // False once the file was found but could not be read: it is never
    // written then.
    mutable bool fileUsable_ = true;
    mutable Json values_ = Json::object();
};

}  // namespace velmora
