// The message pump, the routing of Chromium's messages to views, and the
// browser contexts of profile paths.
#include <algorithm>

#include "base/Dispatch.h"
#include "base/SystemLog.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "chromium/VNBrowserRuntime.h"
#include "chromium/VNBrowserView.h"
#include "chromium/VNPagePolicy.h"
#include "chromium/VNSetUpSteps.h"

namespace velmora::chromium {
namespace {

// Every request of a worker outside any page, before it is sent.
Json workerFetchPatterns() { return Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}}); }

}  // namespace

void VNBrowserRuntime::schedulePump(long long delayMs) { postPumpRequest(weak_from_this(), delayMs); }

void VNBrowserRuntime::postPumpRequest(std::weak_ptr<VNBrowserRuntime> weak, long long delayMs) {
    dispatch::main().async([weak = std::move(weak), delayMs] {
        auto self = weak.lock();
        if (!self || !self->takePumpRequest(delayMs)) return;
        // Already on the main queue: a shot due now is this one, not another
        // post behind it.
        if (*self->pumpDeadline_ <= dispatch::monotonicNow()) return self->pumpShot(std::nullopt);
        self->armPump();
    });
}

void VNBrowserRuntime::acceptPumpDelay(long long delayMs) {
    if (takePumpRequest(delayMs)) armPump();
}

bool VNBrowserRuntime::takePumpRequest(long long delayMs) {
    // The pump runs while a browser is there, starting or started.
    if (!browser_) return false;
    static int traces = 0;
    traceCounted(traces, "accept pump delay");
    const long long clamped = std::clamp<long long>(delayMs, 0, kMaxPumpDelayMs);
    const double fireAt = dispatch::monotonicNow() + static_cast<double>(clamped) / 1000.0;
    if (pumpDeadline_ && fireAt >= *pumpDeadline_) return false;
    pumpDeadline_ = fireAt;
    return true;
}

// One timer stays armed while its moment is no later than the deadline: a
// shot that finds the deadline moved on arms it again for the rest. So the
// follow-up asked after every unit costs no new timer while replies come
// more often than the follow-up's delay.
void VNBrowserRuntime::armPump() {
    const double now = dispatch::monotonicNow();
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    if (*pumpDeadline_ <= now) {
        if (shotPosted_) return;
        shotPosted_ = true;
        dispatch::main().async([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->shotPosted_ = false;
            self->pumpShot(std::nullopt);
        });
        return;
    }
    if (armedAt_ && *armedAt_ <= *pumpDeadline_) return;
    armedAt_ = *pumpDeadline_;
    const std::uint64_t token = ++pumpToken_;
    dispatch::main().asyncAfter(*pumpDeadline_ - now, [weak, token] {
        if (auto self = weak.lock()) self->pumpTimerFired(token);
    });
}

void VNBrowserRuntime::disarmPump() {
    pumpDeadline_.reset();
    armedAt_.reset();
    ++pumpToken_;
}

std::optional<double> VNBrowserRuntime::pumpDeadline() const { return pumpDeadline_; }

void VNBrowserRuntime::pumpTimerFired(std::uint64_t token) {
    if (token != pumpToken_ || !armedAt_) return;
    const double armed = *armedAt_;
    armedAt_.reset();
    pumpShot(armed);
}

void VNBrowserRuntime::pumpShot(std::optional<double> armedFor) {
    if (!browser_ || !pumpDeadline_) return;
    // A timer armed for this deadline (or a later one) has come; any other
    // shot goes by the clock.
    const bool due = (armedFor && *armedFor >= *pumpDeadline_) || dispatch::monotonicNow() >= *pumpDeadline_;
    if (!due) return armPump();
    static int traces = 0;
    traceCounted(traces, "pump timer fired");
    pumpDeadline_.reset();
    if (pumping_) {
        schedulePump(0);
        return;
    }
    pumping_ = true;
    doWork();
    pumping_ = false;
    acceptPumpDelay(kMaxPumpDelayMs);
}

