// Executing the tool calls of a metered run: each "tool_call" event of a poll
// runs at most once per call id, on the poll's thread with the run's poll gate
// held (so one run's calls run one at a time, in page order), through the app
// library, the sidecar's host-skill and MCP tools, the agent browser or the
// sidecar's general invoker, with the user's approval where it is needed. The
// result is stored in the run record, reported to the service (once more in a
// limited form when it is too large) and shown as "tool_start"/"tool_end".
//
// `lock_` is only held to read or write the run record: never across the
// sidecar, the service or a host callback (approvals wait for the user).
#include "base/CanonicalJson.h"
#include "base/Uuid.h"
#include "metered/runtime/DesktopPublicRuntime.h"

namespace velmora {

namespace {

constexpr std::size_t kToolReplyBytes = 2'097'152;
constexpr double kToolRequestSeconds = 30.0;
constexpr std::int64_t kBashTimeoutMs = 180'000;
constexpr std::int64_t kToolTimeoutMs = 30'000;

const std::set<std::string>& hostSkillNames() {
    static const std::set<std::string> names = {"find_host_skill", "read_host_skill", "read_host_skill_resource",
                                                "search_host_skills"};
    return names;
}
// The general tools that only read: they run without asking. Every other
// general tool (local code, unknown names) is approved first.
const std::set<std::string>& readOnlyTools() {
    static const std::set<std::string> names = {"read", "grep", "find", "ls", "read_context_history"};
    return names;
}

MeteredError stoppedError() { return MeteredError("TOOL_ABORTED", "Task stopped."); }
MeteredError deniedError() { return MeteredError("APPROVAL_DENIED", "The tool call was not approved."); }


}  // namespace

MeteredResult<void> DesktopPublicRuntime::executeToolCall(const std::string& runId, const Json& event,
                                                          const Json& response, bool terminal, Json& page,
                                                          std::size_t& retained) {
    const auto id = json::string(event, "toolCallId");
    const auto tool = json::string(event, "toolName");
    if (!id || !uuid::isValid(*id) || !tool) {
        return Failure<MeteredError>{MeteredError("PUBLIC_EVENT_INVALID", "Invalid tool event identity.")};
    }
    std::optional<Json> input;
    if (const Json* given = json::object(event, "input")) input = *given;
    const std::int64_t pageSequence = json::integer(event, "sequence").value_or(0);
    const std::int64_t sequence = pageSequence / 2;

    enum class Step { project, report, begin, nothing };
    Step step = Step::nothing;
    std::optional<Json> existing;
    std::optional<Json> activity;
    bool deliveredLimited = false;
    ToolRun copy;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        if (it != runs_.end()) {
            Run& r = it->second;
            if (auto found = r.results.find(*id); found != r.results.end()) existing = found->second;
            if (terminal || r.executionFenced) {
                step = Step::project;
                if (auto a = r.activities.find(*id); a != r.activities.end()) activity = a->second;
                deliveredLimited = r.uploads.count(*id) && r.reported.count(*id);
            } else if (r.cancelled || !r.calls.insert(*id).second) {
                step = existing ? Step::report : Step::nothing;
            } else {
                copy.generation = r.generation;
                copy.authority = r.authority;
                copy.conversationId = json::string(r.original, "conversationId").value_or("");
                copy.turnId = json::string(r.original, "turnId").value_or("");
                const Json* context = json::object(r.original, "context");
                copy.editorialOnly = context && json::boolean(*context, "editorialOnly") == true;
                copy.appLibrary = r.original.contains("appLibrary");
                step = Step::begin;
            }
        } else if (terminal) {
            step = Step::project;
        }
    }

    if (step == Step::project) {
        // Never begun here: the page learns what became of the call.
        const Json result = existing ? *existing : Json{{"isError", true}, {"code", "TOOL_ABORTED"}};
        // Like every "tool_end" of a call the service took in its limited
        // form (this one replaces the retained one).
        std::optional<Json> limited;
        if (deliveredLimited) {
            limited = event;
            (*limited)["resultDelivery"] = "limited";
        }
        Json ended = projectToolResult(limited ? *limited : event, *tool, input, result, activity);
        json::makeRoom(ended, 1);
        ended["result"] = result;
        page.push_back(std::move(ended));
        return {};
    }
    if (step == Step::nothing) return {};
    if (step == Step::report) {
        return reportToolResult(runId, *id, *tool, input, std::move(*existing), event, response, page);
    }

