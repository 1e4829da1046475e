/*
 * Switches start at login on and off by writing or deleting one desktop entry file. The file
 * itself is the only record: state() reads it afresh each time, and both snapshot() and the result
 * of setEnabled() are derived from that reading. Changes made to the file by other programs
 * therefore show up in the next snapshot.
 */
#include "app/DesktopLoginItem.h"

#include <system_error>

#include "base/Bundle.h"
#include "base/DesktopEntry.h"
#include "base/PrivateFiles.h"
#include "base/StoreFile.h"
#include "base/StandardFolders.h"
#include "base/Unicode.h"

namespace velmora::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxEntryBytes = 65536;

Failure<DesktopBridgeError> loginItemFailed() {
    return fail("LOGIN_ITEM_FAILED", "The login item could not be updated.");
}

}  // namespace

DesktopLoginItem::DesktopLoginItem(fs::path autostartFolder, std::string identifier, fs::path executable,
                                   std::string displayName)
    : folder_(std::move(autostartFolder)),
      entry_(folder_ / (identifier + ".desktop")),
      executable_(std::move(executable)),
      displayName_(std::move(displayName)) {}

DesktopLoginItem DesktopLoginItem::mainApp() {
    auto bundle = Bundle::main();
    std::string identifier = bundle ? bundle->identifier() : std::string();
    // The identifier becomes the file name; left empty, the entry would be called just ".desktop".
    if (identifier.empty()) identifier = "velmora-desktop";
    fs::path executable = runningExecutable();
    std::string name = "Velmora";
    if (bundle) {
        if (auto display = bundle->info().string("CFBundleDisplayName")) name = *display;
    }
    DesktopLoginItem item(configRoot() / "autostart", identifier, executable, name);
    item.removeWriteLeftovers();
    return item;
}

std::optional<std::string> DesktopLoginItem::entryText() const {
    // Without a usable Exec line there is no entry at all, and setEnabled(true) fails before it
    // touches the folder.
    auto exec = desktop_entry::execArgument(executable_.string());
    if (!exec || executable_.empty()) return std::nullopt;
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + desktop_entry::escapeValue(displayName_) + "\n";
    text += "Exec=" + *exec + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

DesktopLoginItem::State DesktopLoginItem::state() const {
    auto contents = files::readBounded(entry_, kMaxEntryBytes);
    if (!contents) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as present. Calling it
        // Disabled rather than NotRegistered lets setEnabled(false) go on to delete it.
        return fs::symlink_status(entry_, ec).type() == fs::file_type::not_found ? State::NotRegistered
                                                                                 : State::Disabled;
    }
    // Either key can switch an existing entry off; an entry with neither key counts as enabled.
    if (desktop_entry::value(*contents, "Hidden") == "true") return State::Disabled;
    if (desktop_entry::value(*contents, "X-GNOME-Autostart-enabled") == "false") return State::Disabled;
    return State::Enabled;
}

Json DesktopLoginItem::snapshot() const {
    Json snapshot = Json::object();
    // NotRegistered and Disabled both become "disabled" here; only setEnabled() needs to tell them
    // apart.
    snapshot["status"] = state() == State::Enabled ? "enabled" : "disabled";
    return snapshot;
}

void DesktopLoginItem::removeWriteLeftovers() const { files::removeWriteLeftovers(entry_); }

Result<Json> DesktopLoginItem::setEnabled(bool enabled) {
    removeWriteLeftovers();
    if (enabled) {
        auto text = entryText();
        if (!text) return loginItemFailed();
        std::error_code ec;
        fs::create_directories(folder_, ec);
        if (ec) return loginItemFailed();
        // The whole entry is rewritten even if one exists, which clears a "Hidden=true" and brings
        // the executable path up to date.
        if (!files::writeAtomically(entry_, *text)) return loginItemFailed();
        return snapshot();
    }
    // Nothing to delete, so switching off twice succeeds both times.
    if (state() == State::NotRegistered) return snapshot();
    if (!files::removeFile(entry_)) return loginItemFailed();
    return snapshot();
}

}  // namespace velmora::app