void VNBrowserRuntime::doWork() {
    ++pumpUnits_;
    if (!browser_ || !browser_->pipe) return;
    const std::uint64_t generation = browser_->generation;
    auto messages = browser_->pipe->take();
    for (auto& message : messages) {
        // A handler may have ended the browser (a lost pipe, a shutdown).
        if (!browser_ || browser_->generation != generation) return;
        if (message.id) {
            browser_->client->complete(message);
            continue;
        }
        if (message.status != VNDevToolsPipe::Message::Status::Parsed) continue;
        // A target's end ends what waits for its answers, first.
        noteTargetEnded(message);
        if (!browser_ || browser_->generation != generation) return;
        if (!message.sessionId.empty()) {
            if (auto found = sessions_.find(message.sessionId); found != sessions_.end()) {
                if (auto view = found->second.lock()) view->handleSessionEvent(message);
            } else if (workerSessions_.count(message.sessionId)) {
                handleWorkerEvent(message);
            }
        } else {
            handleBrowserEvent(message);
        }
    }
}

void VNBrowserRuntime::handleBrowserEvent(VNDevToolsPipe::Message& message) {
    const Json* params = json::object(message.body, "params");
    if (!params) return;
    auto viewOf = [this](const Json& holder) -> std::shared_ptr<VNBrowserView> {
        auto targetId = json::string(holder, "targetId");
        if (!targetId) return nullptr;
        auto found = targets_.find(*targetId);
        return found == targets_.end() ? nullptr : found->second.lock();
    };
    const std::string& method = message.method;
    if (method == "Fetch.requestPaused") {
        // The browser's own hold on documents: a popup's are refused, every
        // other goes on to the policy of its page's session.
        const std::string requestId = json::string(*params, "requestId").value_or("");
        if (popups_.count(json::string(*params, "frameId").value_or(""))) {
            call("Fetch.failRequest", Json{{"requestId", requestId}, {"errorReason", "Aborted"}}, {});
        } else {
            call("Fetch.continueRequest", Json{{"requestId", requestId}}, {});
        }
    } else if (method == "Fetch.authRequired") {
        answerSignIn(*params);
    } else if (method == "Target.targetCreated") {
        const Json* info = json::object(*params, "targetInfo");
        if (info && json::string(*info, "type") == "worker") workerCreated(json::string(*info, "targetId").value_or(""));
    } else if (method == "Target.attachedToTarget") {
        handleAttached(*params);
    } else if (method == "Target.targetInfoChanged") {
        if (const Json* info = json::object(*params, "targetInfo")) {
            if (auto view = viewOf(*info)) view->targetInfoChanged(*info);
        }
    } else if (method == "Target.targetCrashed") {
        if (auto view = viewOf(*params)) {
            view->targetCrashed(static_cast<int>(json::integer(*params, "errorCode").value_or(0)),
                                json::string(*params, "status").value_or(""));
        }
    } else if (method == "Target.detachedFromTarget") {
        const std::string sessionId = json::string(*params, "sessionId").value_or("");
        workerSessions_.erase(sessionId);
        sessions_.erase(sessionId);
        if (auto view = viewOf(*params)) view->targetGone();
    } else if (method == "Target.targetDestroyed") {
        const std::string targetId = json::string(*params, "targetId").value_or("");
        popups_.erase(targetId);
        unattachedWorkers_.erase(targetId);
        rescuedWorkers_.erase(targetId);
        if (auto view = viewOf(*params)) view->targetGone();
    }
}

void VNBrowserRuntime::answerSignIn(const Json& params) {
    // "Default" is what Chromium does with no one listening: headless, it
    // has no one to ask and the document fails with
    // ERR_INVALID_AUTH_CREDENTIALS. ("CancelAuth" would show the body of
    // the challenge instead: a proxy's own page, a site's refusal.)
    call("Fetch.continueWithAuth",
         Json{{"requestId", json::string(params, "requestId").value_or("")},
              {"authChallengeResponse", Json{{"response", "Default"}}}},
         {});
    const Json* challenge = json::object(params, "authChallenge");
    if (!challenge || json::string(*challenge, "source") != "Proxy") return;
    // The proxy's address as Chromium gives it ("http://host:port"), named
    // by its host and port only.
    const auto origin = Url::parse(json::string(*challenge, "origin").value_or(""));
    if (!origin || origin->host.empty()) return;
    const bool secure = unicode::toLowerAscii(origin->scheme) == "https";
    const std::string proxy =
        unicode::toLowerAscii(origin->host) + ":" + std::to_string(origin->port.value_or(secure ? 443 : 80));
    if (signInProxies_.size() >= kNamedProxiesMax || !signInProxies_.insert(proxy).second) return;
    systemLog(LogLevel::Warning, "The agent browser's proxy " + proxy +
                                     " asks for a user name and password, which the agent browser cannot give: "
                                     "its pages through that proxy fail.");
    if (notice_.is_null()) notice_ = Json{{"code", "BROWSER_PROXY_SIGN_IN_UNSUPPORTED"}, {"proxy", proxy}};
}

