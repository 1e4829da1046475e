// The file panel port: the desktop's open and save panels, attached to the
// main window.
//
// Main-thread only; the completion runs on the main thread with the chosen
// paths (in the panel's order), or nothing when the user cancelled.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// What the user chose in a panel, or nothing.
using PathsResponse = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;
using PathResponse = std::function<void(std::optional<std::filesystem::path>)>;

// A named set of file-name patterns ("*.md") an open panel offers.
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;
};

struct OpenPanelOptions {
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
    bool canCreateDirectories = false;
    // The accept button's label; empty keeps the desktop's own.
    std::string acceptLabel;
    // A line telling the user what the panel is for (shown as its title).
    std::string message;
    // The filters the user can pick from, the first one active; none shows
    // every file.
    std::vector<FileFilter> filters;
};

struct SavePanelOptions {
    std::string proposedName;
    bool canCreateDirectories = true;
    // The file types offered, as for an open panel.
    std::vector<FileFilter> filters;
    // A window of its own rather than a sheet of the main window: the main
    // window stays usable, and the panel does not count as its sheet.
    bool freeStanding = false;
};

class FilePanels {
public:
    virtual ~FilePanels() = default;
    virtual void runOpenPanel(const OpenPanelOptions& options, PathsResponse completion) = 0;
    virtual void runSavePanel(const SavePanelOptions& options, PathResponse completion) = 0;
    // True while an open or save panel of this port is modal on the main
    // window.
    virtual bool hasAttachedPanel() const = 0;
};

}  // namespace velmora::platform
