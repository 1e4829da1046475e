// What the page reports, and the page policy on every request it makes.
#include "base/Dispatch.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "chromium/VNBrowserRuntime.h"
#include "chromium/VNBrowserView.h"

namespace velmora::chromium {
namespace {

constexpr char kRefusedMessage[] = "Only HTTP and HTTPS pages are allowed";
constexpr int kRefusedCode = -300;

constexpr char kNavigationBinding[] = "__velmoraNavigationRefused";

// Runs in the view's isolated world of every new document of every frame,
// before anything of the page:
// - cancels, before it starts, each navigation the document asks for that no
//   request would show to the policy (blob:, data:, about: other than
//   about:blank, about:srcdoc outside a sub-frame), and tells the view of
//   those of the main frame. The page cannot see or remove the listener,
//   which comes before any of its own. HTTP and file addresses go on to the
//   policy's check of their request.
// - stops, before any of its content or scripts, a main-frame document of
//   such an address that committed all the same (another site's frame sent
//   the page there: no listener of the page hears of that), and tells the
//   view, which takes the page back.
constexpr char kNavigationGuard[] = R"js((function () {
  const main = window === window.top;
  const report = globalThis.__velmoraNavigationRefused;
  const refused = (url) => {
    const colon = url.indexOf(':');
    const scheme = colon > 0 ? url.slice(0, colon).toLowerCase() : '';
    if (scheme === 'about') return url !== 'about:blank' && (main || url !== 'about:srcdoc');
    return scheme === 'blob' || scheme === 'data' || scheme === 'filesystem' || scheme === 'javascript';
  };
  const tell = (url) => { if (main && typeof report === 'function') report(url.slice(0, 8192)); };
  const here = String(location.href);
  if (main && refused(here)) {
    window.stop();
    if (document.documentElement) document.documentElement.remove();
    tell(here);
    return;
  }
  const navigation = globalThis.navigation;
  if (!navigation) return;
  navigation.addEventListener('navigate', (event) => {
    const url = String(event.destination.url);
    if (!refused(url) || !event.cancelable) return;
    event.preventDefault();
    tell(url);
  });
})();)js";

Json fetchPatterns(bool documentsAtResponse) {
    Json patterns = Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}});
    if (documentsAtResponse) {
        patterns.push_back(Json{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}});
    }
    return patterns;
}

// The frame's full address: Chromium reports the fragment apart.
std::string frameAddress(const Json& frame) {
    return json::string(frame, "url").value_or("") + json::string(frame, "urlFragment").value_or("");
}

std::optional<std::string> header(const Json& params, std::string_view name) {
    const Json* headers = json::array(params, "responseHeaders");
    if (!headers) return std::nullopt;
    for (const Json& entry : *headers) {
        auto key = json::string(entry, "name");
        if (key && unicode::toLowerAscii(*key) == name) return json::string(entry, "value");
    }
    return std::nullopt;
}

// The scheme of an absolute address, lower-cased; nothing for a relative one.
std::optional<std::string> absoluteScheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return std::nullopt;
    }
    return unicode::toLowerAscii(text.substr(0, colon));
}

}  // namespace

bool VNBrowserView::isMainFrame(const std::string& frameId, const std::string& sessionId) const {
    return !sessionId_.empty() && sessionId == sessionId_ && frameId == targetId_;
}

