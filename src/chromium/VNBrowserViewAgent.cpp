// Agent page actions: native navigation, or a script of the bundle run in an
// isolated world of the page through DevTools.
#include <array>

#include "base/Dispatch.h"
#include "chromium/VNBrowserRuntime.h"
#include "chromium/VNBrowserView.h"

namespace velmora::chromium {
namespace {

// Turns an action given as JSON into a tab command or a script call and answers with JSON text.
// Navigation goes to the view, then polls until the page has loaded and ends in a snapshot; other
// actions run a bundled script in an isolated world that is made when needed. Replies arrive
// asynchronously, so the steps carry the agentEpoch_ they started with, and one that finds the
// epoch changed answers that the action was voided. agentBusy_ admits one script action at a time,
// and cancelAgentActions() voids whatever is under way.
constexpr std::array<std::string_view, 13> kActions = {
    "navigate", "snapshot", "read", "click", "fill", "select", "scroll",
    "back", "forward", "reload", "annotationStart", "annotationPoll", "annotationStop"};

constexpr char kWorldName[] = "Velmora bounded browser controls";
constexpr char kNotReadyHint[] = "Wait for loading to finish, then request a fresh snapshot.";
constexpr char kFreshSnapshotHint[] = "Request a fresh snapshot or navigate directly to the destination URL.";
constexpr double kNavigateWaitSeconds = 12.0;
constexpr double kSnapshotWaitSeconds = 8.0;
constexpr double kClickSettleSeconds = 0.6;
constexpr double kClickWaitSeconds = 10.0;
constexpr double kLoadPollSeconds = 0.25;

std::string text(const Json& value) {
    auto written = json::write(value);
    return written ? *written : std::string("{}");
}

Json errorObject(const char* code) { return Json{{"error", code}}; }

Json errorObject(const char* code, const char* hint) { return Json{{"error", code}, {"hint", hint}}; }

const std::string& takenOver() {
    static const std::string value = text(errorObject("browser_taken_over"));
    return value;
}

// The engine went away under the action: the tab opens again (in a new view)
// at its last page, so a fresh snapshot is the way on.
const std::string& engineLostAnswer() {
    static const std::string value = text(errorObject(
        "browser_not_ready",
        "The browser stopped while this action ran and starts again at the tab's last page. Request a fresh "
        "snapshot."));
    return value;
}

}  // namespace

std::string VNBrowserView::loadingResult() const {
    return text(Json{{"status", "loading"},
                     {"url", currentURL()},
                     {"hint", "The page is still loading. Request one snapshot shortly."}});
}

// Takes the shared flag rather than reading the view, because callbacks need an answer after the
// view is destroyed. A true flag means the engine went away; a null or false one means the action
// was taken over.
std::string VNBrowserView::voidedAnswer(const std::shared_ptr<bool>& engineGone) {
    return engineGone && *engineGone ? engineLostAnswer() : takenOver();
}

bool VNBrowserView::agentPageReadable() const {
    const std::string url = currentURL();
    return httpURL(url).has_value() || allowedLocalFile(url, local_).has_value();
}

void VNBrowserView::performAgentActionJSON(const std::string& actionJSON,
                                           std::function<void(const std::string&)> completion) {
    if (!completion) completion = [](const std::string&) {};
    std::optional<Json> action;
    // The size is checked before parsing; an oversized text leaves action empty and is refused
    // together with malformed JSON.
    if (actionJSON.size() <= kMaxActionBytes) action = json::parse(actionJSON);
    if (!dispatch::isMainThread() || closing_ || !action || !action->is_object() || agentBusy_) {
        completion(text(errorObject("browser_busy_or_invalid")));
        return;
    }
    const std::string name = json::string(*action, "action").value_or("");
    if (std::find(kActions.begin(), kActions.end(), name) == kActions.end()) {
        completion(text(errorObject("browser_action_invalid")));
        return;
    }
    // Taken before navigate() runs, so the time that takes counts against the wait: a start of
    // 100.0 gives navigation a deadline of 112.0.
    const double start = dispatch::monotonicNow();

    if (name == "navigate") {
        auto url = json::string(*action, "url");
        if (!url || !navigate(*url)) {
            completion(text(errorObject("browser_invalid_url")));
            return;
        }
        agentAfterLoad(agentEpoch_, start + kNavigateWaitSeconds, std::move(completion));
        return;
    }
    const bool readable = agentPageReadable();
    // A page on its way (also one queued while the engine starts) is waited for.
    if (name == "snapshot" && (resumed_ || creating_) && readable && stateLoading() &&
        json::boolean(*action, "afterLoad") != true) {
        // The afterLoad flag marks the snapshot agentAfterLoad() itself requests, which therefore
        // never enters a second wait here.
        agentAfterLoad(agentEpoch_, start + kSnapshotWaitSeconds, std::move(completion));
        return;
    }
    if (!resumed_ || stateLoading() || !readable) {
        completion(text(errorObject("browser_not_ready", kNotReadyHint)));
        return;
    }
    if (name == "back" || name == "forward" || name == "reload") {
        if (name == "back") goBack();
        if (name == "forward") goForward();
        if (name == "reload") reload();
        // The script world belongs to the document being left, so its id is dropped and the next
        // script action makes a new one.
        agentDocumentChanged();
        agentAfterLoad(agentEpoch_, start + kNavigateWaitSeconds, std::move(completion));
        return;
    }

    // Held until agentFinish() or cancelAgentActions() clears it, so the script paths below must
    // end by calling finish.
    agentBusy_ = true;
    const std::uint64_t epoch = agentEpoch_;
    // A plain click gives true, a click with "preview":true gives false. The flag reaches the page
    // as userGesture and later decides whether agentFinish() waits for the page to settle.
    const bool gesture = name == "click" && json::boolean(*action, "preview") != true;
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    // Holds the view weakly, so a pending script does not keep it alive. engineGone_ is captured
    // on its own to choose the right answer once the view is gone.
    auto finish = [weak, gone = engineGone_, epoch, gesture, completion](Json result) {
        auto self = weak.lock();
        if (!self) {
            completion(voidedAnswer(gone));
            return;
        }
        self->agentFinish(std::move(result), epoch, gesture, completion);
    };
    if (agentContext_ != 0) {
        agentRunScript(*action, epoch, gesture, std::move(finish));
    } else {
        agentMakeWorld(*action, epoch, gesture, std::move(finish));
    }
}

// Polls until the page has settled and answers with a snapshot, or reports loading at the
// deadline. At one poll every 0.25 seconds, a 12 second wait makes about 48. agentBusy_ must be
// clear when the load ends, because the snapshot goes through performAgentActionJSON() and would
// otherwise be refused.
void VNBrowserView::agentAfterLoad(std::uint64_t epoch, double deadline,
                                   std::function<void(const std::string&)> completion) {
    if (epoch != agentEpoch_ || closing_) {
        completion(voidedAnswer(engineGone_));
        return;
    }
    if (resumed_ && !pendingNavigation_ && !stateLoading()) {
        if (agentPageReadable()) {
            performAgentActionJSON(R"({"action":"snapshot","afterLoad":true})", std::move(completion));
        } else {
            completion(loadingResult());
        }
        return;
    }
    if (dispatch::monotonicNow() >= deadline) {
        completion(loadingResult());
        return;
    }
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    dispatch::main().asyncAfter(kLoadPollSeconds, [weak, gone = engineGone_, epoch, deadline,
                                                   completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            completion(voidedAnswer(gone));
            return;
        }
        self->agentAfterLoad(epoch, deadline, std::move(completion));
    });
}

