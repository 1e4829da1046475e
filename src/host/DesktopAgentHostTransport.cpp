// Replies and events: serialised on the caller's thread, delivered to the page
// on the main queue.
//
// Every call gets its answer: a reply that cannot be written as JSON (a string
// that is not UTF-8, a number that is not finite) becomes the failed-closed
// error reply for its id, so the page's promise settles. An event that cannot
// be written is logged and not sent.
#include "host/DesktopAgentHost.h"

#include "base/SystemLog.h"
#include "base/Uuid.h"
#include "host/PageDeliveryScripts.h"
#include "platform/WebView.h"

namespace velmora {

namespace {

const Json& eventOf(const Json& event) { return event; }
const Json& eventOf(const RunPage::Event& event) {
    static const Json kNull;
    return event ? *event : kNull;
}

// Events are objects of which one is a text delta or a tool start.
template <class Events>
bool activeEvents(const Events& events) {
    bool active = false;
    for (const auto& item : events) {
        const Json& event = eventOf(item);
        if (!event.is_object()) return false;
        auto type = json::string(event, "type");
        if (type == std::string("text_delta") || type == std::string("tool_start")) active = true;
    }
    return active;
}

// A result shows run activity when its "events" are objects of which one is a
// text delta or a tool start, or when it is terminal.
bool showsRunActivity(const Json& result) {
    const Json* events = json::array(result, "events");
    return (events && activeEvents(*events)) || json::boolean(result, "terminal") == true;
}

bool showsRunActivity(const RunPage& page) {
    return activeEvents(page.events) || json::boolean(page.members, "terminal") == true;
}

// The script that hands `object` to the page; none when it is not an object
// or cannot be written as JSON.
std::optional<std::string> deliveryScript(const Json& object, std::string_view prefix) {
    if (!object.is_object()) return std::nullopt;
    return page_delivery::script(prefix, object);
}

// The failed-closed error reply for `id` (none only when the id itself cannot
// be written).
std::optional<std::string> failedClosedScript(const std::string& id) {
    auto [code, message] = DesktopAgentHost::errorPayload(HostError(ErrorSource::Other, "", ""));
    systemLog(LogLevel::Error, "A reply to the page could not be written as JSON; it failed closed.");
    return deliveryScript(Json{{"id", id}, {"ok", false}, {"error", Json{{"code", code}, {"message", message}}}},
                          page_delivery::kReplyPrefix);
}

// The reply script for `id`, or, when that cannot be written, the failed-closed
// error reply for the same id.
std::optional<std::string> replyScript(const std::string& id, Json envelope) {
    if (auto script = deliveryScript(envelope, page_delivery::kReplyPrefix)) return script;
    return failedClosedScript(id);
}

// The success reply for `id` with a run's page as its result: the text of
// {"id": id, "ok": true, "result": page.json()}, the page's events written
// where they are.
std::optional<std::string> pageReplyScript(const std::string& id, const RunPage& page) {
    std::string out;
    out.reserve(page_delivery::kReplyPrefix.size() + 512 + 256 * page.events.size());
    out.append(page_delivery::kReplyPrefix);
    out.append("{\"id\":");
    if (!json::appendTo(out, Json(id))) return failedClosedScript(id);
    out.append(",\"ok\":true,\"result\":");
    if (!page.appendTo(out)) return failedClosedScript(id);
    out.append("});");
    return out;
}

}  // namespace

void DesktopAgentHost::deliver(const Json& object, std::string_view prefix) {
    std::optional<std::string> script;
    const auto id = prefix == page_delivery::kReplyPrefix ? json::string(object, "id") : std::nullopt;
    if (id) {
        script = replyScript(*id, object);
    } else {
        script = deliveryScript(object, prefix);
        if (!script) {
            const auto kind = json::string(object, "kind");
            const bool plainKind = kind && json::write(Json(*kind)).has_value();
            systemLog(LogLevel::Error, "A page event could not be written as JSON and was not sent" +
                                           (plainKind ? " (kind " + *kind + ")." : std::string(".")));
            return;
        }
    }
    if (!script) return;
    dispatch::main().async([weak = weak_from_this(), script = std::move(*script)] {
        if (auto host = weak.lock()) host->evaluate(script);
    });
}

void DesktopAgentHost::evaluate(const std::string& script) const {
    if (auto webView = state_.webView.lock()) webView->evaluateScript(script);
}

void DesktopAgentHost::sendToJavaScript(const Json& object) { deliver(object, page_delivery::kReplyPrefix); }

void DesktopAgentHost::emit(const Json& event) {
    runReports_->recordAcceptanceEvent(event);
    deliver(event, page_delivery::kEventPrefix);
}

// A reply is written here and handled in one main-queue turn: the pending
// start is forgotten, a run's result is shown to the scheduled tasks and
// recorded as a start-up stage, and only then does the page see the reply.
void DesktopAgentHost::resolve(const std::string& id, Json value) { resolve(id, std::move(value), nullptr); }

void DesktopAgentHost::resolve(const std::string& id, Json value, std::shared_ptr<const void> held) {
    resolveGated(id, std::move(value), std::move(held), std::nullopt);
}

void DesktopAgentHost::resolveRuntimeStatus(const std::string& id) {
    std::optional<std::string> script;
    std::string out;
    out.append(page_delivery::kReplyPrefix);
    out.append("{\"id\":");
    if (json::appendString(out, id)) {
        out.append(",\"ok\":true,\"result\":");
        if (session_->appendPublicRuntimeStatus(out)) {
            out.append("});");
            script = std::move(out);
        }
    }
    if (!script) script = failedClosedScript(id);
    // The report names no run: nothing for the scheduled tasks or the stages.
    dispatch::main().async([weak = weak_from_this(), id, script = std::move(script)] {
        auto host = weak.lock();
        if (!host) return;
        host->runs_->startAnswered(id);
        if (script) host->evaluate(*script);
    });
}

void DesktopAgentHost::resolveWhile(const std::string& id, Json value, std::function<bool()> current,
                                    HostError otherwise, std::shared_ptr<const void> held) {
    resolveGated(id, std::move(value), std::move(held), ReplyGate{std::move(current), std::move(otherwise)});
}

void DesktopAgentHost::resolve(const std::string& id, RunPage page, std::shared_ptr<const void> held) {
    resolveGated(id, std::move(page), std::move(held), std::nullopt);
}

void DesktopAgentHost::resolveGated(const std::string& id, std::variant<Json, RunPage> value,
                                    std::shared_ptr<const void> held, std::optional<ReplyGate> gate) {
    const RunPage* page = std::get_if<RunPage>(&value);
    const Json& members = page ? page->members : std::get<Json>(value);
    std::optional<std::string> runId;
    std::optional<Json> observed;  // only when there are scheduled tasks to tell
    std::optional<std::pair<bool, std::int64_t>> stage;  // terminal, generation
    if (members.is_object() && !members.empty()) {
        auto named = json::string(members, "runId");
        if (named && uuid::isValid(*named)) {
            if (scheduledTasks_) observed = page ? page->json() : members;
            if (page ? showsRunActivity(*page) : showsRunActivity(members)) {
                stage.emplace(json::boolean(members, "terminal") == true,
                              json::integer(members, "generation").value_or(0));
            }
            runId = std::move(named);
        }
    }
    auto script = page ? pageReplyScript(id, *page)
                       : replyScript(id, Json{{"id", id}, {"ok", true}, {"result", std::move(std::get<Json>(value))}});
    dispatch::main().async([weak = weak_from_this(), id, runId = std::move(runId), observed = std::move(observed),
                            stage, script = std::move(script), held = std::move(held), gate = std::move(gate)] {
        auto host = weak.lock();
        if (!host) return;
        if (gate && !gate->current()) return host->reject(id, gate->otherwise);
        host->runs_->startAnswered(id);
        if (observed) host->scheduledTasks_->observe(*runId, *observed);
        if (stage) host->recordRunStage(*runId, stage->first, stage->second);
        if (script) host->evaluate(*script);
    });
}

void DesktopAgentHost::recordRunStage(const std::string& runId, bool terminal, std::int64_t generation) {
    const std::string stage = terminal ? "run_terminal" : "first_run_activity";
    for (const Json& record : state_.startupStages) {
        if (json::string(record, "stage") == stage && json::string(record, "runId") == runId) return;
    }
    appendStartupStage(Json{{"stage", stage}, {"state", "complete"}, {"runId", runId}, {"generation", generation}},
                       kMaxStartupStages);
}

void DesktopAgentHost::reject(const std::optional<std::string>& id, const HostError& error) {
    if (!id) return;
    auto [code, message] = errorPayload(error);
    auto script = replyScript(*id, Json{{"id", *id}, {"ok", false}, {"error", Json{{"code", code}, {"message", message}}}});
    dispatch::main().async([weak = weak_from_this(), id = *id, script = std::move(script)] {
        auto host = weak.lock();
        if (!host) return;
        host->runs_->startAnswered(id);
        if (script) host->evaluate(*script);
    });
}

void DesktopAgentHost::answer(const std::string& id, HostResult<Json> result) {
    if (result) {
        resolve(id, std::move(*result));
    } else {
        reject(id, result.error());
    }
}

std::pair<std::string, std::string> DesktopAgentHost::errorPayload(const HostError& error) {
    return pageErrorPayload(error);
}

Json DesktopAgentHost::firstObject(const Json* args) { return pageArgumentObject(args); }

}  // namespace velmora