void VNBrowserView::handleSessionEvent(VNDevToolsPipe::Message& message) {
    if (closedReported_) return;
    const Json* params = json::object(message.body, "params");
    if (!params) return;
    const std::string& method = message.method;
    const std::string& session = message.sessionId;
    auto runtime = runtime_.lock();
    if (!runtime) return;

    if (method == "Fetch.requestPaused") {
        requestPaused(*params, session);
    } else if (method == "Page.javascriptDialogOpening") {
        // Nothing here can show a dialog, and an open one stops the page. The
        // question before a page is left is answered "leave": no one saw it,
        // and the page may not keep the tab from leaving it.
        const bool leave = json::string(*params, "type") == "beforeunload";
        runtime->call("Page.handleJavaScriptDialog", Json{{"accept", leave}}, session);
    } else if (method == "Target.attachedToTarget") {
        handleChildAttached(*params, session);
    } else if (method == "Target.detachedFromTarget") {
        const std::string child = json::string(*params, "sessionId").value_or("");
        childSessions_.erase(child);
        runtime->unregisterSession(child);
    } else if (method == "Page.windowOpen") {
        openPopupURL(json::string(*params, "url").value_or(""));
    } else if (method == "Page.frameNavigated") {
        const Json* frame = json::object(*params, "frame");
        if (!frame) return;
        const std::string frameId = json::string(*frame, "id").value_or("");
        if (isMainFrame(frameId, session)) {
            mainFrameNavigated(*frame);
        } else {
            frameURLs_[frameId] = frameAddress(*frame);
        }
    } else if (method == "Page.frameDetached") {
        frameURLs_.erase(json::string(*params, "frameId").value_or(""));
    } else if (method == "Page.navigatedWithinDocument") {
        const std::string frameId = json::string(*params, "frameId").value_or("");
        const std::string url = json::string(*params, "url").value_or("");
        if (isMainFrame(frameId, session)) {
            mainFrameNavigatedWithinDocument(url);
        } else {
            frameURLs_[frameId] = url;
        }
    } else if (method == "Page.frameRequestedNavigation") {
        if (isMainFrame(json::string(*params, "frameId").value_or(""), session) &&
            json::string(*params, "disposition").value_or("currentTab") == "currentTab") {
            mainFrameRequestedNavigation(json::string(*params, "url").value_or(""));
        }
    } else if (method == "Page.frameStartedNavigating") {
        if (isMainFrame(json::string(*params, "frameId").value_or(""), session)) {
            mainFrameStartedNavigating(json::string(*params, "navigationType").value_or(""),
                                       json::string(*params, "loaderId").value_or(""));
        }
    } else if (method == "Page.frameStartedLoading" || method == "Page.frameStoppedLoading") {
        if (!isMainFrame(json::string(*params, "frameId").value_or(""), session)) return;
        const bool loading = method == "Page.frameStartedLoading";
        mainFrameLoading_ = loading;
        if (askedNavigation_) askedNavigation_->stopped = !loading;
        // The frame settled: what became of the load asked for is known,
        // unless its answer or its beginning is still to come.
        if (!loading) followAskedNavigation(askedNavigationSettled());
        const bool awaited = askedNavigation_ && !askedNavigation_->loader.empty();
        if (stateLoading() != loading &&
            (loading || (navigationsInFlight_ == 0 && !pendingNavigation_ && !awaited))) {
            publish({.loading = loading});
        }
        stopHeld_ = !loading && latestAnswered_ && stateLoading();
        refreshHistory();
        if (!loading) collectFavicons();
    } else if (method == "Runtime.bindingCalled") {
        if (session != sessionId_) return;
        if (json::string(*params, "name") == kNavigationBinding) {
            navigationRefusedInPage(*params);
        } else {
            titleReported(*params);
        }
    } else if (method == "Page.screencastFrame") {
        if (session == sessionId_) screencastFrame(*params);
    } else if (method == "Network.requestWillBeSent") {
        if (session != sessionId_ || json::string(*params, "type") != "Document" ||
            json::string(*params, "frameId") != targetId_) {
            return;
        }
        const Json* request = json::object(*params, "request");
        auto requestId = json::string(*params, "requestId");
        if (!request || !requestId) return;
        // One main document loads at a time: what an earlier one left
        // unfinished can no longer be reported.
        if (!mainDocumentRequests_.count(*requestId)) {
            mainDocumentRequests_.clear();
            ignoredFailures_.clear();
            mainDocumentRequests_[*requestId].serial = navigationSerial_;
        }
        mainDocumentRequests_[*requestId].url = json::string(*request, "url").value_or("");
        if (askedNavigation_) askedNavigation_->begun.push_back(json::string(*params, "loaderId").value_or(""));
    } else if (method == "Network.loadingFinished") {
        if (auto requestId = json::string(*params, "requestId")) mainDocumentRequests_.erase(*requestId);
    } else if (method == "Network.loadingFailed") {
        const std::string requestId = json::string(*params, "requestId").value_or("");
        auto found = mainDocumentRequests_.find(requestId);
        if (found == mainDocumentRequests_.end()) return;
        const MainDocumentRequest failed = found->second;
        mainDocumentRequests_.erase(found);
        // A request the policy refused was reported already.
        if (ignoredFailures_.erase(requestId) > 0) return;
        // A reload of Chromium's own over the load asked for: its page, if
        // it comes, brings that load back.
        if (askedNavigation_ && !askedNavigation_->strayReload.empty() && askedNavigation_->strayReload == requestId) {
            return;
        }
        if (refusedNavigation_ && *refusedNavigation_ == failed.url) return;
        const std::string errorText = json::string(*params, "errorText").value_or("");
        // A load, reload or history move asked after this document began
        // replaced it: as with the answer to its load, only its drop counts.
        if (failed.serial != navigationSerial_ && netErrorCode(errorText) != -3) return;
        reportLoadError(errorText, failed.url);
    }
}