void VNBrowserRuntime::workerCreated(const std::string& targetId) {
    if (targetId.empty() || !browser_) return;
    unattachedWorkers_.insert(targetId);
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    const std::uint64_t generation = browser_->generation;
    dispatch::main().asyncAfter(kHeldWorkerSeconds, [weak, targetId, generation] {
        auto self = weak.lock();
        if (!self || !self->browser_ || self->browser_->generation != generation ||
            !self->unattachedWorkers_.erase(targetId)) {
            return;
        }
        static int traces = 0;
        self->traceCounted(traces, "a held worker no session was told of is attached");
        self->rescuedWorkers_.insert(targetId);
        self->call("Target.attachToTarget", Json{{"targetId", targetId}, {"flatten", true}}, {});
    });
}

void VNBrowserRuntime::noteTargetAttached(const std::string& targetId) { unattachedWorkers_.erase(targetId); }

void VNBrowserRuntime::handleAttached(const Json& params) {
    const std::string sessionId = json::string(params, "sessionId").value_or("");
    const bool waiting = json::boolean(params, "waitingForDebugger").value_or(false);
    const Json* info = json::object(params, "targetInfo");
    if (sessionId.empty() || !info) return;
    const std::string type = json::string(*info, "type").value_or("");
    const std::string targetId = json::string(*info, "targetId").value_or("");
    noteTargetAttached(targetId);
    if (rescuedWorkers_.erase(targetId)) {
        // Attached by `workerCreated`: it says it waits for nothing, but it
        // is held.
        workerSessions_.insert(sessionId);
        adoptTarget(sessionId, *info, true, workerFetchPatterns(), true);
        return;
    }
    // The start's own attachment (readBrands) ends by itself.
    if (!brandsTarget_.empty() && targetId == brandsTarget_) return;
    const std::string contextId = json::string(*info, "browserContextId").value_or("");
    const bool ours = std::any_of(contexts_.begin(), contexts_.end(), [&](const auto& context) {
        return !context->id.empty() && context->id == contextId;
    });
    if (type == "page") {
        if (!json::string(*info, "openerId").value_or("").empty()) {
            // A popup: closed while it waits, before it sends any request. Its
            // address reaches the view through the opener's Page.windowOpen.
            // The opener may be held until its popup runs: the popup is told
            // to run once it is closed, which frees the opener.
            popups_.insert(targetId);
            call("Target.closeTarget", Json{{"targetId", targetId}}, {});
            if (waiting) call("Runtime.runIfWaitingForDebugger", Json::object(), sessionId);
            return;
        }
        if (auto found = targets_.find(targetId); found != targets_.end()) {
            if (auto view = found->second.lock()) {
                view->attached(sessionId, waiting);
                return;
            }
        }
        if (ours && targetsRequested_ > 0) {
            parkedTargets_[targetId] = {sessionId, waiting};
            return;
        }
    } else if (ours && (type == "service_worker" || type == "shared_worker")) {
        // Workers of a context that run outside any page.
        workerSessions_.insert(sessionId);
        adoptTarget(sessionId, *info, waiting, workerFetchPatterns(), true);
        return;
    }
    if (waiting) call("Runtime.runIfWaitingForDebugger", Json::object(), sessionId);
    call("Target.detachFromTarget", Json{{"sessionId", sessionId}}, {});
}

// A worker outside any page meets the rule of a page's sub-resources
// (without local files), and so do the workers it starts.
void VNBrowserRuntime::handleWorkerEvent(VNDevToolsPipe::Message& message) {
    const Json* params = json::object(message.body, "params");
    if (!params) return;
    if (message.method == "Fetch.requestPaused") {
        const Json* request = json::object(*params, "request");
        const std::string requestId = json::string(*params, "requestId").value_or("");
        const std::string url = request ? json::string(*request, "url").value_or("") : "";
        if (allowsResource(url, VNLocalAccess{})) {
            call("Fetch.continueRequest", Json{{"requestId", requestId}}, message.sessionId);
        } else {
            call("Fetch.failRequest", Json{{"requestId", requestId}, {"errorReason", "Aborted"}}, message.sessionId);
        }
    } else if (message.method == "Target.attachedToTarget") {
        const std::string child = json::string(*params, "sessionId").value_or("");
        const Json* info = json::object(*params, "targetInfo");
        if (child.empty() || !info) return;
        noteTargetAttached(json::string(*info, "targetId").value_or(""));
        workerSessions_.insert(child);
        adoptTarget(child, *info, json::boolean(*params, "waitingForDebugger").value_or(false), workerFetchPatterns(),
                    true);
    } else if (message.method == "Target.detachedFromTarget") {
        workerSessions_.erase(json::string(*params, "sessionId").value_or(""));
    }
}

