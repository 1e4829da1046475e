// The view's state, navigation and lifecycle.
#include "chromium/VNBrowserView.h"

#include <sys/stat.h>

#include "base/Dispatch.h"
#include "base/PrivateFiles.h"
#include "base/SystemLog.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "chromium/VNBrowserRuntime.h"
#include "chromium/VNSetUpSteps.h"

namespace velmora::chromium {
namespace {

using Fail = Failure<VNChromiumError>;

constexpr char kTitleBinding[] = "__velmoraTitleChanged";

// Runs in the view's isolated world of every new document: reports the main
// frame's title whenever it changes (Chromium tells only of the address-like
// title it shows at commit).
constexpr char kTitleWatcher[] = R"js((function () {
  if (window !== window.top) return;
  const send = globalThis.__velmoraTitleChanged;
  if (typeof send !== 'function') return;
  let last = null;
  const report = () => {
    const title = String(document.title || '');
    if (title === last) return;
    last = title;
    if (title) send(title.slice(0, 4096));
  };
  report();
  new MutationObserver(report).observe(document, { subtree: true, childList: true, characterData: true });
})();)js";

Json initialState(const std::string& engineVersion) {
    Json state = Json::object();
    state["engine"] = "chromium";
    state["engineVersion"] = engineVersion;
    state["url"] = "about:blank";
    state["title"] = "";
    state["isLoading"] = false;
    state["canGoBack"] = false;
    state["canGoForward"] = false;
    state["error"] = nullptr;
    state["closed"] = false;
    return state;
}

}  // namespace

VNBrowserView::VNBrowserView(std::weak_ptr<VNBrowserRuntime> runtime, std::unique_ptr<platform::BrowserSurface> surface,
                             std::string profilePath, const std::string& engineVersion)
    : runtime_(std::move(runtime)),
      surface_(std::move(surface)),
      profilePath_(std::move(profilePath)),
      state_(initialState(engineVersion)) {
    if (surface_) {
        surface_->setVisible(false);
        frame_ = surface_->frame();
    }
}

VNBrowserView::~VNBrowserView() {
    // Whatever an agent still waits for ends now, once.
    *alive_ = false;
    cancelAgentActions();
    if (surface_) surface_->removeFromHost();
}

std::string VNBrowserView::currentURL() const { return json::string(state_, "url").value_or(""); }

bool VNBrowserView::stateLoading() const { return json::boolean(state_, "isLoading").value_or(false); }

void VNBrowserView::reportState() {
    if (closing_ || !stateHandler_) return;
    auto handler = stateHandler_;
    handler(stateJSON());
}

void VNBrowserView::publish(const Publish& change) {
    if (change.url) {
        const std::string newHost = httpHost(*change.url);
        if (newHost.empty() || newHost != httpHost(currentURL())) {
            faviconSource_.clear();
            state_.erase("favicon");
        }
        state_["url"] = *change.url;
        if (*change.url != "about:blank") local_.entry.clear();
    }
    if (change.title) state_["title"] = *change.title;
    if (change.loading) state_["isLoading"] = *change.loading;
    if (change.back) state_["canGoBack"] = *change.back;
    if (change.forward) state_["canGoForward"] = *change.forward;
    if (change.error) {
        if (change.error->is_object() && !change.error->empty()) {
            state_["error"] = *change.error;
        } else {
            state_["error"] = nullptr;
        }
    }
    reportState();
}

Result<void, VNChromiumError> VNBrowserView::createBrowser() {
    auto runtime = runtime_.lock();
    if (runtime) context_ = runtime->contextForProfile(profilePath_, this);
    if (!context_) return Fail{chromiumError(kBrowserSessionRefused)};
    connectSurface();
    creating_ = true;
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    runtime->whenContextReady(context_, [weak](bool ready) {
        auto self = weak.lock();
        if (!self) return;
        if (!ready) {
            self->creating_ = false;
            // A view closed while it waited ends here: no page will end it.
            if (self->closing_) {
                self->finishClosed();
                return;
            }
            self->publish({.loading = false,
                           .error = Json{{"code", -2}, {"message", chromiumError(kBrowserViewFailed).message}}});
            return;
        }
        self->startCreatingTarget();
    });
    return {};
}