// Finds the main frame, creates a world in it and hands over to agentRunScript(). The id kept in
// agentContext_ lets later actions on the same document skip both calls.
void VNBrowserView::agentMakeWorld(const Json& action, std::uint64_t epoch, bool gesture,
                                   std::function<void(Json)> finish) {
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    agentMethod("Page.getFrameTree", Json::object(), [weak, action, epoch, gesture, finish](Json tree) {
        auto self = weak.lock();
        // The empty object never reaches the caller: finish meets the same lost view or changed
        // epoch and answers through voidedAnswer() instead.
        if (!self || epoch != self->agentEpoch_) return finish(Json::object());
        const Json* frameTree = json::object(tree, "frameTree");
        const Json* frame = frameTree ? json::object(*frameTree, "frame") : nullptr;
        auto frameId = frame ? json::string(*frame, "id") : std::nullopt;
        if (!frameId) {
            return finish(Json{{"error", json::string(tree, "agentError").value_or("browser_not_ready")}});
        }
        // The DevTools protocol itself spells grantUniveralAccess this way, so correcting the word
        // would send a parameter it does not know.
        self->agentMethod("Page.createIsolatedWorld",
                          Json{{"frameId", *frameId}, {"worldName", kWorldName}, {"grantUniveralAccess", false}},
                          [weak, action, epoch, gesture, finish](Json world) {
                              auto self = weak.lock();
                              if (!self || epoch != self->agentEpoch_) return finish(Json::object());
                              self->agentContext_ =
                                  static_cast<int>(json::integer(world, "executionContextId").value_or(0));
                              if (self->agentContext_ == 0) return finish(errorObject("browser_not_ready"));
                              self->agentRunScript(action, epoch, gesture, finish);
                          });
    });
}

