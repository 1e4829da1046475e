// Starting the application when the user logs in.
//
// The item is an XDG autostart entry, "<id>.desktop" in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart). Its snapshot is {"status": ...}:
// "enabled" while the entry exists and is not switched off, else "disabled".
// The desktop has no approval step and no missing-application state, so
// "requires_approval" and "not_found" never occur here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora::app {

class DesktopLoginItem {
public:
    DesktopLoginItem(std::filesystem::path autostartFolder, std::string identifier, std::filesystem::path executable,
                     std::string displayName);
    // The running application's item: the bundle identifier (or
    // "velmora-desktop"), the running executable and the display name; the
    // leftovers of cut-off writes of its entry go as it is made.
    static DesktopLoginItem mainApp();
    // Removes the temporary files that writes of the entry cut off by a
    // killed process left beside it (every change also does).
    void removeWriteLeftovers() const;

    Json snapshot() const;
    // On failure: "LOGIN_ITEM_FAILED" / "The login item could not be updated."
    Result<Json> setEnabled(bool enabled);

    const std::filesystem::path& entryPath() const { return entry_; }
    const std::filesystem::path& folder() const { return folder_; }
    // The entry's text, or nothing when the executable path cannot be written
    // into an Exec line (a line break or a NUL in it).
    std::optional<std::string> entryText() const;

private:
    enum class State { NotRegistered, Enabled, Disabled };
    State state() const;

    std::filesystem::path folder_;
    std::filesystem::path entry_;
    std::filesystem::path executable_;
    std::string displayName_;
};

}  // namespace velmora::app
