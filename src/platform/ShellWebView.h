// The shell web view port: what the application shell needs of its web view
// beyond the basic web view port (platform/WebView.h): file inputs, downloads,
// the link context menu, dropped files and new-window requests.
//
// Main-thread only. Handlers are called on the main thread; a `respond`
// callback must be called exactly once, possibly later.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/FilePanel.h"

namespace velmora::platform {

struct OpenPanelRequest {
    bool allowsMultipleSelection = false;
    bool allowsDirectories = false;
    // The frame whose file input asked. The Linux web view does not say which
    // frame asked; it reports the main frame's document, and keeps file inputs
    // of other frames from asking at all.
    bool isMainFrame = true;
    std::string frameUrl;
};

struct DownloadFailure {
    bool cancelled = false;  // the user or the application cancelled it
    std::string message;
};

struct ContextMenuEntry {
    std::string title;
    std::function<void()> activate;        // empty for a submenu holder
    std::vector<ContextMenuEntry> submenu;
};

enum class EditingCommand { Undo, Redo, Cut, Copy, Paste, SelectAll };

class ShellWebView {
public:
    virtual ~ShellWebView() = default;

    // Runs an editing command on the page's focused element or selection.
    virtual void executeEditingCommand(EditingCommand command) = 0;

    // A file input wants files; answer the chosen paths, or nothing.
    virtual void setOpenPanelHandler(std::function<void(const OpenPanelRequest&, PathsResponse respond)> handler) = 0;

    // Downloads of this web view: where to write (nothing cancels it), when
    // the file is complete, when it failed (no "finished" follows a failure).
    struct DownloadHandlers {
        std::function<void(const std::string& suggestedFilename, PathResponse respond)> decideDestination;
        std::function<void()> finished;
        std::function<void(const DownloadFailure&)> failed;
    };
    virtual void setDownloadHandlers(DownloadHandlers handlers) = 0;

    // The context menu of a link: the provider gets the link's absolute URL
    // and returns the entries to put first, or nothing to leave the menu as
    // the web view made it. When it returns entries, the web view's own
    // open-link and download-linked-file items are removed.
    virtual void setLinkMenuProvider(
        std::function<std::optional<std::vector<ContextMenuEntry>>(const std::string& linkUrl)> provider) = 0;

    // Something was dropped on the page: the dropped files, in order (empty
    // when the drop held no files). Called before the page sees the drop.
    virtual void setDropHandler(std::function<void(std::vector<std::filesystem::path>)> handler) = 0;
};

}  // namespace velmora::platform
