// The web view's navigation policy, new windows, content-process loss, the
// open panel for file inputs and downloads.
#include <system_error>

#include "app/AppDelegate.h"
#include "app/NavigationPolicy.h"
#include "base/Url.h"
#include "base/PrivateFiles.h"

namespace velmora::app {

namespace fs = std::filesystem;

namespace {
// Lets the page learn that a download has ended, which it is told through this window event.
constexpr const char* kExportFinishedScript = "window.dispatchEvent(new Event('velmora:local-export-finished'))";
}  // namespace

// Connects the view's callbacks to the delegate's methods and needs webView_ to be set. Each
// handler captures a weak pointer, because a strong one could keep the delegate alive through a
// view it holds itself. Handlers that must return or pass on an answer still do so once the
// delegate is gone.
void AppDelegate::wireWebView() {
    std::weak_ptr<AppDelegate> weakSelf = weak();
    auto& view = webView_->view();
    view.setNavigationHandler([weakSelf](const platform::NavigationAction& action) {
        auto self = weakSelf.lock();
        // With no delegate left to apply the policy, the navigation is refused.
        return self ? self->decidePolicy(action) : platform::NavigationDecision::Cancel;
    });
    view.setContentProcessTerminatedHandler([weakSelf] {
        if (auto self = weakSelf.lock()) self->webContentProcessDidTerminate();
    });
    view.setLoadFinishedHandler([weakSelf] {
        if (auto self = weakSelf.lock()) self->webViewDidFinishNavigation();
    });

    auto* extras = webView_->extras();
    // The three handlers above work without the extras. The open panel, downloads, link menu and
    // dropped files need them and stay unconnected here.
    if (!extras) return;
    extras->setOpenPanelHandler([weakSelf](const platform::OpenPanelRequest& request, platform::PathsResponse respond) {
        auto self = weakSelf.lock();
        if (!self) {
            // Answers with no paths instead of dropping the callback, so the request does not stay
            // open.
            respond(std::nullopt);
            return;
        }
        self->runOpenPanel(request, std::move(respond));
    });
    platform::ShellWebView::DownloadHandlers downloads;
    downloads.decideDestination = [weakSelf](const std::string& suggested, platform::PathResponse respond) {
        auto self = weakSelf.lock();
        if (!self) {
            respond(std::nullopt);
            return;
        }
        self->decideDownloadDestination(suggested, std::move(respond));
    };
    downloads.finished = [weakSelf] {
        if (auto self = weakSelf.lock()) self->downloadDidFinish();
    };
    downloads.failed = [weakSelf](const platform::DownloadFailure& failure) {
        if (auto self = weakSelf.lock()) self->downloadDidFail(failure);
    };
    extras->setDownloadHandlers(std::move(downloads));
    extras->setLinkMenuProvider([weakSelf](const std::string& link) -> std::optional<std::vector<platform::ContextMenuEntry>> {
        auto self = weakSelf.lock();
        if (!self || !self->webView_) return std::nullopt;
        return self->webView_->linkMenuEntries(link);
    });
    extras->setDropHandler([weakSelf](std::vector<fs::path> files) {
        auto self = weakSelf.lock();
        if (self && self->webView_) self->webView_->recordDrop(std::move(files));
    });
}

// ---------------------------------------------------------------- navigation

platform::NavigationDecision AppDelegate::decidePolicy(const platform::NavigationAction& action) {
    NavigationPolicy::Request request;
    // An empty address leaves request.url unset, so the policy sees a missing address and not an
    // empty string.
    if (!action.url.empty()) request.url = action.url;
    request.linkActivated = action.type == platform::NavigationType::LinkActivated;
    // The Linux web view does not report a link's download attribute; it
    // turns an allowed navigation of such a link into a download itself.
    request.shouldPerformDownload = false;

    if (action.opensNewWindow) {
        // No second web view, ever: a clicked link goes to the default browser.
        if (auto link = NavigationPolicy::newWindowLink(request); link && webView_) {
            webView_->openExternalLink(*link, std::nullopt);
        }
        // Cancelled whether or not a link was found, since the external browser is the only place
        // a new window may lead to.
        return platform::NavigationDecision::Cancel;
    }

    NavigationPolicy::Context context;
    // The context is built afresh for each navigation, so a change in the resource root or the
    // cloud address applies from the next decision on.
    context.packagedInterfaceInUse = rendererResourceRoot_.has_value();
    context.cloudOrigin = validatedCloudURL();
    auto decision = NavigationPolicy::decide(request, context);
    // Opening the link externally and answering the view are separate results of one decision: the
    // answer is returned even when there is no web view to open the link.
    if (decision.openExternally && webView_) webView_->openExternalLink(*decision.openExternally, std::nullopt);
    return decision.answer;
}

void AppDelegate::webContentProcessDidTerminate() {
    if (desktopAgentHost_) desktopAgentHost_->handleRendererProcessTerminated();
}

// ---------------------------------------------------------------- open panel

bool AppDelegate::frameIsTrusted(const std::string& frameUrl) const {
    // Accepts a frame in two cases: its file lies inside the packaged interface's folder, or its
    // origin equals the cloud origin. An address that does not parse is refused.
    auto url = Url::parse(frameUrl);
    if (!url) return false;
    if (rendererResourceRoot_) {
        if (auto path = url->filePath()) {
            const auto resolved = files::resolvedPath(*path);
            const auto root = files::resolvedPath(*rendererResourceRoot_);
            // If either path cannot be resolved there is nothing to compare, so the frame is
            // refused without trying the origin.
            if (!resolved || !root) return false;
            if (files::isInside(resolved->string(), root->string())) return true;
        }
    }
    // The cloud origin is canonical and https, so an equal origin is https too.
    const auto& cloud = validatedCloudURL();
    // Without a cloud origin this is false, which leaves packaged files as the only accepted
    // frames.
    return cloud && url->canonicalOrigin() == *cloud;
}

void AppDelegate::runOpenPanel(const platform::OpenPanelRequest& request, platform::PathsResponse respond) {
    // Each of these checks answers with no paths at once, before a panel is shown or counted.
    // Requests from subframes, from frames without an address and during an open sheet are refused
    // this way.
    if (!webView_ || !window_) return respond(std::nullopt);
    if (!request.isMainFrame) return respond(std::nullopt);
    if (request.frameUrl.empty()) return respond(std::nullopt);
    if (sheetAttached()) return respond(std::nullopt);
    if (!frameIsTrusted(request.frameUrl)) return respond(std::nullopt);

    platform::OpenPanelOptions options;
    options.canChooseDirectories = request.allowsDirectories;
    // The panel offers either folders or files, never both: a request that allows directories
    // cannot pick a file.
    options.canChooseFiles = !request.allowsDirectories;
    options.allowsMultipleSelection = request.allowsMultipleSelection;
    options.canCreateDirectories = false;
    // Raised before the panel runs and lowered in its callback, so the count stays balanced even
    // if the callback were to run immediately.
    ++panelsShown_;
    std::weak_ptr<AppDelegate> weakSelf = weak();
    platform_.filePanels().runOpenPanel(
        options, [weakSelf, respond = std::move(respond)](std::optional<std::vector<fs::path>> chosen) {
            if (auto self = weakSelf.lock()) --self->panelsShown_;
            // Outside the check above, because the page's request needs its answer even when the
            // delegate has gone.
            respond(std::move(chosen));
        });
}

// ---------------------------------------------------------------- downloads

void AppDelegate::decideDownloadDestination(const std::string& suggestedFilename, platform::PathResponse respond) {
    if (!window_) return respond(std::nullopt);
    // Reduces the suggestion to its last path component. "/tmp/report.pdf/" first loses its
    // trailing slash and then becomes "report.pdf". A name of slashes alone ends as "/", and an
    // empty one stays empty.
    std::string name = suggestedFilename;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (auto slash = name.rfind('/'); slash != std::string::npos && name.size() > 1) name = name.substr(slash + 1);
    platform::SavePanelOptions options;
    options.proposedName = name;
    options.canCreateDirectories = true;
    // Shares its counter with the open panel, so it covers both kinds and must be lowered once per
    // panel.
    ++panelsShown_;
    std::weak_ptr<AppDelegate> weakSelf = weak();
    platform_.filePanels().runSavePanel(options,
                                        [weakSelf, respond = std::move(respond)](std::optional<fs::path> chosen) {
                                            if (auto self = weakSelf.lock()) --self->panelsShown_;
                                            respond(std::move(chosen));
                                        });
}

void AppDelegate::downloadDidFinish() { evaluate(kExportFinishedScript); }

void AppDelegate::downloadDidFail(const platform::DownloadFailure& failure) {
    // A cancelled download gets no message, and without a window there is nothing to attach the
    // sheet to.
    if (failure.cancelled || !window_) return;
    DesktopPrompt prompt;
    prompt.messageText = "文件未能导出 / Export failed";
    prompt.informativeText = "请选择可写入的位置后重试。 / Choose a writable location and try again.";
    showSheet(std::move(prompt));
}

}  // namespace velmora::app
