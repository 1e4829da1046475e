// What the agent host asks of the application shell for its small native page
// methods: the presentation theme, the clipboard, the external opener, the
// file panels, the launch-at-login item, dropped files and the window's drag
// band; and, at start-up, when the main window has shown.
//
// The shell owns the window, the web view and these services; it hands the
// host a set of callbacks after attaching it (`DesktopAgentHost::
// setShellServices`). A callback left empty means the shell has no such
// service; each page method then answers as documented below.
//
// Threads: every callback is called on the main thread, except
// `droppedFileDescriptors`, which reads files and decodes images and is
// called on a background queue. The callbacks must not hold the host
// strongly.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "base/Result.h"
#include "platform/ExternalOpener.h"
#include "platform/FilePanel.h"
#include "platform/Prompt.h"
#include "platform/ShellWindow.h"

namespace velmora {

struct DesktopHostShellServices {
    // The drag band's height, in points from the top of the web view, until
    // the page reports its own (and when its report has none).
    static constexpr double kDefaultDragBandHeight = 56;

    // "light" or "dark": the appearance of every later native prompt and of
    // the main window. Without it the theme is only acknowledged.
    std::function<void(const std::string& theme)> applyPresentationTheme;

    // Replaces the clipboard's contents with plain text; true when written.
    // Without it nothing is copied ({"copied": false}).
    std::function<bool(const std::string& text)> writeClipboardText;

    // The external opener: opening files and URIs with their default
    // applications and revealing items in the file manager. Owned by the
    // shell for the life of the process. Without one nothing is opened.
    platform::ExternalOpener* opener = nullptr;

    // Opens a web link in the user's default browser, as the web view's own
    // "open link" does (http and https links only). Without it legal
    // documents are not opened (the page is still answered).
    std::function<void(const std::string& url)> openExternalLink;

    // The launch-at-login item: its snapshot {"status": ...}, switching it
    // (the snapshot after the change, or the item's own error), and opening
    // the desktop's settings for it. Without them the three methods answer
    // that they are not available.
    std::function<Json()> loginItemSnapshot;
    std::function<Result<Json>(bool enabled)> setLaunchAtLogin;
    std::function<void()> openLoginItemsSettings;

    // The files of the recent drop whose names are listed (taken once), and
    // their descriptors {"name", "path", "isDirectory", "size",
    // "imageDataUrl"?} in the same order. Without them no files are given.
    std::function<std::vector<std::filesystem::path>(const std::vector<std::string>& names)> takeDroppedFiles;
    std::function<Json(const std::vector<std::filesystem::path>& files)> droppedFileDescriptors;

    // The drag band at the top of the web view: its height in points (not yet
    // clamped), the rectangles excluded from dragging (already validated, in
    // the page's order, not yet limited in number) and the page's content
    // start. Without it drag regions are ignored.
    std::function<void(double height, const std::vector<platform::Rect>& exclusions,
                       std::optional<double> contentStartX)>
        applyDragRegion;

    // The shell's prompt presenter, through which the confirmation queue
    // shows its sheets on the main window, and its open and save panels,
    // which count as a sheet while one is up and through which the host asks
    // for files (modal on the main window). Owned by the shell for the life
    // of the process. Without a presenter every queued prompt is answered as
    // dismissed; without panels no file can be asked for.
    platform::PromptPresenter* prompts = nullptr;
    platform::FilePanels* filePanels = nullptr;

    // Runs `work` on the main thread once the main window shows its first
    // frame (at once when it has; within a bound when it never does). The
    // sidecar's process is launched then, so that starting it does not take
    // the processors from the window. Without it the launch goes ahead at
    // once. `work` may be kept until the window shows, so it holds the host
    // weakly.
    std::function<void(std::function<void()> work)> afterWindowShown;
};

}  // namespace velmora
