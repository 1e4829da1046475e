/*
 * Holds the main window's web view together with the shell behaviour around it: dropped files,
 * links opened outside, and the band that drags the window. A drop is recorded first and handed
 * over once when the page asks with matching names; the descriptors are then built by a static
 * function that touches no member. Links pass through externalURL() both when a menu is built and
 * when an entry is chosen. The band and its exclusions are replaced together by applyDragRegion()
 * and read by hitTest() for each press.
 */
#include "app/DesktopWebView.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/Crypto.h"
#include "base/Dispatch.h"
#include "base/SystemLog.h"
#include "base/Unicode.h"
#include "base/Url.h"

namespace velmora::app {

namespace fs = std::filesystem;
using platform::Point;
using platform::Rect;

DesktopWebView::DesktopWebView(std::shared_ptr<platform::WebView> view, platform::ShellWebView* extras,
                               platform::ExternalOpener& opener, std::optional<std::string> ownApplicationIdentifier,
                               std::vector<std::string> preferredLanguages)
    : view_(std::move(view)),
      extras_(extras),
      opener_(opener),
      ownIdentifier_(std::move(ownApplicationIdentifier)),
      preferredLanguages_(std::move(preferredLanguages)) {}

// ---------------------------------------------------------------- drops

void DesktopWebView::recordDrop(std::vector<fs::path> files) {
    // A drop without files also forgets the previous one, so the page cannot claim files from an
    // earlier drop.
    if (files.empty()) {
        droppedFiles_.reset();
        return;
    }
    droppedFiles_ = DroppedFiles{std::move(files), dispatch::monotonicNow()};
}

std::vector<fs::path> DesktopWebView::takeDroppedFiles(const std::vector<std::string>& names) {
    auto dropped = std::move(droppedFiles_);
    // Moving from an optional leaves it engaged, so it is reset explicitly. This happens before
    // the checks: a request that comes too late or with wrong names uses up the drop as well.
    droppedFiles_.reset();
    if (!dropped) return {};
    // The limit itself is already too late: at exactly 10 seconds nothing is returned.
    if (dispatch::monotonicNow() - dropped->at >= kDropMemorySeconds) return {};
    if (dropped->urls.size() != names.size()) return {};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Names must match in the order of the drop. For "/a/x.png" and "/b/y.txt", the names
        // "x.png", "y.txt" succeed, while the same two reversed return nothing.
        if (dropped->urls[i].filename().string() != names[i]) return {};
    }
    return dropped->urls;
}

namespace {

bool isPreviewExtension(const fs::path& file) {
    static const std::set<std::string> extensions{"png", "jpg",  "jpeg", "webp", "gif", "heic",
                                                  "heif", "tif", "tiff", "bmp",  "avif"};
    std::string ext = file.extension().string();
    if (ext.empty()) return false;
    // The extension comes with its dot, which substr(1) removes: ".PNG" is looked up as "png". A
    // file named just ".png" has no extension for std::filesystem and was turned away above.
    return extensions.count(unicode::toLowerAscii(ext.substr(1))) > 0;
}

std::optional<std::string> previewDataUrl(const fs::path& file, platform::ImagePreviewer& previewer) {
    auto thumbnail = previewer.thumbnail(file, DesktopWebView::kPreviewMaxSide);
    if (!thumbnail) return std::nullopt;
    // The lower quality is tried only when the first JPEG is missing or over the limit; if both
    // fail, the file is described without a preview. The limit applies before base64, which turns
    // 440000 bytes into 586668 characters.
    for (double quality : {0.8, 0.5}) {
        auto jpeg = thumbnail->jpeg(quality);
        if (jpeg && jpeg->size() <= DesktopWebView::kPreviewMaxJpegBytes) {
            return "data:image/jpeg;base64," + crypto::base64Encode(*jpeg);
        }
    }
    return std::nullopt;
}

}  // namespace

Json DesktopWebView::droppedFileDescriptors(const std::vector<fs::path>& files, platform::ImagePreviewer& previewer) {
    Json items = Json::array();
    for (const auto& file : files) {
        // The page reads names and paths as text: a path that is not UTF-8
        // could not reach it, and would keep the whole answer from being sent.
        if (!unicode::isValidUtf8(file.string())) {
            systemLog(LogLevel::Warning, "A dropped file whose path is not UTF-8 was left out.");
            continue;
        }
        std::error_code ec;
        // status() follows symbolic links, so a link to a folder is described as a folder.
        auto status = fs::status(file, ec);
        bool readable = !ec && status.type() != fs::file_type::not_found;
        bool isDirectory = readable && status.type() == fs::file_type::directory;
        // Stays empty for folders, special files and files whose size cannot be read. The page is
        // then told 0, but the preview check below still distinguishes that from a file that
        // really has 0 bytes.
        std::optional<std::uintmax_t> size;
        if (readable && status.type() == fs::file_type::regular) {
            auto bytes = fs::file_size(file, ec);
            if (!ec) size = bytes;
        }
        Json item = Json::object();
        item["name"] = file.filename().string();
        item["path"] = file.string();
        item["isDirectory"] = isDirectory;
        item["size"] = size.value_or(0);
        // The cheap checks come first, so a file over 32 MiB or without an image extension is
        // never handed to the previewer.
        if (!isDirectory && size && *size <= kPreviewMaxSourceBytes && isPreviewExtension(file)) {
            if (auto dataUrl = previewDataUrl(file, previewer)) item["imageDataUrl"] = *dataUrl;
        }
        items.push_back(std::move(item));
    }
    return items;
}