void VNBrowserRuntime::attachChildren(const std::string& sessionId, VNDevToolsClient::Completion completion) {
    call("Target.setAutoAttach", Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
         sessionId, std::move(completion), kSetUpStep);
}

void VNBrowserRuntime::adoptTarget(const std::string& sessionId, const Json& targetInfo, bool waiting,
                                   Json fetchPatterns, bool outsidePages, std::weak_ptr<VNBrowserView> owner) {
    auto hold = std::make_shared<Hold>();
    hold->sessionId = sessionId;
    hold->targetId = json::string(targetInfo, "targetId").value_or("");
    hold->type = json::string(targetInfo, "type").value_or("");
    hold->contextId = json::string(targetInfo, "browserContextId").value_or("");
    hold->owner = std::move(owner);
    hold->waiting = waiting;
    const std::string& type = hold->type;
    if (type == "worker" && !outsidePages) {
        // A dedicated worker a document started is held for nothing: the
        // extension refuses its sockets, its requests pause in its document's
        // session and its user agent is its page's. The workers it starts are
        // attached as it is: the auto-attachment goes ahead of the run on its
        // session, so it is in force by then. It runs at once.
        attachChildren(sessionId);
        if (waiting) call("Runtime.runIfWaitingForDebugger", Json::object(), sessionId);
        return;
    }
    // A dedicated worker has no interception of its own: its requests pause
    // in the session of the target it belongs to, however deep it is nested.
    const bool intercepts = type != "worker";
    // A service worker starts no other worker; kinds this code does not
    // know (worklets) are not asked to.
    const bool starts = type == "iframe" || type == "worker" || type == "shared_worker";
    // A kind this code does not know may have no interception of its own
    // either; that alone does not keep it from running.
    const bool mustIntercept = starts || type == "service_worker";
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    auto setUp = VNSetUpSteps::make([weak, hold](const std::string& failure, bool gone) {
        if (auto self = weak.lock()) self->settleHold(hold, failure, gone);
    });
    holds_[sessionId] = hold;
    // Ahead of the run on the same session, so in force by then; not waited
    // for, since a target that keeps the engine's own values still works.
    overrideUserAgent(sessionId, type);
    if (intercepts) {
        call(
            "Fetch.enable", Json{{"patterns", std::move(fetchPatterns)}}, sessionId,
            [step = VNSetUpSteps::step(setUp, "the interception of its requests (Fetch.enable)"),
             mustIntercept](VNDevToolsClient::Reply reply) {
                if (!mustIntercept && reply.status == VNDevToolsClient::Reply::Status::Error) {
                    reply.status = VNDevToolsClient::Reply::Status::Ok;
                }
                step(std::move(reply));
            },
            kSetUpStep);
    }
    if (starts) {
        attachChildren(sessionId,
                       VNSetUpSteps::step(setUp, "the hold on the frames and workers it starts (Target.setAutoAttach)"));
    }
    if (outsidePages) {
        call(
            "Runtime.evaluate", Json{{"expression", kWorkerSocketRemoval}, {"returnByValue", true}}, sessionId,
            [step = VNSetUpSteps::step(setUp, "the removal of its WebSocket classes (Runtime.evaluate)")](
                VNDevToolsClient::Reply reply) {
                const Json* result = json::object(reply.result, "result");
                if (reply.ok() && (!result || json::string(*result, "value") != kWorkerSocketsRemoved)) {
                    reply.status = VNDevToolsClient::Reply::Status::Error;
                    reply.errorMessage = "the classes remained";
                }
                step(std::move(reply));
            },
            kSetUpStep);
    }
    VNSetUpSteps::seal(setUp);
}