void VNBrowserView::agentRunScript(const Json& action, std::uint64_t epoch, bool gesture,
                                   std::function<void(Json)> finish) {
    auto runtime = runtime_.lock();
    if (!runtime || epoch != agentEpoch_) return finish(Json::object());
    const std::string name = json::string(action, "action").value_or("");
    const char* file = name.starts_with("annotation") ? "browser-annotation.js" : "browser-agent.js";
    auto script = runtime->resourceScript(file);
    if (!script) return finish(errorObject("browser_agent_missing"));
    Json call = action;
    call["controlEpoch"] = epoch;
    auto argument = json::write(call);
    // Written twice: first as a JavaScript literal, then escaped for the JSON string that holds
    // the expression. {"action":"read"} becomes "{\"action\":\"read\"}", outer quotes included.
    auto quotedArgument = argument ? json::write(Json(*argument)) : std::nullopt;
    if (!quotedArgument) return finish(errorObject("browser_agent_missing"));
    const int contextId = agentContext_;
    const std::string before = currentURL();
    // The expression "(<script>)(<action>)" as a JSON string, from the
    // script's part written once when the file was read.
    std::string params;
    params.reserve(script->callHead.size() + quotedArgument->size() + 128);
    params.append("{\"expression\":\"").append(script->callHead);
    // Drops the outer quotes, since the expression string is already open. callHead must itself be
    // escaped for JSON and end with the opening parenthesis of the call.
    params.append(*quotedArgument, 1, quotedArgument->size() - 2);
    params.append(")\",\"contextId\":").append(std::to_string(contextId));
    params.append(",\"returnByValue\":true,\"awaitPromise\":false,\"userGesture\":");
    params.append(gesture ? "true}" : "false}");
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    agentMethodWritten("Runtime.evaluate", params,
                       [weak, gesture, contextId, before, finish](Json reply) {
                    auto self = weak.lock();
                    if (!self) return finish(Json::object());
                    const Json* result = json::object(reply, "result");
                    const Json* value = result ? json::member(*result, "value") : nullptr;
                    // A script that threw hands back the exception, not its result.
                    if (value && value->is_object() && !json::member(reply, "exceptionDetails")) return finish(*value);
                    // A click that loads another page can destroy the context before the reply, so
                    // an unusable reply counts as success if the page is loading, has a navigation
                    // pending or has left the address noted before the call.
                    if (gesture && (self->stateLoading() || self->pendingNavigation_ || self->currentURL() != before)) {
                        // The click navigated: the page that ran the script is gone.
                        return finish(Json{{"action", "click"}, {"status", "performed"}});
                    }
                    // Only this call's context is dropped, as a newer world may have replaced it;
                    // the next action then makes a fresh one.
                    if (self->agentContext_ == contextId) self->agentContext_ = 0;
                    finish(Json{{"error", json::string(reply, "agentError").value_or("browser_operation_failed")},
                                {"hint", kFreshSnapshotHint}});
                });
}