    // The call's "tool_start" is the event at page sequence 2s-1, its
    // "tool_end" the event at 2s (as the event already stands when it comes
    // from a poll) with type "tool_end".
    Json started = event;
    started["type"] = "tool_start";
    const Json* base = &event;
    Json numbered;
    if (const auto at = event.find("sequence"); at == event.end() || !at->is_number_integer() ||
                                                  *at != pageSequence || !event.contains("type")) {
        numbered = started;
        numbered["sequence"] = pageSequence;
        base = &numbered;
    }
    started["sequence"] = pageSequence - 1;
    page.push_back(std::move(started));
    remember(runId, page, retained);
    retained = page.size();
    if (observed_) {
        observeEvent(json::objectOf("kind", "runtime_delivery", "runId", runId, "conversationId",
                                    copy.conversationId, "generation", copy.generation, "pollInFlight", true,
                                    "events", page));
    }
    phase(runId, "tool_started", sequence, *tool);

    auto [result, resultActivity] = performToolCall(copy, runId, *id, *tool, input);
    storeResult(runId, *id, result, resultActivity);
    return reportToolResult(runId, *id, *tool, input, std::move(result), *base, response, page);
}

std::pair<Json, std::optional<Json>> DesktopPublicRuntime::performToolCall(const ToolRun& run, const std::string& runId,
                                                                           const std::string& toolCallId,
                                                                           const std::string& tool,
                                                                           const std::optional<Json>& input) {
    std::optional<Json> activity;
    MeteredResult<Json> outcome = [&]() -> MeteredResult<Json> {
        if (stopped(runId) || !currentLease(runId)) return Failure<MeteredError>{stoppedError()};
        if (run.editorialOnly) {
            return Failure<MeteredError>{MeteredError("TOOL_NOT_AVAILABLE", "Tool is unavailable.")};
        }
        if (!input) return Failure<MeteredError>{MeteredError("TOOL_INPUT_INVALID", "Tool input must be an object.")};
        return runTool(run, runId, toolCallId, tool, *input, activity);
    }();
    if (!outcome) return {Json{{"isError", true}, {"code", toolErrorCode(outcome.error())}}, std::nullopt};
    return {std::move(*outcome), std::move(activity)};
}

