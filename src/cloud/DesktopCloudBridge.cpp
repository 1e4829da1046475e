// The bridge's lifecycle: creation, attachment to the web view, start, stop,
// restarts, the capability summary and the checks every loop and work item
// makes before it acts.
#include "cloud/DesktopCloudBridge.h"

#include "platform/WebView.h"

namespace velmora {

// The device id is obtained first, because a bridge without one must not exist: a failure here
// gives a null pointer and nothing is constructed. `environment.identity` and the origin are read
// before both arguments are moved away. `ConstructionKey` is private, so although the constructor
// is public for `make_shared`, outside code cannot name the key.
std::shared_ptr<DesktopCloudBridge> DesktopCloudBridge::create(Arguments arguments, Environment environment) {
    const std::string origin = arguments.origin.canonical();
    auto id = stableDeviceId(environment.identity, origin);
    if (!id) return nullptr;
    return std::make_shared<DesktopCloudBridge>(ConstructionKey{}, std::move(arguments), std::move(environment),
                                                std::move(*id));
}

// Members are initialised in their declared order, so `origin_` must read the member `arguments_`;
// the parameter has been moved from by then.
DesktopCloudBridge::DesktopCloudBridge(ConstructionKey, Arguments arguments, Environment environment,
                                       std::string deviceId)
    : arguments_(std::move(arguments)),
      origin_(arguments_.origin.canonical()),
      environment_(std::move(environment)),
      deviceId_(std::move(deviceId)),
      controlQueue_(dispatch::makeSerial("app.velmora.desktop.cloud-bridge")) {}

DesktopCloudBridge::~DesktopCloudBridge() = default;

void DesktopCloudBridge::attach(std::weak_ptr<platform::WebView> webView) {
    // The old view's observation is dropped first. If the new view is gone or has no cookie store,
    // none replaces it and cookie changes restart nothing.
    cookieObservation_.reset();
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        webView_ = webView;
    }
    auto view = webView.lock();
    platform::CookieStore* store = view ? view->cookieStore() : nullptr;
    if (!store) return;
    // The callback holds the bridge weakly, since the bridge itself keeps the observation: a
    // strong pointer could form a cycle.
    std::weak_ptr<DesktopCloudBridge> weak = weak_from_this();
    cookieObservation_ = store->observeChanges([weak] {
        if (auto self = weak.lock()) self->scheduleCookieRestart();
    });
}

// A sign-in or sign-out changes many cookies at once: one restart per burst.
void DesktopCloudBridge::scheduleCookieRestart() {
    // The delay runs from the first change of a burst, not the last. At 1 s, changes at 0, 0.3 and
    // 0.9 s share the restart at about 1 s; one at 1.5 s arms another.
    if (cookieRestartPending_) return;
    cookieRestartPending_ = true;
    std::weak_ptr<DesktopCloudBridge> weak = weak_from_this();
    dispatch::main().asyncAfter(environment_.timing.cookieRestartDelay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the restart, so that a later cookie change can arm a new one.
        self->cookieRestartPending_ = false;
        self->refreshAuthority();
    });
}

void DesktopCloudBridge::start() {
    std::int64_t epoch = 0;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (running_) return;
        running_ = true;
        // Both start and stop advance the epoch. Start gives 1, stop 2, the next start 3: a loop
        // still holding 1 then sees that it is stale, although `running_` is true again.
        epoch = ++runEpoch_;
    }
    std::weak_ptr<DesktopCloudBridge> weak = weak_from_this();
    controlQueue_->async([weak, epoch] {
        if (auto self = weak.lock()) self->connectionLoop(epoch);
    });
}

// The caller holds `stateLock_`. This only changes fields and copies out what has to be deleted or
// aborted, so that the blocking calls can follow once the lock is released. `deleted` stays empty
// unless both id and token were present.
void DesktopCloudBridge::stopLocked(std::optional<std::pair<std::string, std::string>>& deleted,
                                    std::int64_t& deletedGeneration, std::vector<std::string>& invocations) {
    running_ = false;
    ++runEpoch_;
    if (connectionId_ && connectionToken_) {
        deleted.emplace(*connectionId_, *connectionToken_);
        deletedGeneration = connectionGeneration_;
    }
    connectionId_.reset();
    connectionToken_.reset();
    afterSequence_ = 0;
    // Calls in progress are marked as aborted but stay in the active sets.
    for (const Key& key : activeToolCallIds_) pendingAbortIds_.insert(key);
    for (const auto& [key, invocation] : activeInvocationIds_) invocations.push_back(invocation);
}