// Releases agentBusy_ and shapes the final answer. The epoch is checked first, because after a
// change the busy flag may belong to a newer action and must not be cleared here.
void VNBrowserView::agentFinish(Json result, std::uint64_t epoch, bool gesture,
                                std::function<void(const std::string&)> completion) {
    if (epoch != agentEpoch_) {
        completion(voidedAnswer(engineGone_));
        return;
    }
    agentBusy_ = false;
    // A step that failed because the browser went away (its pipe closed
    // before the runtime heard of the end) says so.
    auto runtime = runtime_.lock();
    if (json::member(result, "error") && (!runtime || !runtime->browserRunning())) {
        completion(engineLostAnswer());
        return;
    }
    if (!(gesture && json::string(result, "status") == "performed")) {
        completion(text(result));
        return;
    }
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    // The 0.6 second pause lets a navigation caused by the click begin; polling at once could find
    // the old page idle and snapshot that. The 10 second wait starts only afterwards.
    dispatch::main().asyncAfter(kClickSettleSeconds, [weak, gone = engineGone_, epoch, completion] {
        auto self = weak.lock();
        if (!self) {
            completion(voidedAnswer(gone));
            return;
        }
        // The caller gets the page's snapshot or loading status with "performed":"click" added,
        // not the click script's own result.
        self->agentAfterLoad(epoch, dispatch::monotonicNow() + kClickWaitSeconds, [completion](const std::string& after) {
            auto parsed = json::parse(after);
            Json object = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
            object["performed"] = "click";
            completion(text(object));
        });
    });
}

// The order matters. The epoch moves first, so actions answered through these callbacks end as
// voided. The map is emptied before the callbacks run, since they may touch it. agentBusy_ clears
// last, so a request made from inside a callback still meets it.
void VNBrowserView::cancelAgentActions() {
    ++agentEpoch_;
    agentContext_ = 0;
    auto callbacks = std::move(agentCallbacks_);
    agentCallbacks_.clear();
    for (auto& [id, callback] : callbacks) callback(Json{{"agentError", "browser_taken_over"}});
    agentBusy_ = false;
}

void VNBrowserView::agentDocumentChanged() { agentContext_ = 0; }

void VNBrowserView::agentMethod(const std::string& method, Json params, DevToolsCompletion completion) {
    agentSend(std::move(completion), [&](VNBrowserRuntime& runtime, VNDevToolsClient::Completion done) {
        runtime.call(method, std::move(params), sessionId_, std::move(done),
                     VNDevToolsClient::Options{kAgentCallTimeoutSeconds, kMaxAgentReplyBytes});
    });
}

void VNBrowserView::agentMethodWritten(const std::string& method, const std::string& paramsJSON,
                                       DevToolsCompletion completion) {
    agentSend(std::move(completion), [&](VNBrowserRuntime& runtime, VNDevToolsClient::Completion done) {
        runtime.callWritten(method, paramsJSON, sessionId_, std::move(done),
                            VNDevToolsClient::Options{kAgentCallTimeoutSeconds, kMaxAgentReplyBytes});
    });
}

// Files the completion under a new id before sending, so cancelAgentActions() can answer it
// without waiting for the browser. A reply that comes later finds no entry and is dropped, which
// keeps the completion from running twice.
void VNBrowserView::agentSend(DevToolsCompletion completion,
                              const std::function<void(VNBrowserRuntime&, VNDevToolsClient::Completion)>& send) {
    auto runtime = runtime_.lock();
    if (!runtime || !resumed_ || closing_) {
        completion(Json{{"agentError", "browser_not_ready"}});
        return;
    }
    const std::int64_t id = ++agentMessageID_;
    agentCallbacks_.emplace(id, std::move(completion));
    std::weak_ptr<VNBrowserView> weak = weak_from_this();
    send(*runtime, [weak, id](VNDevToolsClient::Reply reply) {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->agentCallbacks_.find(id);
        if (found == self->agentCallbacks_.end()) return;
        // Taken out and erased before it is called, because the callback may send the next message
        // and so change the map.
        DevToolsCompletion callback = std::move(found->second);
        self->agentCallbacks_.erase(found);
        if (reply.ok()) {
            callback(std::move(reply.result));
        } else if (reply.status == VNDevToolsClient::Reply::Status::Timeout) {
            callback(Json{{"agentError", "browser_operation_timeout"}});
        } else {
            callback(Json{{"agentError", "browser_operation_failed"}});
        }
    });
}

}  // namespace velmora::chromium