MeteredResult<Json> DesktopPublicRuntime::runTool(const ToolRun& run, const std::string& runId,
                                                  const std::string& toolCallId, const std::string& tool,
                                                  const Json& input, std::optional<Json>& activity) {
    const std::int64_t generation = run.generation;
    const std::string& conversationId = run.conversationId;
    const auto sidecar = [&](const char* action, const Json& payload, double timeout) -> MeteredResult<Json> {
        if (!collaborators_.supervisor) {
            return Failure<MeteredError>{MeteredError("DESKTOP_AGENT_FAILED", "The local agent is unavailable.")};
        }
        auto reply = collaborators_.supervisor->request(action, payload, timeout, generation, kToolReplyBytes);
        if (!reply) return Failure<MeteredError>{MeteredError(reply.error())};
        return std::move(*reply);
    };
    const auto approved = [&](const std::string& kind, const Json& payload) {
        return collaborators_.approval && collaborators_.approval(runId, generation, kind, payload);
    };
    const auto current = [&] { return !stopped(runId) && currentLease(runId); };
    const auto dispatched = [&]() -> MeteredResult<void> { return markDispatched(runId, toolCallId, tool); };

    if (tool == "query_app_library" || tool == "mutate_app_library") {
        if (!run.appLibrary) {
            return Failure<MeteredError>{MeteredError("TOOL_NOT_AVAILABLE", "Tool is unavailable.")};
        }
        if (auto d = dispatched(); !d) return Failure<MeteredError>{d.error()};
        const Json arguments = tool == "mutate_app_library" ? Json{{"mutation", input}} : input;
        return collaborators_.library(runId, conversationId, generation, arguments);
    }
    const auto agentTool = [&] {
        return Json{{"authority", run.authority}, {"runId", runId}, {"toolCallId", toolCallId}, {"tool", tool},
                    {"input", input}};
    };
    if (hostSkillNames().count(tool)) {
        if (auto d = dispatched(); !d) return Failure<MeteredError>{d.error()};
        return sidecar("agent-tool.invoke", agentTool(), kToolRequestSeconds);
    }
    if (tool.rfind("mcp__", 0) == 0) {
        if (tool != "mcp__search_tools" && !approved("mcp", Json{{"tool", tool}, {"arguments", input}})) {
            return Failure<MeteredError>{deniedError()};
        }
        // The user may have stopped the run while deciding.
        if (!current()) return Failure<MeteredError>{deniedError()};
        if (auto d = dispatched(); !d) return Failure<MeteredError>{d.error()};
        Json payload = agentTool();
        payload["approval"] = true;
        return sidecar("agent-tool.invoke", payload, kNoTimeLimit);
    }
    if (tool == "browser" && json::boolean(run.authority, "browserAllowed") == true) {
        if (auto d = dispatched(); !d) return Failure<MeteredError>{d.error()};
        return collaborators_.browser(runId, conversationId, generation, input);
    }
    if (tool == "write" || tool == "edit" || tool == "bash") {
        auto previewed = sidecar("invoke.preview", Json{{"authority", run.authority}, {"tool", tool}, {"input", input}},
                                 kToolRequestSeconds);
        if (!previewed) return Failure<MeteredError>{previewed.error()};
        const Json* preview = previewed->is_object() ? json::object(*previewed, "preview") : nullptr;
        if (!preview) {
            return Failure<MeteredError>{MeteredError("TOOL_PREVIEW_INVALID", "The tool preview is invalid.")};
        }
        if (!current()) return Failure<MeteredError>{stoppedError()};
        if (!approved(tool, Json{{"preview", *preview}})) return Failure<MeteredError>{deniedError()};
    } else if (!readOnlyTools().count(tool)) {
        // Local code, the browser where the run may not use it, or a name
        // nobody knows: the user decides before anything runs.
        if (!approved(tool, Json{{"input", input}})) return Failure<MeteredError>{deniedError()};
    }

    if (!current()) return Failure<MeteredError>{stoppedError()};
    if (auto d = dispatched(); !d) return Failure<MeteredError>{d.error()};
    // Room for "timeoutMs" from the start.
    Json payload = json::objectWithRoom(
        1, "authority", run.authority, "invocationId", "public-" + toolCallId, "tool", tool, "input", input,
        "approval", true, "mutationContext",
        json::objectOf("conversationId", conversationId, "turnId", run.turnId, "runId", runId));
    double timeout = kNoTimeLimit;
    const Json* workspace = json::object(run.authority, "workspace");
    const bool hostCommands = workspace && json::boolean(*workspace, "hostCommandsAllowed") == true;
    if (!(tool == "bash" && hostCommands)) {
        const std::int64_t timeoutMs = tool == "bash" ? kBashTimeoutMs : kToolTimeoutMs;
        payload["timeoutMs"] = timeoutMs;
        timeout = static_cast<double>(timeoutMs / 1000 + 2);
    }
    auto reply = sidecar("invoke", payload, timeout);
    if (!reply) return Failure<MeteredError>{reply.error()};
    if (!reply->is_object()) return Json(nullptr);
    // The reply is ours alone: its parts are moved out, not copied.
    auto& members = reply->get_ref<Json::object_t&>();
    if (auto a = members.find("activity"); a != members.end() && a->second.is_object()) activity = std::move(a->second);
    if (auto r = members.find("result"); r != members.end()) return std::move(r->second);
    return Json(nullptr);
}