// ---------------------------------------------------------------- links

std::optional<std::string> DesktopWebView::externalURL(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) return std::nullopt;
    std::string scheme = unicode::toLowerAscii(url->scheme);
    if (scheme != "https" && scheme != "http") return std::nullopt;
    if (!url->hasAuthority || url->host.empty() || url->hasUserInfo) return std::nullopt;
    // Returns the text as given, not a normalised form; the lowercased scheme serves only the
    // comparison.
    return std::string(text);
}

void DesktopWebView::openExternalLink(const std::string& url, const std::optional<std::string>& application) {
    // Checked here again although menu links were checked already, because callers may pass any
    // text. An unfit link is dropped silently.
    auto external = externalURL(url);
    if (!external) return;
    if (application) {
        opener_.openWith(*external, *application);
    } else {
        opener_.open(*external);
    }
}

DesktopWebView::LinkMenuTitles DesktopWebView::linkMenuTitles(const std::vector<std::string>& languages) {
    // Only the first preferred language counts, and the prefix covers variants such as "zh-Hans"
    // and "zh-TW".
    if (!languages.empty() && languages.front().starts_with("zh")) return {"在默认浏览器中打开", "选择浏览器打开"};
    return {"Open in Default Browser", "Open With"};
}

std::vector<platform::ExternalApplication> DesktopWebView::openWithApplications(
    std::vector<platform::ExternalApplication> applications, const std::optional<std::string>& ownIdentifier) {
    std::vector<platform::ExternalApplication> kept;
    std::set<std::string> seenNames;
    for (auto& application : applications) {
        if (application.identifier == ownIdentifier) continue;
        // The first application of a name wins: "Editor" followed by "EDITOR" keeps only "Editor".
        // This application is skipped before its name is noted, so it does not push out another
        // one with the same name.
        if (!seenNames.insert(unicode::toLowerAscii(application.displayName)).second) continue;
        kept.push_back(std::move(application));
    }
    return kept;
}

std::string DesktopWebView::applicationTitle(const std::string& displayName) {
    std::string title = displayName;
    // The search resumes at the cut itself, where the following text has moved up: "Foo.app.app"
    // becomes "Foo.app", then "Foo".
    for (std::size_t at = title.find(".app"); at != std::string::npos; at = title.find(".app", at)) {
        title.erase(at, 4);
    }
    return title;
}

std::optional<std::vector<platform::ContextMenuEntry>> DesktopWebView::linkMenuEntries(const std::string& linkUrl) {
    auto link = externalURL(linkUrl);
    if (!link) return std::nullopt;
    const auto titles = linkMenuTitles(preferredLanguages_);
    std::vector<platform::ContextMenuEntry> entries;
    // The action copies the URL but captures `this`, so the entries must not be run after this
    // object is gone.
    entries.push_back({titles.openInDefaultBrowser, [this, url = *link] { openExternalLink(url, std::nullopt); }, {}});
    auto applications = openWithApplications(opener_.applicationsForWebLinks(), ownIdentifier_);
    // With no application left, the submenu is omitted rather than shown empty.
    if (!applications.empty()) {
        platform::ContextMenuEntry openWith{titles.openWith, nullptr, {}};
        for (const auto& application : applications) {
            std::optional<std::string> id = application.identifier;
            openWith.submenu.push_back({applicationTitle(application.displayName),
                                        [this, url = *link, id] {
                                            if (id) openExternalLink(url, id);
                                        },
                                        {}});
        }
        entries.push_back(std::move(openWith));
    }
    return entries;
}

// ---------------------------------------------------------------- drag band

void DesktopWebView::applyDragRegion(double height, const std::vector<Rect>& exclusions,
                                     std::optional<double> /*contentStartX*/) {
    if (!(height >= 0)) height = 0;  // also NaN
    // Also brings an infinite height down to the maximum.
    dragBandHeight_ = std::min(height, kMaxDragBandHeight);
    // Each call replaces the earlier exclusions, so the page must send its full list every time.
    exclusionRects_.clear();
    for (std::size_t i = 0; i < exclusions.size() && i < kMaxExclusions; ++i) {
        const Rect& r = exclusions[i];
        // The origin moves by one margin and the size grows by two, to cover both sides: x 10 with
        // width 20 becomes x 6 with width 28.
        exclusionRects_.push_back(Rect{r.x - kExclusionMargin, r.y - kExclusionMargin,
                                       r.width + 2 * kExclusionMargin, r.height + 2 * kExclusionMargin});
    }
}

bool DesktopWebView::containsExclusion(Point point) const {
    return std::any_of(exclusionRects_.begin(), exclusionRects_.end(),
                       [&](const Rect& r) { return r.contains(point); });
}

DesktopWebView::HitTarget DesktopWebView::hitTest(Point point) const {
    const double fromTop = point.y;
    if (fromTop < 0) return HitTarget::Page;
    if (dragBandHeight_ <= 0) return HitTarget::Page;
    // The band's lower edge still belongs to it: with a height of 40, a press at y 40 moves the
    // window and one at 40.5 goes to the page. An exclusion only matters inside the band.
    if (fromTop > dragBandHeight_) return HitTarget::Page;
    return containsExclusion(point) ? HitTarget::Page : HitTarget::Window;
}

}  // namespace velmora::app