void DesktopCloudBridge::stop() {
    std::optional<std::pair<std::string, std::string>> deleted;
    std::int64_t deletedGeneration = 0;
    std::vector<std::string> invocations;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        stopLocked(deleted, deletedGeneration, invocations);
    }
    // The epoch has already moved under the lock, so a woken sleeper finds its condition true and
    // returns early.
    stateChanged_.notify_all();

    // The sidecar aborts and the capability notice block (up to 2 s per call,
    // 3 s for the capabilities): never on the caller's (main) thread, and not
    // on the control queue, which may sit in a request for 42 s.
    std::weak_ptr<DesktopCloudBridge> weak = weak_from_this();
    dispatch::global(dispatch::QoS::Utility).async([weak, invocations] {
        auto self = weak.lock();
        if (!self) return;
        // Aborts come before the notice, so the page may hear of the change only after every abort
        // has answered or timed out.
        self->abortInvocations(invocations);
        self->emitPublicCapabilityChange();
    });
    if (!deleted) return;
    // The id and token travel as copies because the fields are already cleared. The reply is
    // ignored: a failed deletion is not retried here.
    controlQueue_->async([weak, deleted = *deleted, deletedGeneration] {
        auto self = weak.lock();
        if (!self) return;
        (void)self->request("DELETE", "/api/v1/desktop/connections/" + deleted.first,
                            Json{{"connectionGeneration", deletedGeneration}}, deleted.second, std::nullopt,
                            std::nullopt);
    });
}

// Restarts a running bridge under the current authority and cookies. A
// stopped bridge stays stopped: its owner starts it when the sidecar is ready,
// and a mode or cookie change during shutdown must not bring it back.
void DesktopCloudBridge::refreshAuthority() {
    {
        // The lock must be released before `stop`, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!running_) return;
    }
    // Stop has to come first: `start` returns without doing anything while `running_` is true.
    stop();
    start();
}

// Calls run one after another, so three invocations may block for about 6 s. A failed abort does
// not keep the rest from being tried.
void DesktopCloudBridge::abortInvocations(const std::vector<std::string>& invocations) {
    for (const std::string& id : invocations) {
        (void)sidecarRequest("abort", Json{{"invocationId", id}}, kSidecarAbortTimeout,
                             DesktopAgentSidecarSupervisorSeam::kDefaultMaxResponseBytes);
    }
}

HostResult<Json> DesktopCloudBridge::sidecarRequest(const std::string& action, const Json& payload, double timeout,
                                                    std::size_t maxResponseBytes) {
    if (!arguments_.supervisor) return fail("DESKTOP_AGENT_FAILED", "The local agent sidecar is not available.");
    return arguments_.supervisor->request(action, payload, timeout, std::nullopt, maxResponseBytes);
}

// Unlike a stop, this leaves `running_` and the epoch alone, so the current loop stays valid and
// may register again. The aborts block the calling thread.
void DesktopCloudBridge::clearConnectionState() {
    std::vector<std::string> invocations;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        connectionId_.reset();
        connectionToken_.reset();
        afterSequence_ = 0;
        for (const Key& key : activeToolCallIds_) pendingAbortIds_.insert(key);
        for (const auto& [key, invocation] : activeInvocationIds_) invocations.push_back(invocation);
    }
    abortInvocations(invocations);
}

// Passes only if the run, the connection and the supervisor all agree. A connection of generation
// 4 fails once the supervisor is at 5, even when the bridge's own fields still match.
CloudResult<void> DesktopCloudBridge::assertCurrentGeneration(std::int64_t generation, std::int64_t epoch) {
    bool current = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        current = running_ && runEpoch_ == epoch && connectionGeneration_ == generation && connectionId_ &&
                  connectionToken_;
    }
    // Read outside the lock, as it calls into the supervisor. Without a supervisor the 0 never
    // matches, because a valid generation is above zero.
    const std::int64_t supervisorGeneration = arguments_.supervisor ? arguments_.supervisor->generation() : 0;
    if (!current || !generationMatches(generation, supervisorGeneration)) {
        return cloudFailure("DESKTOP_CONNECTION_GENERATION_STALE", "The Desktop connection generation changed.");
    }
    return {};
}