void VNBrowserView::startCreatingTarget() {
    if (closing_) {
        finishClosed();
        return;
    }
    auto runtime = runtime_.lock();
    if (!runtime || !context_) return;
    runtime->noteTargetRequested(1);
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    std::weak_ptr<VNBrowserRuntime> weakRuntime = runtime;
    // Behind the page on screen: a new page must not take the front (and with
    // it the painting) from the page the user looks at.
    runtime->call("Target.createTarget",
                  Json{{"url", "about:blank"}, {"browserContextId", context_->id}, {"background", true}}, {},
                  [weak, weakRuntime](VNDevToolsClient::Reply reply) {
                      auto runtime = weakRuntime.lock();
                      auto self = weak.lock();
                      const std::string targetId = reply.ok() ? json::string(reply.result, "targetId").value_or("") : "";
                      if (self && runtime && !targetId.empty()) {
                          self->targetId_ = targetId;
                          runtime->expectTarget(targetId, self);
                      }
                      if (runtime) runtime->noteTargetRequested(-1);
                      if (!self) {
                          if (runtime && !targetId.empty()) {
                              runtime->call("Target.closeTarget", Json{{"targetId", targetId}}, {});
                          }
                          return;
                      }
                      if (targetId.empty()) {
                          self->creating_ = false;
                          if (self->closing_) {
                              self->finishClosed();
                          } else {
                              self->publish({.loading = false,
                                             .error = Json{{"code", -2},
                                                           {"message", chromiumError(kBrowserViewFailed).message}}});
                          }
                          return;
                      }
                      if (self->closing_) self->closeTarget();
                  });
}

void VNBrowserView::attached(const std::string& sessionId, bool waitingForDebugger) {
    auto runtime = runtime_.lock();
    if (!runtime || !sessionId_.empty()) return;
    sessionId_ = sessionId;
    runtime->registerSession(sessionId, shared_from_this());
    // A view closed meanwhile has asked for its page to close already.
    if (closing_) return;
    runtime->call("Page.enable", Json::object(), sessionId_);
    runtime->call("Runtime.enable", Json::object(), sessionId_);
    // The page may run only once its requests are reported, every request it
    // makes is seen by the policy, and every frame or worker it starts is
    // held until the policy holds there too: resume after all three are in
    // force (each waits for Chromium's answer, or the page's end), and after
    // its window is that of a Chromium with a window (which never keeps it
    // from running). Its user agent is sent ahead of the run on the same
    // session, so it is in force by then without being waited for.
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    auto setUp = VNSetUpSteps::make([weak, waitingForDebugger](const std::string& failure, bool gone) {
        auto self = weak.lock();
        if (!self) return;
        auto runtime = self->runtime_.lock();
        if (!runtime) return;
        if (!failure.empty()) {
            self->creating_ = false;
            self->publish({.loading = false,
                           .error = Json{{"code", -2}, {"message", chromiumError(kBrowserViewFailed).message}}});
            // A page gone with its target or the browser has nothing left to close.
            if (gone) return;
            systemLog(LogLevel::Warning, "The agent browser closed a page before it ran, because " + failure);
            runtime->call("Target.closeTarget", Json{{"targetId", self->targetId_}}, {});
            return;
        }
        if (waitingForDebugger) runtime->call("Runtime.runIfWaitingForDebugger", Json::object(), self->sessionId_);
        self->browserCreated();
    });
    const auto stepNamed = [setUp](const char* what) { return VNSetUpSteps::step(setUp, what); };
    Json patterns = Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}},
                                 Json{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}}});
    runtime->call("Runtime.addBinding", Json{{"name", kTitleBinding}, {"executionContextName", kHelperWorld}},
                  sessionId_);
    runtime->call("Page.addScriptToEvaluateOnNewDocument", Json{{"source", kTitleWatcher}, {"worldName", kHelperWorld}},
                  sessionId_);
    guardNavigations(*runtime, sessionId_);
    auto settled = [step = stepNamed("its window")](VNDevToolsClient::Reply reply) {
        reply.status = VNDevToolsClient::Reply::Status::Ok;
        step(std::move(reply));
    };
    applyMetrics(settled);
    runtime->overrideUserAgent(sessionId_, "page");
    runtime->call("Network.enable", Json::object(), sessionId_,
                  stepNamed("the report of its requests (Network.enable)"), VNBrowserRuntime::kSetUpStep);
    runtime->call("Fetch.enable", Json{{"patterns", std::move(patterns)}}, sessionId_,
                  stepNamed("the interception of its requests (Fetch.enable)"), VNBrowserRuntime::kSetUpStep);
    runtime->attachChildren(sessionId_,
                            stepNamed("the hold on the frames and workers it starts (Target.setAutoAttach)"));
    VNSetUpSteps::seal(setUp);
}