void VNBrowserRuntime::settleHold(const std::shared_ptr<Hold>& hold, const std::string& failure, bool gone) {
    if (auto found = holds_.find(hold->sessionId); found != holds_.end() && found->second == hold) holds_.erase(found);
    if (failure.empty()) {
        if (hold->waiting) call("Runtime.runIfWaitingForDebugger", Json::object(), hold->sessionId);
        return;
    }
    // Gone with its target or the browser: nothing is left to end.
    hold->gone = hold->gone || gone;
    if (hold->gone) return;
    const std::string kind = hold->type == "iframe" ? "frame" : hold->type.empty() ? "target" : hold->type;
    const std::string message = "The agent browser ended a " + kind + " before it ran, because " + failure;
    systemLog(LogLevel::Warning, message);
    endUnprotected(hold, message);
}

void VNBrowserRuntime::endUnprotected(const std::shared_ptr<Hold>& hold, const std::string& message) {
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    auto endPages = [weak, hold, message] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<std::shared_ptr<VNBrowserView>> pages;
        if (auto owner = hold->owner.lock()) {
            pages.push_back(owner);
        } else if (!hold->contextId.empty()) {
            for (const auto& view : self->views_) {
                if (view->context() && view->context()->id == hold->contextId) pages.push_back(view);
            }
        }
        systemLog(LogLevel::Warning, "Chromium cannot close it alone: " + std::to_string(pages.size()) +
                                         " page(s) it belongs to end instead");
        for (const auto& page : pages) page->endUnprotected(message);
    };
    // Chromium closes no single frame (closing a frame's target closes its
    // tab) and no dedicated worker: their pages end.
    if (hold->targetId.empty() || hold->type == "iframe" || hold->type == "worker") return endPages();
    ending_[hold->sessionId] = hold;
    call(
        "Target.closeTarget", Json{{"targetId", hold->targetId}}, {},
        [weak, hold, endPages](VNDevToolsClient::Reply reply) {
            auto self = weak.lock();
            if (!self) return;
            if (auto found = self->ending_.find(hold->sessionId);
                found != self->ending_.end() && found->second == hold) {
                self->ending_.erase(found);
            }
            // Closed: Chromium terminates it before it runs. A target gone
            // meanwhile needs nothing more.
            if (hold->gone || reply.status == VNDevToolsClient::Reply::Status::Closed ||
                (reply.ok() && json::boolean(reply.result, "success").value_or(true))) {
                return;
            }
            endPages();
        },
        kSetUpStep);
}

void VNBrowserRuntime::noteTargetEnded(const VNDevToolsPipe::Message& message) {
    if (!browser_ || !browser_->client) return;
    const Json* params = json::object(message.body, "params");
    if (!params) return;
    if (message.method == "Target.detachedFromTarget") {
        const std::string session = json::string(*params, "sessionId").value_or("");
        if (auto found = ending_.find(session); found != ending_.end()) found->second->gone = true;
        browser_->client->failSession(session);
    } else if (message.method == "Target.targetDestroyed" && message.sessionId.empty()) {
        const std::string targetId = json::string(*params, "targetId").value_or("");
        std::vector<std::string> sessions;
        for (const auto& [session, hold] : holds_) {
            if (hold->targetId == targetId) sessions.push_back(session);
        }
        for (const auto& [session, hold] : ending_) {
            if (hold->targetId == targetId) hold->gone = true;
        }
        if (auto found = targets_.find(targetId); found != targets_.end()) {
            if (auto view = found->second.lock(); view && !view->pageSession().empty()) {
                sessions.push_back(view->pageSession());
            }
        }
        for (const auto& session : sessions) {
            if (browser_ && browser_->client) browser_->client->failSession(session);
        }
    }
}

void VNBrowserRuntime::overrideUserAgent(const std::string& sessionId, const std::string& type) {
    if (userAgent_.empty() || type == "worker") return;
    // Documents take it through emulation, workers outside any page through
    // their network (which also sets what their navigator says). Not waited
    // for: a held service worker answers its network's override only once
    // it runs, and the session takes its commands in order, so the override
    // is in force before the run that follows it.
    const bool document = type == "page" || type == "iframe";
    call(document ? "Emulation.setUserAgentOverride" : "Network.setUserAgentOverride",
         Json{{"userAgent", userAgent_}, {"userAgentMetadata", userAgentMetadata_}}, sessionId);
}