void VNBrowserView::handleChildAttached(const Json& params, const std::string& parentSession) {
    auto runtime = runtime_.lock();
    const std::string child = json::string(params, "sessionId").value_or("");
    const Json* info = json::object(params, "targetInfo");
    if (!runtime || child.empty() || !info || (parentSession != sessionId_ && !childSessions_.count(parentSession))) {
        return;
    }
    const bool waiting = json::boolean(params, "waitingForDebugger").value_or(false);
    const std::string type = json::string(*info, "type").value_or("");
    runtime->noteTargetAttached(json::string(*info, "targetId").value_or(""));
    const bool frame = type == "iframe";
    childSessions_.insert(child);
    runtime->registerSession(child, shared_from_this());
    // A frame of another site and every worker run in targets of their own,
    // however deep they are nested: each runs only once the policy sees its
    // requests and holds the frames and workers it starts in turn.
    if (frame) {
        runtime->call("Page.enable", Json::object(), child);
        guardNavigations(*runtime, child);
    }
    runtime->adoptTarget(child, *info, waiting, fetchPatterns(frame), false, weak_from_this());
}

void VNBrowserView::guardNavigations(VNBrowserRuntime& runtime, const std::string& sessionId) {
    if (sessionId == sessionId_) {
        runtime.call("Runtime.addBinding", Json{{"name", kNavigationBinding}, {"executionContextName", kHelperWorld}},
                     sessionId);
    }
    runtime.call("Page.addScriptToEvaluateOnNewDocument", Json{{"source", kNavigationGuard}, {"worldName", kHelperWorld}},
                 sessionId);
}

void VNBrowserView::navigationRefusedInPage(const Json& bindingCall) {
    const std::string url = json::string(bindingCall, "payload").value_or("");
    if (closing_ || url.empty() || allowsNavigation(url, true, currentURL(), local_)) return;
    refuseMainFrame();
}

void VNBrowserView::requestPaused(const Json& params, const std::string& sessionId) {
    auto runtime = runtime_.lock();
    if (!runtime) return;
    const std::string requestId = json::string(params, "requestId").value_or("");
    const Json* request = json::object(params, "request");
    const std::string url = request ? json::string(*request, "url").value_or("") : "";
    const std::string frameId = json::string(params, "frameId").value_or("");
    const bool document = json::string(params, "resourceType") == "Document";
    const bool main = document && isMainFrame(frameId, sessionId);
    const bool responseStage = json::member(params, "responseStatusCode") || json::member(params, "responseErrorReason");
    const std::string frameURL = main ? currentURL() : frameURLs_[frameId];

    bool allowed = true;
    std::string refused = url;
    if (!responseStage) {
        allowed = document ? allowsNavigation(url, main, frameURL, local_) : allowsResource(url, local_);
    } else if (document) {
        const auto status = json::integer(params, "responseStatusCode").value_or(0);
        if (status >= 300 && status < 400) {
            // A redirect to an address without a request (a custom scheme)
            // would never pause again: its target is judged here.
            if (auto location = header(params, "location"); location && absoluteScheme(*location)) {
                allowed = allowsNavigation(*location, main, frameURL, local_);
                refused = *location;
            }
        }
    }
    if (allowed) {
        runtime->call("Fetch.continueRequest", Json{{"requestId", requestId}}, sessionId);
        return;
    }
    runtime->call("Fetch.failRequest", Json{{"requestId", requestId}, {"errorReason", "Aborted"}}, sessionId);
    if (!main) return;
    const std::string networkId = json::string(params, "networkId").value_or("");
    if (!networkId.empty()) ignoredFailures_.insert(networkId);
    // The document of a load that a load, reload or history move asked since
    // replaced: failed, it ends there, and as with the failure of its request
    // the tab is the newer one's.
    if (const auto found = mainDocumentRequests_.find(networkId);
        found != mainDocumentRequests_.end() && found->second.serial != navigationSerial_) {
        return;
    }
    refusedNavigation_ = refused;
    refuseMainFrame();
}