void VNBrowserView::titleReported(const Json& params) {
    if (json::string(params, "name") != kTitleBinding || refusedDocument_) return;
    auto title = json::string(params, "payload");
    if (!title || title->empty() || closing_ || json::string(state_, "title") == *title) return;
    publish({.title = *title});
}

void VNBrowserView::browserCreated() {
    creating_ = false;
    resumed_ = true;
    if (auto runtime = runtime_.lock()) runtime->traceLine("native browser created");
    if (closing_) {
        close();
        return;
    }
    publish({});
    updateScreencast();
    if (pendingNavigation_) {
        std::weak_ptr<VNBrowserView> weak = weak_from_this();
        dispatch::main().async([weak] {
            auto self = weak.lock();
            if (!self || self->closing_ || !self->resumed_ || !self->pendingNavigation_) return;
            const std::string address = *self->pendingNavigation_;
            self->pendingNavigation_.reset();
            self->loadInMainFrame(address);
        });
    }
}

void VNBrowserView::loadInMainFrame(const std::string& address, bool retried) {
    auto runtime = runtime_.lock();
    if (!runtime || !resumed_) return;
    // Until Chromium answers (at the new document's commit), the old
    // document's "stopped loading" is no end of this load. Chromium answers
    // only once the server did, however slow: the answer is waited for as
    // long as the page lives, with no clock of ours.
    ++navigationsInFlight_;
    const std::uint64_t serial = askingNavigation();
    askedNavigation_ = AskedNavigation{};
    askedNavigation_->address = address;
    askedNavigation_->retried = retried;
    askedNavigation_->frameWasLoading = mainFrameLoading_;
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    runtime->call("Page.navigate", Json{{"url", address}}, sessionId_, [weak, address, serial](VNDevToolsClient::Reply reply) {
        auto self = weak.lock();
        if (!self) return;
        self->navigationsInFlight_ = std::max(0, self->navigationsInFlight_ - 1);
        const std::string errorText = reply.ok() ? json::string(reply.result, "errorText").value_or("") : "";
        if (serial != self->navigationSerial_) {
            // A load, reload or history move asked since replaced this one:
            // the tab is that one's now, and so are its address, error and
            // loading. This load having been dropped still takes back the
            // address it showed, when nothing else is under way; and the
            // newer one's end, held back for this answer, counts now.
            if (netErrorCode(errorText) == -3 && self->refusedNavigation_ != address) {
                self->reportLoadError(errorText, address);
            }
            self->releaseHeldStop();
            return;
        }
        self->latestAnswered_ = true;
        auto& asked = self->askedNavigation_;
        // The frame stopped after this load began: nothing more of it comes.
        bool settled = false;
        if (asked && asked->address == address && self->navigationsInFlight_ == 0) {
            if (errorText == "net::ERR_ABORTED" && !self->closing_) {
                asked->aborted = true;
                self->followAskedNavigation(false);
                if (self->navigationsInFlight_ > 0) return;
            } else if (errorText.empty() && reply.ok()) {
                asked->loader = json::string(reply.result, "loaderId").value_or("");
                if (asked->loader.empty()) {
                    asked.reset();
                } else {
                    settled = self->askedNavigationSettled();
                    self->followAskedNavigation(settled);
                    if (self->navigationsInFlight_ > 0) return;
                }
            } else {
                asked.reset();
            }
        }
        if (!reply.ok()) {
            using Status = VNDevToolsClient::Reply::Status;
            // A session or pipe that went away ends the tab itself.
            if (self->navigationsInFlight_ > 0 || self->closing_) return;
            if (reply.status == Status::Gone || reply.status == Status::Closed || self->pendingNavigation_) {
                self->publish({.loading = false});
                return;
            }
            // Chromium refused the load itself (an address it would not open,
            // a frame that cannot navigate now): nothing of it follows, and
            // the tab says so rather than settle on the page before. The
            // sentence says "refused" already: a refusal without a message
            // gives no reason; other failures say how they failed.
            const std::string why = failureText(reply, "no reason given");
            systemLog(LogLevel::Warning, "The agent browser could not open a page: Chromium refused it (" + why + ")");
            self->publish({.url = address,
                           .loading = false,
                           .error = Json{{"code", -2}, {"message", "Chromium refused to open the page: " + why}}});
            return;
        }
        const bool idle = self->navigationsInFlight_ == 0 && !self->pendingNavigation_ && !self->closing_;
        if (!errorText.empty()) {
            if (self->refusedNavigation_ != address) self->reportLoadError(errorText, address);
            // A dropped load while the frame still loads (a reload of
            // Chromium's own in its place): the frame's stop ends it.
            const bool framePending = netErrorCode(errorText) == -3 && self->mainFrameLoading_;
            if (idle && !framePending && self->stateLoading()) self->publish({.loading = false});
        } else if ((!json::member(reply.result, "loaderId") || settled) && idle && self->stateLoading()) {
            // Within the same document no load follows; and a load whose
            // frame stopped before its answer came has ended.
            self->publish({.loading = false});
        }
    }, VNBrowserRuntime::kSetUpStep);
}