void VNBrowserRuntime::expectTarget(const std::string& targetId, const std::shared_ptr<VNBrowserView>& view) {
    targets_[targetId] = view;
    if (auto parked = parkedTargets_.find(targetId); parked != parkedTargets_.end()) {
        auto [sessionId, waiting] = parked->second;
        parkedTargets_.erase(parked);
        view->attached(sessionId, waiting);
    }
}

void VNBrowserRuntime::noteTargetRequested(int delta) {
    targetsRequested_ = std::max(0, targetsRequested_ + delta);
    if (targetsRequested_ > 0) return;
    auto parked = std::move(parkedTargets_);
    parkedTargets_.clear();
    for (auto& [targetId, session] : parked) {
        if (session.second) call("Runtime.runIfWaitingForDebugger", Json::object(), session.first);
        call("Target.detachFromTarget", Json{{"sessionId", session.first}}, {});
    }
}

void VNBrowserRuntime::registerSession(const std::string& sessionId, const std::shared_ptr<VNBrowserView>& view) {
    sessions_[sessionId] = view;
}

void VNBrowserRuntime::unregisterSession(const std::string& sessionId) { sessions_.erase(sessionId); }

std::shared_ptr<VNBrowserContext> VNBrowserRuntime::contextForProfile(const std::string& profilePath,
                                                                      const VNBrowserView* excluded) {
    for (const auto& view : views_) {
        if (view.get() == excluded || view->isClosing() || view->profilePath() != profilePath) continue;
        const auto& context = view->context();
        if (context && (context->state == VNBrowserContext::State::Creating ||
                        context->state == VNBrowserContext::State::Ready)) {
            return context;
        }
    }
    auto context = std::make_shared<VNBrowserContext>();
    context->profilePath = profilePath;
    contexts_.push_back(context);
    // While Chromium starts, the context is asked for once it is up.
    if (started_) requestContext(context);
    return context;
}

void VNBrowserRuntime::requestContext(const std::shared_ptr<VNBrowserContext>& context) {
    std::weak_ptr<VNBrowserRuntime> weak = weak_from_this();
    auto settle = [context](bool ready) {
        if (context->state == VNBrowserContext::State::Creating) {
            context->state = ready ? VNBrowserContext::State::Ready : VNBrowserContext::State::Failed;
        }
        auto waiting = std::move(context->waiting);
        context->waiting.clear();
        for (auto& done : waiting) done(context->state == VNBrowserContext::State::Ready);
    };
    call("Target.createBrowserContext", Json::object(), {}, [weak, context, settle](VNDevToolsClient::Reply reply) {
        auto self = weak.lock();
        if (!self || !reply.ok()) return settle(false);
        context->id = json::string(reply.result, "browserContextId").value_or("");
        if (context->id.empty()) return settle(false);
        if (context->state == VNBrowserContext::State::Disposed) {
            self->call("Target.disposeBrowserContext", Json{{"browserContextId", context->id}}, {});
            return settle(false);
        }
        // Downloads must be refused, or the context is not used.
        std::weak_ptr<VNBrowserRuntime> weakSelf = self;
        self->call("Browser.setDownloadBehavior", Json{{"behavior", "deny"}, {"browserContextId", context->id}}, {},
                   [weakSelf, context, settle](VNDevToolsClient::Reply applied) {
                       if (context->state == VNBrowserContext::State::Disposed) {
                           if (auto runtime = weakSelf.lock()) {
                               runtime->call("Target.disposeBrowserContext",
                                             Json{{"browserContextId", context->id}}, {});
                           }
                       }
                       settle(applied.ok());
                   });
    });
}

void VNBrowserRuntime::whenContextReady(const std::shared_ptr<VNBrowserContext>& context,
                                        std::function<void(bool ready)> done) {
    switch (context->state) {
        case VNBrowserContext::State::Creating:
            context->waiting.push_back(std::move(done));
            return;
        case VNBrowserContext::State::Ready:
            done(true);
            return;
        default:
            done(false);
            return;
    }
}

void VNBrowserRuntime::disposeContextIfUnused(const std::shared_ptr<VNBrowserContext>& context) {
    if (!context) return;
    for (const auto& view : views_) {
        if (view->context() == context) return;
    }
    contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), context), contexts_.end());
    if (context->state == VNBrowserContext::State::Ready && !context->id.empty()) {
        call("Target.disposeBrowserContext", Json{{"browserContextId", context->id}}, {});
    }
    context->state = VNBrowserContext::State::Disposed;
}

}  // namespace velmora::chromium