MeteredResult<void> DesktopPublicRuntime::reportToolResult(const std::string& runId, const std::string& toolCallId,
                                                           const std::string& tool, const std::optional<Json>& input,
                                                           Json result, const Json& working, const Json& response,
                                                           Json& page) {
    const std::int64_t sequence = json::integer(working, "sequence").value_or(0) / 2;
    // The "tool_end" of a result delivered in its limited form says so.
    std::optional<Json> limitedWorking;
    std::optional<Json> activity;
    std::optional<Json> upload;
    std::string epoch;
    bool reportedBefore = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto it = runs_.find(runId); it != runs_.end()) {
            const Run& r = it->second;
            if (auto a = r.activities.find(toolCallId); a != r.activities.end()) activity = a->second;
            if (auto u = r.uploads.find(toolCallId); u != r.uploads.end()) upload = u->second;
            reportedBefore = r.reported.count(toolCallId) != 0;
            if (r.lease) epoch = r.lease->epoch();
        }
    }
    const auto deliveredLimited = [&] {
        limitedWorking = working;
        (*limitedWorking)["resultDelivery"] = "limited";
    };
    // Every "tool_end" of a call replaces the retained one: once the limited
    // form was accepted, each of them says so.
    if (upload && reportedBefore) deliveredLimited();
    // The last use of the result: it moves into the page.
    const auto ended = [&] {
        Json p = projectToolResult(limitedWorking ? *limitedWorking : working, tool, input, result, activity);
        json::makeRoom(p, 1);
        p["result"] = std::move(result);
        return p;
    };
    if (effectsFenced(runId)) {
        // The run may no longer take effect: the page sees the result, the
        // service is not told.
        page.push_back(ended());
        return {};
    }
    phase(runId, "tool_result_ready", sequence, tool);
    if (epoch.empty()) {
        if (const Json* lease = json::object(response, "clientLease")) epoch = json::string(*lease, "epoch").value_or("");
    }
    // Room for the "transportVersion" the encoder stamps: a full object
    // would copy every member, the result included, to grow.
    const auto deliver = [&](const Json& form) {
        return call("tool-result",
                    json::objectWithRoom(1, "runId", runId, "toolCallId", toolCallId, "result", form,
                                         "clientLeaseEpoch", epoch),
                    "POST");
    };
    const auto accepted = [&](const Json& receipt) {
        acceptResultReceipt(runId, receipt);
        std::lock_guard<std::mutex> guard(lock_);
        if (auto it = runs_.find(runId); it != runs_.end()) it->second.reported.insert(toolCallId);
    };

    // The upload form, copied only where it differs from the result.
    const std::optional<Json> replaced = uploadReplacement(tool, result);
    const Json& shaped = replaced ? *replaced : result;
    auto receipt = deliver(upload ? *upload : shaped);
    if (receipt) {
        accepted(*receipt);
        // A call reported again goes in the limited form it was given before.
        if (upload) deliveredLimited();
    } else {
        const MeteredError& error = receipt.error();
        const Json payload = error.payload();
        const bool sizeRejected =
            (error.isBridgeError() && (error.code == "PUBLIC_TRANSPORT_LIMIT" || error.code == "PUBLIC_RESULT_LIMIT")) ||
            json::integer(payload, "status") == 413;
        if (!sizeRejected) return Failure<MeteredError>{error};
        if (effectsFenced(runId)) return Failure<MeteredError>{stoppedError()};
        auto transport = options_.transport();
        if (!transport) return Failure<MeteredError>{MeteredError(transport.error())};
        const auto encoded = canonical::canonicalJson(Json{{"runId", runId},
                                                           {"toolCallId", toolCallId},
                                                           {"result", shaped},
                                                           {"transportVersion", transport->version}});
        const std::int64_t bytes = encoded ? static_cast<std::int64_t>(encoded->size()) : 0;
        Json limited = DesktopLocalTransport::limitedResult(shaped, tool, bytes, transport->toolResultBodyBytes,
                                                            transport->toolResultJsonBytes);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (auto it = runs_.find(runId); it != runs_.end()) it->second.uploads[toolCallId] = limited;
        }
        observeEvent(Json{{"kind", "runtime_transport"},
                          {"runId", runId},
                          {"endpoint", "tool-result"},
                          {"stage", "result-receipt"},
                          {"httpStatus", json::integer(payload, "status").value_or(0)},
                          {"requestBytes", bytes},
                          {"code", "TOOL_RESULT_TRANSPORT_LIMIT"}});
        auto second = deliver(limited);
        if (!second) return Failure<MeteredError>{second.error()};
        accepted(*second);
        deliveredLimited();
    }
    Json p = ended();
    phase(runId, "tool_result_acknowledged", sequence, tool);
    page.push_back(std::move(p));
    return {};
}

}  // namespace velmora
