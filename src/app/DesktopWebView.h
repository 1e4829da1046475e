// The web view that shows the web interface in the main window.
//
// On top of the plain web view (platform::WebView) it
// - remembers the files the user has just dropped on the page, so that the
//   page can ask for their paths (once, within 10 seconds) and previews;
// - opens links outside the application, in the default browser or in an
//   application the user picks from the link's context menu;
// - keeps a drag band across the top of the page in which a press moves the
//   window, except over the controls the page declares.
//
// Main-thread only, except the static functions, which are thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "interfaces/DesktopHostShellServices.h"
#include "platform/ExternalOpener.h"
#include "platform/ImagePreview.h"
#include "platform/ShellWebView.h"
#include "platform/ShellWindow.h"
#include "platform/WebView.h"

namespace velmora::app {

class DesktopWebView {
public:
    struct DroppedFiles {
        std::vector<std::filesystem::path> urls;
        double at = 0;  // monotonic seconds of the drop
    };

    enum class HitTarget { Page, Window };

    static constexpr double kDropMemorySeconds = 10;
    static constexpr double kMaxDragBandHeight = 4000;
    static constexpr std::size_t kMaxExclusions = 96;
    static constexpr double kExclusionMargin = 4;
    static constexpr std::uintmax_t kPreviewMaxSourceBytes = 33554432;
    static constexpr int kPreviewMaxSide = 1280;
    static constexpr std::size_t kPreviewMaxJpegBytes = 440000;

    // `extras` may be null (tests of the plain parts); `opener` must outlive
    // the view. `ownApplicationIdentifier` is this application's desktop id,
    // left out of "Open With".
    DesktopWebView(std::shared_ptr<platform::WebView> view, platform::ShellWebView* extras,
                   platform::ExternalOpener& opener, std::optional<std::string> ownApplicationIdentifier,
                   std::vector<std::string> preferredLanguages);

    platform::WebView& view() { return *view_; }
    const std::shared_ptr<platform::WebView>& sharedView() const { return view_; }
    platform::ShellWebView* extras() { return extras_; }

    // Drops. `recordDrop` is called for every drop before the page sees it.
    void recordDrop(std::vector<std::filesystem::path> files);
    std::vector<std::filesystem::path> takeDroppedFiles(const std::vector<std::string>& names);
    const std::optional<DroppedFiles>& droppedFiles() const { return droppedFiles_; }
    // Descriptors {"name", "path", "isDirectory", "size", "imageDataUrl"?} in
    // the same order, without the files whose path is not UTF-8 (logged).
    // Reads files and decodes images: call off the main thread.
    static Json droppedFileDescriptors(const std::vector<std::filesystem::path>& files,
                                       platform::ImagePreviewer& previewer);

    // The URL when it is fit to open outside: "http" or "https" (any case),
    // a host, and no user name or password.
    static std::optional<std::string> externalURL(std::string_view url);
    // Opens the link in the default browser, or with the given application.
    void openExternalLink(const std::string& url, const std::optional<std::string>& applicationIdentifier);

    // The entries put first in a link's context menu, or nothing to leave the
    // menu alone (the link is not fit to open outside).
    std::optional<std::vector<platform::ContextMenuEntry>> linkMenuEntries(const std::string& linkUrl);
    struct LinkMenuTitles {
        std::string openInDefaultBrowser;
        std::string openWith;
    };
    static LinkMenuTitles linkMenuTitles(const std::vector<std::string>& preferredLanguages);
    // The applications offered under "Open With": without this application
    // and without a second application of the same display name (any case).
    static std::vector<platform::ExternalApplication> openWithApplications(
        std::vector<platform::ExternalApplication> applications, const std::optional<std::string>& ownIdentifier);
    // The title of an application's item: its display name without ".app".
    static std::string applicationTitle(const std::string& displayName);

    // Drag band. Height clamped to 0...4000; the first 96 rectangles kept,
    // each grown by 4 points on every side. `contentStartX` has no effect.
    void applyDragRegion(double height, const std::vector<platform::Rect>& exclusions,
                         std::optional<double> contentStartX);
    double dragBandHeight() const { return dragBandHeight_; }
    const std::vector<platform::Rect>& exclusionRects() const { return exclusionRects_; }
    // Where a press at `point` (web view points, origin top left) goes.
    HitTarget hitTest(platform::Point point) const;
    bool containsExclusion(platform::Point point) const;

private:
    std::shared_ptr<platform::WebView> view_;
    platform::ShellWebView* extras_;
    platform::ExternalOpener& opener_;
    std::optional<std::string> ownIdentifier_;
    std::vector<std::string> preferredLanguages_;

    std::optional<DroppedFiles> droppedFiles_;
    double dragBandHeight_ = DesktopHostShellServices::kDefaultDragBandHeight;
    std::vector<platform::Rect> exclusionRects_;
};

}  // namespace velmora::app