Result<void, VNChromiumError> VNBrowserView::navigate(const std::string& address) {
    auto url = httpURL(address);
    if (!dispatch::isMainThread() || closing_ || !url || (!resumed_ && !creating_)) {
        return Fail{chromiumError(kBrowserSessionRefused, "Only HTTP and HTTPS pages can be opened in this browser")};
    }
    publish({.url = *url, .loading = true, .error = Json::object()});
    if (!resumed_) {
        pendingNavigation_ = *url;
    } else {
        pendingNavigation_.reset();
        loadInMainFrame(*url);
    }
    return {};
}

Result<void, VNChromiumError> VNBrowserView::openLocalHTML(const std::string& fileURL) {
    const auto refused = [] {
        return Fail{chromiumError(kBrowserSessionRefused, "Choose an existing local HTML file")};
    };
    if (!dispatch::isMainThread() || closing_ || (!resumed_ && !creating_)) return refused();
    auto url = Url::parse(fileURL);
    if (!url || unicode::toLowerAscii(url->scheme) != "file") return refused();
    auto local = url->filePath();
    if (!local) return refused();
    auto file = files::resolvedPath(*local);
    struct stat info {};
    if (!file || ::stat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return refused();
    std::string ext = unicode::toLowerAscii(file->extension().string());
    if (ext != ".html" && ext != ".htm") return refused();

    const std::string address = Url::fileUrl(*file);
    local_.root = file->parent_path();
    publish({.url = address, .loading = true, .error = Json::object()});
    local_.entry = *file;
    if (!resumed_) {
        pendingNavigation_ = address;
    } else {
        pendingNavigation_.reset();
        loadInMainFrame(address);
    }
    return {};
}

void VNBrowserView::goToHistoryOffset(int offset) {
    if (closing_ || !resumed_) return;
    askedNavigation_.reset();
    // The move starts now: whoever waits for the load sees it loading.
    publish({.loading = true});
    moveInHistory(offset, kHistoryAttempts, askingNavigation());
}

void VNBrowserView::moveInHistory(int offset, int attemptsLeft, std::uint64_t serial) {
    auto runtime = runtime_.lock();
    if (!runtime || closing_ || !resumed_) return;
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    // Whatever answers after a newer load, reload or move was asked for
    // neither moves the page nor speaks for the tab.
    auto superseded = [serial](const VNBrowserView& view) { return view.closing_ || serial != view.navigationSerial_; };
    // While the page moves to another process its session has no page for
    // a moment, and Chromium refuses the history calls: asked again a little
    // later, they go through.
    auto failed = [weak, offset, attemptsLeft, serial, superseded](const VNDevToolsClient::Reply& reply) {
        auto self = weak.lock();
        if (!self || superseded(*self)) return;
        if (reply.status == VNDevToolsClient::Reply::Status::Error && attemptsLeft > 1) {
            dispatch::main().asyncAfter(kHistoryRetrySeconds, [weak, offset, attemptsLeft, serial] {
                if (auto self = weak.lock()) self->moveInHistory(offset, attemptsLeft - 1, serial);
            });
            return;
        }
        if (self->navigationsInFlight_ == 0) self->publish({.loading = false});
    };
    runtime->call("Page.getNavigationHistory", Json::object(), sessionId_,
                  [weak, offset, failed, superseded](VNDevToolsClient::Reply reply) {
        auto self = weak.lock();
        if (!self || superseded(*self)) return;
        const Json* entries = reply.ok() ? json::array(reply.result, "entries") : nullptr;
        auto index = reply.ok() ? json::integer(reply.result, "currentIndex") : std::nullopt;
        const std::int64_t target = index ? *index + offset : -1;
        auto runtime = self->runtime_.lock();
        if (!entries || !index || !runtime || target < 0 || target >= static_cast<std::int64_t>(entries->size())) {
            return failed(reply);
        }
        auto entryId = json::integer((*entries)[static_cast<std::size_t>(target)], "id");
        if (!entryId) return failed(reply);
        runtime->call("Page.navigateToHistoryEntry", Json{{"entryId", *entryId}}, self->sessionId_,
                      [weak, failed, superseded](VNDevToolsClient::Reply moved) {
                          auto self = weak.lock();
                          if (!self || superseded(*self)) return;
                          self->latestAnswered_ = true;
                          if (!moved.ok()) failed(moved);
                      });
    });
}

std::uint64_t VNBrowserView::askingNavigation() {
    latestAnswered_ = false;
    stopHeld_ = false;
    return ++navigationSerial_;
}

void VNBrowserView::releaseHeldStop() {
    if (stopHeld_ && navigationsInFlight_ == 0 && !pendingNavigation_ && !closing_ && stateLoading()) {
        stopHeld_ = false;
        publish({.loading = false});
    }
}

void VNBrowserView::goBack() {
    if (closing_ || !resumed_ || !json::boolean(state_, "canGoBack").value_or(false)) return;
    goToHistoryOffset(-1);
}

void VNBrowserView::goForward() {
    if (closing_ || !resumed_ || !json::boolean(state_, "canGoForward").value_or(false)) return;
    goToHistoryOffset(1);
}

void VNBrowserView::reload() {
    auto runtime = runtime_.lock();
    if (closing_ || !resumed_ || !runtime) return;
    publish({.loading = true});
    askedNavigation_.reset();
    ++reloadsAsked_;
    const std::uint64_t serial = askingNavigation();
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    runtime->call("Page.reload", Json::object(), sessionId_, [weak, serial](VNDevToolsClient::Reply reply) {
        auto self = weak.lock();
        if (!self) return;
        if (serial == self->navigationSerial_) self->latestAnswered_ = true;
        if (reply.ok()) return;
        self->reloadsAsked_ = std::max(0, self->reloadsAsked_ - 1);
        // A load asked for since is under way: the refusal ends only this.
        if (!self->closing_ && serial == self->navigationSerial_) self->publish({.loading = false});
    });
}

void VNBrowserView::mainFrameStartedNavigating(const std::string& type, const std::string& loaderId) {
    if (askedNavigation_) {
        askedNavigation_->begun.push_back(loaderId);
        askedNavigation_->stopped = false;
    }
    if (type != "reload" && type != "reloadBypassingCache") {
        // Another load replaced the dropped one: it stays dropped. One asked
        // for since, or by the page, ends the watch on an answered one (whose
        // own start may come after its answer).
        if (askedNavigation_ && (askedNavigation_->aborted ||
                                 (!askedNavigation_->loader.empty() && loaderId != askedNavigation_->loader))) {
            askedNavigation_.reset();
        }
        return;
    }
    if (reloadsAsked_ > 0) {
        --reloadsAsked_;
        return;
    }
    if (!askedNavigation_ || closing_ || loaderId == askedNavigation_->loader) return;
    askedNavigation_->strayReload = loaderId;
    if (askedNavigation_->aborted) followAskedNavigation(false);
}

bool VNBrowserView::askedNavigationSettled() const {
    if (!askedNavigation_ || !askedNavigation_->stopped || navigationsInFlight_ > 0) return false;
    const auto& asked = *askedNavigation_;
    if (asked.aborted) return true;
    // Before the load began, a stop may still be that of a load the frame
    // was busy with when it was asked for. A begin whose loader Chromium did
    // not name may be this load's.
    const auto& begun = asked.begun;
    return !asked.frameWasLoading || std::find(begun.begin(), begun.end(), asked.loader) != begun.end() ||
           std::find(begun.begin(), begun.end(), std::string()) != begun.end();
}

void VNBrowserView::followAskedNavigation(bool settled) {
    if (!askedNavigation_ || closing_ || navigationsInFlight_ > 0) return;
    auto& asked = *askedNavigation_;
    if (asked.loader.empty() && !asked.aborted) return;
    // Where a loader committed last since the load was asked for, or -1.
    const auto lastCommitOf = [&asked](const std::string& loader) -> long {
        if (loader.empty()) return -1;
        const auto found = std::find(asked.commits.rbegin(), asked.commits.rend(), loader);
        return found == asked.commits.rend() ? -1 : static_cast<long>(asked.commits.rend() - found) - 1;
    };
    const long own = asked.aborted ? -1 : lastCommitOf(asked.loader);
    const long stray = lastCommitOf(asked.strayReload);
    const bool reloaded = !asked.strayReload.empty();
    // Dropped for Chromium's reload, its page under the reload's, or the
    // frame settled on that reload without it.
    const bool covered = reloaded && (asked.aborted || (own < 0 ? settled : stray > own));
    if (!covered) {
        if (settled || (own >= 0 && (!reloaded || stray >= 0))) askedNavigation_.reset();
        return;
    }
    if (!asked.retried) {
        askAgainForDroppedNavigation();
        return;
    }
    // Asked for again and covered again: it failed, on whatever page the
    // reload leaves, once that page is there.
    if (!settled && mainFrameLoading_) return;
    const std::string address = asked.address;
    askedNavigation_.reset();
    publish({.url = address, .loading = false, .error = Json{{"code", -3}, {"message", "net::ERR_ABORTED"}}});
}

void VNBrowserView::askAgainForDroppedNavigation() {
    const std::string address = askedNavigation_->address;
    publish({.url = address, .loading = true, .error = Json::object()});
    loadInMainFrame(address, true);
}

void VNBrowserView::stopLoading() {
    if (closing_) return;
    pendingNavigation_.reset();
    askedNavigation_.reset();
    if (auto runtime = runtime_.lock(); runtime && resumed_) runtime->call("Page.stopLoading", Json::object(), sessionId_);
    publish({.loading = false});
}

void VNBrowserView::refreshHistory() {
    auto runtime = runtime_.lock();
    if (!runtime || closing_ || !resumed_) return;
    const std::uint64_t request = ++historyRequest_;
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    runtime->call("Page.getNavigationHistory", Json::object(), sessionId_, [weak, request](VNDevToolsClient::Reply reply) {
        auto self = weak.lock();
        // Only the latest answer counts: an older one may describe a history
        // that has moved on.
        if (!self || !reply.ok() || request != self->historyRequest_) return;
        const Json* entries = json::array(reply.result, "entries");
        auto index = json::integer(reply.result, "currentIndex");
        if (!entries || !index) return;
        const bool back = *index > 0;
        const bool forward = *index + 1 < static_cast<std::int64_t>(entries->size());
        if (back == json::boolean(self->state_, "canGoBack").value_or(false) &&
            forward == json::boolean(self->state_, "canGoForward").value_or(false)) {
            return;
        }
        self->publish({.back = back, .forward = forward});
    });
}

void VNBrowserView::close() {
    if (closing_) return;
    cancelAgentActions();
    closing_ = true;
    pendingNavigation_.reset();
    askedNavigation_.reset();
    setVisible(false);
    stateHandler_ = nullptr;
    openURLHandler_ = nullptr;
    inputHandler_ = nullptr;
    auto runtime = runtime_.lock();
    if (!targetId_.empty() && runtime && runtime->browserAlive()) {
        closeTarget();
        return;
    }
    // Still waiting for its context or its page: those steps finish it.
    if (creating_ && runtime && runtime->browserAlive()) return;
    finishClosed();
}

void VNBrowserView::closeTarget() {
    auto runtime = runtime_.lock();
    if (!runtime || closedReported_) return;
    runtime->call("Target.closeTarget", Json{{"targetId", targetId_}}, {});
    // A page that is not reported closed in time counts as closed.
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    dispatch::main().asyncAfter(kTargetCloseSeconds, [weak] {
        if (auto self = weak.lock()) self->finishClosed();
    });
}

void VNBrowserView::targetGone() {
    if (closing_) {
        finishClosed();
        return;
    }
    // The page went away without being asked to: the view stays, empty.
    auto runtime = runtime_.lock();
    if (runtime) {
        runtime->unregisterSession(sessionId_);
        for (const auto& child : childSessions_) runtime->unregisterSession(child);
    }
    childSessions_.clear();
    sessionId_.clear();
    resumed_ = false;
    creating_ = false;
    screencasting_ = false;
    cancelAgentActions();
    publish({.loading = false,
             .error = Json{{"code", -2}, {"message", endedBecause_.empty() ? "The page was closed" : endedBecause_}}});
}

void VNBrowserView::endUnprotected(const std::string& message) {
    auto runtime = runtime_.lock();
    if (!runtime || closing_ || targetId_.empty() || !endedBecause_.empty()) return;
    endedBecause_ = message;
    publish({.loading = false, .error = Json{{"code", -2}, {"message", message}}});
    runtime->call("Target.closeTarget", Json{{"targetId", targetId_}}, {});
}

void VNBrowserView::targetCrashed(int errorCode, const std::string& status) {
    if (closing_) return;
    agentDocumentChanged();
    helperWorld_ = 0;
    screencasting_ = false;
    publish({.loading = false, .error = Json{{"code", errorCode}, {"message", status}}});
}

void VNBrowserView::targetInfoChanged(const Json& targetInfo) {
    auto title = json::string(targetInfo, "title");
    if (!title || closing_ || refusedDocument_ || json::string(state_, "title") == *title) return;
    // The title of a document the policy refuses (told before or after its
    // commit) is never the page's.
    auto url = json::string(targetInfo, "url");
    if (url && !allowsNavigation(*url, true, committedURL_, local_) && *url != committedURL_) return;
    publish({.title = *title});
}

void VNBrowserView::engineStarted(const std::string& engineVersion) { state_["engineVersion"] = engineVersion; }

void VNBrowserView::loseEngine(const std::string& message) {
    if (closedReported_) return;
    *engineGone_ = true;
    cancelAgentActions();
    if (!closing_) publish({.loading = false, .error = Json{{"code", -2}, {"message", message}}});
    closing_ = true;
    finishClosed();
}

void VNBrowserView::finishClosed() {
    if (closedReported_) return;
    closedReported_ = true;
    auto keep = shared_from_this();
    closing_ = true;
    creating_ = false;
    pendingNavigation_.reset();
    stateHandler_ = nullptr;
    openURLHandler_ = nullptr;
    auto runtime = runtime_.lock();
    if (runtime) {
        if (!sessionId_.empty()) runtime->unregisterSession(sessionId_);
        for (const auto& child : childSessions_) runtime->unregisterSession(child);
    }
    childSessions_.clear();
    resumed_ = false;
    screencasting_ = false;
    state_["closed"] = true;
    if (surface_) surface_->removeFromHost();
    if (runtime) runtime->browserClosed(*this);
}

}  // namespace velmora::chromium
