// Replies and events: serialised on the caller's thread, delivered to the page
// on the main queue.
#include "host/DesktopAgentHost.h"

#include "base/Uuid.h"
#include "host/PageDeliveryScripts.h"
#include "platform/WebView.h"

namespace velmora {

namespace {

// A result shows run activity when its "events" are objects of which one is a
// text delta or a tool start, or when it is terminal.
bool showsRunActivity(const Json& result) {
    if (const Json* events = json::array(result, "events")) {
        bool allObjects = true;
        bool active = false;
        for (const Json& event : *events) {
            if (!event.is_object()) {
                allObjects = false;
                break;
            }
            auto type = json::string(event, "type");
            if (type == std::string("text_delta") || type == std::string("tool_start")) active = true;
        }
        if (allObjects && active) return true;
    }
    return json::boolean(result, "terminal") == true;
}

}  // namespace

void DesktopAgentHost::deliver(const Json& object, std::string_view prefix) {
    if (!object.is_object()) return;
    auto text = json::write(object);
    if (!text) return;  // not representable: nothing is sent
    std::string script = page_delivery::script(prefix, *text);
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    dispatch::main().async([weak, script = std::move(script)] {
        auto host = weak.lock();
        if (!host) return;
        auto webView = host->state_.webView.lock();
        if (!webView) return;
        webView->evaluateScript(script);
    });
}

void DesktopAgentHost::sendToJavaScript(const Json& object) { deliver(object, page_delivery::kReplyPrefix); }

void DesktopAgentHost::emit(const Json& event) {
    recordAcceptanceEvent(event);
    deliver(event, page_delivery::kEventPrefix);
}

void DesktopAgentHost::recordAcceptanceEvent(const Json& event) {
    if (publicDiagnostics_) publicDiagnostics_->record(event, dispatch::nowMillis());
}

void DesktopAgentHost::resolve(const std::string& id, Json value) {
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    dispatch::main().async([weak, id] {
        if (auto host = weak.lock()) host->state_.pendingStartRequests.erase(id);
    });
    if (value.is_object() && !value.empty()) {
        auto runId = json::string(value, "runId");
        if (runId && uuid::isValid(*runId)) {
            dispatch::main().async([weak, runId = *runId, result = value] {
                auto host = weak.lock();
                if (host && host->scheduledTasks_) host->scheduledTasks_->observe(runId, result);
            });
            if (showsRunActivity(value)) {
                bool terminal = json::boolean(value, "terminal") == true;
                std::int64_t generation = json::integer(value, "generation").value_or(0);
                dispatch::main().async([weak, runId = *runId, terminal, generation] {
                    if (auto host = weak.lock()) host->recordRunStage(runId, terminal, generation);
                });
            }
        }
    }
    sendToJavaScript(Json{{"id", id}, {"ok", true}, {"result", std::move(value)}});
}

void DesktopAgentHost::recordRunStage(const std::string& runId, bool terminal, std::int64_t generation) {
    const std::string stage = terminal ? "run_terminal" : "first_run_activity";
    auto& stages = state_.startupStages;
    for (const Json& record : stages) {
        if (json::string(record, "stage") == stage && json::string(record, "runId") == runId) return;
    }
    stages.push_back(Json{{"stage", stage}, {"state", "complete"}, {"runId", runId}, {"generation", generation}});
    if (stages.size() > kMaxStartupStages) {
        stages.erase(stages.begin(), stages.begin() + static_cast<std::ptrdiff_t>(stages.size() - kMaxStartupStages));
    }
}

void DesktopAgentHost::reject(const std::optional<std::string>& id, const HostError& error) {
    if (!id) return;
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    dispatch::main().async([weak, id = *id] {
        if (auto host = weak.lock()) host->state_.pendingStartRequests.erase(id);
    });
    auto [code, message] = errorPayload(error);
    sendToJavaScript(Json{{"id", *id}, {"ok", false}, {"error", Json{{"code", code}, {"message", message}}}});
}

std::pair<std::string, std::string> DesktopAgentHost::errorPayload(const HostError& error) {
    switch (error.source) {
    case ErrorSource::DesktopBridge:
    case ErrorSource::ScheduledTasks:
    case ErrorSource::MCPConfiguration:
    case ErrorSource::SkillStore:
    case ErrorSource::HostSkillCatalog:
    case ErrorSource::ProviderCredential:
        return {error.code, error.message};
    default:
        return {"DESKTOP_AGENT_FAILED", "The desktop agent failed closed."};
    }
}

Json DesktopAgentHost::firstObject(const Json* args) {
    if (!args) return Json::object();
    if (args->is_array() && !args->empty() && args->front().is_object()) return args->front();
    if (args->is_object()) return *args;
    return Json::object();
}

}  // namespace velmora