void VNBrowserView::refuseMainFrame() {
    publish({.loading = false, .error = Json{{"code", kRefusedCode}, {"message", kRefusedMessage}}});
}

void VNBrowserView::mainFrameRequestedNavigation(const std::string& url) {
    if (allowsNavigation(url, true, currentURL(), local_)) return;
    // No request will show this navigation to the policy (about: and custom
    // schemes): it is refused here, and undone should it commit.
    refusedNavigation_ = url;
    refuseMainFrame();
}

void VNBrowserView::documentChanged() {
    agentDocumentChanged();
    helperWorld_ = 0;
    ++documentSerial_;
}

void VNBrowserView::mainFrameNavigated(const Json& frame) {
    const std::string url = frameAddress(frame);
    const std::string unreachable = json::string(frame, "unreachableUrl").value_or("");
    const std::string reported = unreachable.empty() ? url : unreachable;
    const bool wasRefused = refusedNavigation_ && (*refusedNavigation_ == reported || *refusedNavigation_ == url);
    refusedNavigation_.reset();
    documentChanged();
    // The old document's frames went with it.
    frameURLs_.clear();
    if (wasRefused || (unreachable.empty() && !allowsNavigation(url, true, currentURL(), local_) &&
                       url != currentURL())) {
        // A refused navigation that committed anyway: back to where the page
        // was. Nothing of the refused document shows meanwhile.
        if (!refusedDocument_) titleBeforeRefusal_ = json::string(state_, "title").value_or("");
        refusedDocument_ = true;
        refuseMainFrame();
        goToHistoryOffset(-1);
        return;
    }
    if (refusedDocument_) {
        refusedDocument_ = false;
        // Back where the page was: a page restored from the back-forward
        // cache tells its title no more.
        if (reported == committedURL_ && json::string(state_, "title") != titleBeforeRefusal_) {
            publish({.title = titleBeforeRefusal_});
        }
    }
    committedURL_ = reported;
    if (!unreachable.empty()) {
        // An error page: the address is the one that failed, the error stays.
        publish({.url = unreachable});
    } else {
        // Loading itself follows the frame's started and stopped loading: a
        // page restored from the back-forward cache commits after it stopped.
        publish({.url = url, .error = Json::object()});
    }
    if (!screencasting_) updateScreencast();
    if (askedNavigation_) {
        const std::string loader = json::string(frame, "loaderId").value_or("");
        askedNavigation_->begun.push_back(loader);
        askedNavigation_->commits.push_back(loader);
        followAskedNavigation(false);
    }
}

void VNBrowserView::mainFrameNavigatedWithinDocument(const std::string& url) {
    if (!allowsNavigation(url, true, currentURL(), local_)) {
        refusedNavigation_.reset();
        refuseMainFrame();
        goToHistoryOffset(-1);
        return;
    }
    committedURL_ = url;
    publish({.url = url});
}

void VNBrowserView::reportLoadError(const std::string& errorText, const std::string& failedURL) {
    const int code = netErrorCode(errorText);
    if (closing_) return;
    if (code == -3) {
        // An aborted load (stopped, replaced, a download, an empty answer) is
        // no error, and the page stays where it was: the address asked for
        // goes, unless another load is already under way.
        if (navigationsInFlight_ == 0 && !pendingNavigation_ && currentURL() != committedURL_) {
            publish({.url = committedURL_});
        }
        return;
    }
    Publish change{.loading = false, .error = Json{{"code", code}, {"message", errorText}}};
    if (!failedURL.empty()) change.url = failedURL;
    publish(change);
}

void VNBrowserView::openPopupURL(const std::string& address) {
    if (closing_ || !httpURL(address)) return;
    if (openURLHandler_) {
        auto handler = openURLHandler_;
        handler(address);
        return;
    }
    loadInMainFrame(address);
}

}  // namespace velmora::chromium