bool DesktopCloudBridge::isCurrent(std::int64_t epoch) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return running_ && runEpoch_ == epoch;
}

// The condition is checked before waiting, so a stale epoch returns at once, and a spurious
// wake-up goes back to waiting. On false the caller should give up its work.
bool DesktopCloudBridge::sleepWhileCurrent(double seconds, std::int64_t epoch) {
    std::unique_lock<std::mutex> guard(stateLock_);
    stateChanged_.wait_for(guard, std::chrono::duration<double>(seconds),
                           [&] { return !running_ || runEpoch_ != epoch; });
    return running_ && runEpoch_ == epoch;
}

void DesktopCloudBridge::emit(const Json& event) {
    if (arguments_.emit) arguments_.emit(event);
}

// A missing callback or a reply that is no object falls back to chat mode without a workspace.
Json DesktopCloudBridge::authority() {
    Json value = arguments_.nativeAuthority ? arguments_.nativeAuthority() : Json();
    return value.is_object() ? value : Json{{"sessionId", ""}, {"mode", "chat"}, {"workspace", nullptr}};
}

CloudResult<Json> DesktopCloudBridge::localCapabilities() {
    auto reply = sidecarRequest("capabilities", Json{{"authority", authority()}}, kCapabilitiesTimeout,
                                DesktopAgentSidecarSupervisorSeam::kDefaultMaxResponseBytes);
    if (!reply) {
        // The sidecar's code and message are kept and marked with their origin, which tells them
        // apart from the service's errors.
        return Failure<DesktopCloudError>{
            DesktopCloudError{reply.error().code, reply.error().message, DesktopCloudError::Origin::sidecar}};
    }
    if (!reply->is_object()) return cloudFailure("DESKTOP_CAPABILITY_INVALID", "Desktop capabilities are unavailable.");
    return std::move(*reply);
}

Json DesktopCloudBridge::publicCapabilities(Json local) {
    Json copy = local.is_object() ? std::move(local) : Json::object();
    std::lock_guard<std::mutex> guard(stateLock_);
    copy["connectionId"] = connectionId_ ? Json(*connectionId_) : Json(nullptr);
    copy["cloudConnected"] = connectionId_.has_value() && connectionToken_.has_value();
    // The session id is taken out of what the page receives; the connection token is not added
    // either, only whether one exists.
    copy.erase("sessionId");
    return copy;
}

void DesktopCloudBridge::emitPublicCapabilityChange() {
    std::weak_ptr<platform::WebView> view;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        view = webView_;
    }
    // Checked early to spare a sidecar call of up to 3 s when no view is left to tell.
    if (view.expired()) return;
    auto local = localCapabilities();
    // When the sidecar fails, the page still gets a notice, with chat mode and no tools.
    Json capabilities = local ? std::move(*local) : Json{{"surface", "desktop"}, {"mode", "chat"}, {"tools", Json::array()}};
    auto text = json::write(publicCapabilities(std::move(capabilities)));
    if (!text) return;
    const std::string script =
        "window.__velmoraDesktopAgentNativeEvent?.({kind:'capabilities_changed',capabilities:" + *text + "});";
    // The view may have gone during the sidecar call, so it is locked again on the main thread.
    // The script's `?.` makes it do nothing on a page without the handler.
    dispatch::main().async([view, script] {
        if (auto live = view.lock()) live->evaluateScript(script);
    });
}

// One lock covers all fields, so they belong to the same moment. The values are positional and
// must follow the order declared in `ConnectionSnapshot`.
DesktopCloudBridge::ConnectionSnapshot DesktopCloudBridge::snapshot() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return ConnectionSnapshot{running_,       runEpoch_,          connectionId_, connectionGeneration_, afterSequence_,
                              activeToolCallIds_.size(), pendingAbortIds_.size()};
}

}  // namespace velmora
