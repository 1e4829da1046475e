// The allow-list: which keys of an event reach a diagnostics line, and with
// which values.
#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/Uuid.h"
#include "metered/DesktopPublicDiagnostics.h"

namespace velmora {

namespace {

using Words = std::initializer_list<std::string_view>;

// Shared ceiling for the budget counters and "requestBytes", equal to 2^24. The bound is
// inclusive: 16'777'216 is kept, while 16'777'217 leaves the key out of the line.
constexpr std::int64_t kMaxCount = 16'777'216;

// Codes a "runtime_terminal" line keeps as they are; any other is written as
// "RUNTIME_ERROR".
constexpr std::array<std::string_view, 109> kTerminalCodes = {
    "ACCESS_DENIED", "APPROVAL_DENIED", "APPROVAL_REQUIRED", "AUTH_FAILED", "AUTH_REQUIRED", "REAUTH_REQUIRED",
    "CLAUDE_API_KEY_MODE", "CODEX_API_KEY_MODE", "CLI_NOT_INSTALLED", "CONVERSATION_BUSY", "EMPTY_COMPLETION",
    "INCOMPLETE_COMPLETION", "INPUT_TOO_LARGE", "INTERNAL_ERROR", "INVALID_REQUEST", "GENERATION_STALE",
    "MODEL_NOT_ENTITLED", "MODEL_NOT_FOUND", "OFFLINE", "OWNER_ENDPOINT_DENIED", "OWNER_PROBE_FAILED",
    "OWNER_REQUEST_LIMIT", "PI_CONTRACT_MISSING", "PI_RESOURCE_BOUNDARY_FAILED", "PI_RUNTIME_MISSING",
    "PI_SESSION_INVALID", "PI_TOOL_BOUNDARY_FAILED", "PLATFORM_TOOL_GATE_UNAVAILABLE",
    "PROVIDER_CREDENTIAL_DENIED", "PROVIDER_STREAM_ERROR", "PROVIDER_UNAVAILABLE", "PUBLIC_CONTEXT_INVALID",
    "REQUEST_LIMIT", "REASONING_EFFORT_UNAVAILABLE", "SERVICE_TIER_UNAVAILABLE", "RUNTIME_CLOSED",
    "RUNTIME_ERROR", "RUNTIME_INCOMPATIBLE", "RUNTIME_MISSING", "RUNTIME_OFFLINE", "RUNTIME_OUTPUT_BOUND",
    "RUNTIME_TIMEOUT", "RUN_CAPACITY_REACHED", "RUN_NOT_FOUND", "RUN_STEP_LIMIT", "SHELL_SANDBOX_REQUIRED",
    "SKILL_FILE_INVALID", "SKILL_INVALID", "SKILL_LIMIT", "SKILL_NAME_CONFLICT", "SKILL_NOT_FOUND",
    "SKILL_PATH_INVALID", "SKILL_READ_FAILED", "SKILL_REQUIRES_OWNER_MODEL", "SKILL_REQUIRES_PI_SDK",
    "SKILL_RESOURCE_INVALID", "STREAM_OVERFLOW", "TOOL_ABORTED", "TOOL_BOUNDARY_VIOLATION", "TOOL_DENIED",
    "TOOL_LIMIT", "TOOL_LIMIT_REACHED", "TOOL_NOT_AVAILABLE", "TOOL_TIMEOUT", "UPDATE_BUSY", "UPDATE_QUIESCED",
    "USER_MODEL_NOT_CONFIGURED", "WORKSPACE_DENIED", "WRITE_CONFLICT", "TRANSPORT_FAILED",
    "REQUEST_OUTCOME_UNCERTAIN", "RUN_STATE_UNCONFIRMED", "PUBLIC_PRICING_UNAVAILABLE", "IPC_TIMEOUT",
    "IPC_READ_FAILED", "IPC_WRITE_FAILED", "IPC_UNAVAILABLE", "credits_input_over_budget",
    "credits_provider_turn_limit", "credits_insufficient", "task_time_limit_reached", "task_stopped_by_service",
    "run_interrupted", "invalid_configuration", "provider_response_invalid", "tool_result_unconfirmed",
    "tool_permission_denied", "tool_execution_stopped", "tool_execution_halted", "provider_usage_unavailable",
    "provider_payment_required", "provider_unavailable", "provider_auth_failed", "provider_network_timeout",
    "provider_output_limit", "agent_runtime_unavailable", "response_limit_reached", "run_not_found",
    "acceptance_budget_balance_insufficient", "acceptance_budget_channel_denied",
    "acceptance_budget_credits_exceeded", "acceptance_budget_expired", "acceptance_budget_raise_denied",
    "acceptance_budget_replay_forbidden", "acceptance_budget_requests_exceeded",
    "acceptance_budget_scope_conflict", "acceptance_budget_unbounded", "acceptance_budget_unknown",
    "acceptance_budget_untracked_risk",
};

// An event of another kind yields no line at all. Kinds without a rule function below, such as
// "sidecar_ready", still get the common keys and the "diagnostics" values. As a namespace-scope
// initializer_list, each such list keeps its backing array for the whole program, so passing a
// Words by value copies no strings.
const Words kRecordedKinds = {
    "desktop_app_started", "desktop_app_stopping", "sidecar_ready", "sidecar_failed", "renderer_process_terminated",
    "runtime_terminal", "runtime_usage", "runtime_tool_started", "runtime_tool_finished", "runtime_phase",
    "runtime_budget", "runtime_transport"};
const Words kStatuses = {"completed", "failed", "aborted", "interrupted", "cancelled"};

// Each name is both the key read from the event's "budget" object and the key written to the line,
// so a new counter needs only an entry here.
const Words kBudgetCounters = {
    "step", "estimatedTokens", "inputCapTokens", "inputLimit", "outputTokens", "contextBytes", "bodyBoundBytes",
    "wireBytes", "systemBytes", "toolDefinitionBytes", "historyBytes", "currentUserBytes", "referenceBytes",
    "toolArgumentBytes", "toolResultBytes", "assistantBytes", "protocolBytes"};
const Words kBudgetReasons = {"estimated-input-limit", "priced-input-limit", "serialized-body-bound",
                                  "provider-context-limit"};
const Words kEstimators = {"pi-text-v1", "utf8-halves-v1"};

const Words kTransportEndpoints = {"start", "tool-result", "poll", "abort"};
// Written under the same "stage" key as kDiagnosticStages. The two lists share no word, so a
// stored stage still tells which of them it came from.
const Words kTransportStages = {"native-admission", "http-response", "result-receipt"};
// Unlike a terminal code, a code outside this list is left out, not replaced by a general one.
const Words kTransportCodes = {
    "PUBLIC_PROMPT_LIMIT", "PUBLIC_TRANSPORT_LIMIT", "PUBLIC_TRANSPORT_INVALID", "TOOL_RESULT_TRANSPORT_LIMIT",
    "invalid_request", "invalid_configuration", "run_not_found", "ai_runs_disabled", "maintenance_mode",
    "context_history_invalid", "context_history_conflict", "context_history_unverified_operations",
    "context_history_import_required"};

const Words kPhases = {"context_prepare_started", "context_prepared", "context_prepare_failed", "admitted",
                           "events_received", "tool_started", "tool_result_ready", "tool_result_acknowledged",
                           "terminal_received", "renderer_unconfirmed"};
const Words kPhaseCodes = {"RUN_STATE_UNCONFIRMED", "GENERATION_STALE", "RUN_START_UNCONFIRMED",
                               "REQUEST_OUTCOME_UNCERTAIN", "TRANSPORT_FAILED", "IPC_TIMEOUT", "IPC_READ_FAILED",
                               "IPC_WRITE_FAILED", "IPC_UNAVAILABLE", "PUBLIC_CONTEXT_INVALID", "INPUT_TOO_LARGE"};
const Words kPhaseTools = {"find_host_skill", "read_host_skill", "read_host_skill_resource",
                               "search_host_skills", "read", "ls", "find", "grep", "write", "edit", "bash",
                               "browser", "query_app_library", "mutate_app_library", "read_context_history"};

const Words kDiagnosticStages = {"dns", "tcp", "proxy_connect", "tls", "request_write", "http_headers",
                                     "response_body", "decode_response"};
const Words kSystemCodes = {"ECONNREFUSED", "ECONNRESET", "EPIPE", "ENOTFOUND", "EAI_AGAIN", "ETIMEDOUT",
                                "ERR_TLS_CERT_ALTNAME_INVALID", "CERT_HAS_EXPIRED"};
const Words kTimeoutTimers = {"connect", "first_byte", "total"};
const Words kCancellations = {"user", "timeout"};

// A template because kTerminalCodes is a std::array and the other lists are Words. The match is
// exact and case-sensitive.
template <class List>
bool contains(const List& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The line under construction and the object its values are read from.
class LineBuilder {
public:
    // Holds references only, so the line and the source object must outlive the builder. Writing
    // through it changes the caller's line directly.
    LineBuilder(Json& line, const Json& source) : line_(line), source_(source) {}

    // A string member copied when it is one of `words`.
    void word(std::string_view key, Words words) {
        // A value outside `words` writes nothing, so a value already stored under the key stays.
        // transportDiagnostics depends on this when it runs after a kind rule.
        auto value = json::string(source_, key);
        if (value && contains(words, *value)) line_[std::string(key)] = *value;
    }
    // A whole number copied when it lies in low...high.
    void integer(std::string_view key, std::int64_t low, std::int64_t high) {
        // Out of range means omitted, never clamped: with limits 0 and 599, a value of 600 adds no
        // key.
        auto value = json::integer(source_, key);
        if (value && *value >= low && *value <= high) line_[std::string(key)] = *value;
    }

private:
    Json& line_;
    const Json& source_;
};

// The free-form parts of a terminal event pass through the redaction functions first; nothing is
// copied from "detail" or "providerFailure" directly.
void terminalRules(Json& line, const Json& event) {
    if (auto code = json::string(event, "code")) {
        // "TOOL_TIMEOUT" is kept, while "tool_timeout" is not listed in that case and becomes
        // "RUNTIME_ERROR". An event without a code gets no "code" key, so the general code always
        // means that some code was given.
        line["code"] = contains(kTerminalCodes, *code) ? *code : std::string("RUNTIME_ERROR");
    }
    if (auto detail = DesktopPublicDiagnostics::errorDetail(json::member(event, "detail"))) line["detail"] = *detail;
    // An empty summary means the failure was absent, was not version 1 or named an unlisted
    // source. The key is then omitted instead of storing an empty object.
    Json failure = DesktopPublicDiagnostics::providerFailure(json::member(event, "providerFailure"));
    if (!failure.empty()) line["providerFailure"] = std::move(failure);
    LineBuilder(line, event).integer("providerStep", 0, 10'000);
}

// Flattens the nested "budget" object into the line: {"step": 3, "outputTokens": -1} adds "step"
// alone, because the negative count is out of range.
void budgetRules(Json& line, const Json& event) {
    const Json* budget = json::object(event, "budget");
    if (!budget) return;
    LineBuilder from(line, *budget);
    for (std::string_view counter : kBudgetCounters) from.integer(counter, 0, kMaxCount);
    from.word("reason", kBudgetReasons);
    from.word("estimator", kEstimators);
}

void transportRules(Json& line, const Json& event) {
    LineBuilder from(line, event);
    from.word("endpoint", kTransportEndpoints);
    from.word("stage", kTransportStages);
    // Zero is allowed here because DesktopPublicRuntime::call reports status 0 when the failure it
    // received carries none.
    from.integer("httpStatus", 0, 599);
    from.integer("requestBytes", 0, kMaxCount);
    from.word("code", kTransportCodes);
    // An absent member compares unequal to both strings, so the reason is written only for a
    // "start" event that states exactly this reason. That is the combination
    // DesktopPublicRuntime::call produces for a pricing rejection.
    if (json::string(event, "endpoint") == std::string("start") &&
        json::string(event, "reason") == std::string("public-pricing-unavailable")) {
        line["reason"] = "public-pricing-unavailable";
    }
}

// Each key is judged by itself: an unlisted tool name or a sequence above 4096 drops that key and
// leaves the rest of the line intact.
void phaseRules(Json& line, const Json& event) {
    LineBuilder from(line, event);
    from.word("phase", kPhases);
    from.integer("elapsedMs", 0, 600'000);
    from.word("code", kPhaseCodes);
    from.integer("sequence", 0, 4096);
    from.word("toolName", kPhaseTools);
}

// Applied last to every kind: its values replace what a kind rule wrote.
void transportDiagnostics(Json& line, const Json& event) {
    // The values come from the nested "diagnostics" object but land at the top level of the line,
    // which is why they can meet keys set by a kind rule.
    const Json* diagnostics = json::object(event, "diagnostics");
    if (!diagnostics) return;
    LineBuilder from(line, *diagnostics);
    from.word("stage", kDiagnosticStages);
    from.word("systemCode", kSystemCodes);
    from.word("timeoutTimer", kTimeoutTimers);
    from.word("cancellation", kCancellations);
    // Starts at 100, unlike the transport rule. With an event status of 0, a diagnostics status of
    // 502 replaces it, while a diagnostics status of 0 fails the range and changes nothing.
    from.integer("httpStatus", 100, 599);
    // Has a far wider range than the phase rule's 600'000, and overrides that rule's value when
    // both are present.
    from.integer("elapsedMs", 0, 1'000'000'000);
}

// Changes ASCII letters only, independent of the locale, which is enough for the hexadecimal
// digits of a UUID.
std::string upperCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

// Builds the line from nothing instead of deleting from a copy of the event, so a key no rule
// names cannot reach storage. A new event key therefore stays invisible until a rule here admits
// it.
std::optional<Json> DesktopPublicDiagnostics::line(const Json& event, double now) {
    if (!event.is_object() || event.empty()) return std::nullopt;
    auto kind = json::string(event, "kind");
    if (!kind || !contains(kRecordedKinds, *kind)) return std::nullopt;

    // "at" is written as a number on every line because the reading side rejects a row without
    // one.
    Json line = {{"at", now}, {"kind", *kind}};
    LineBuilder(line, event).word("status", kStatuses);
    // An invalid run id costs the line its "runId" but not its existence. The upper-case form is
    // matched again in recent(), which lowers both sides before comparing.
    if (auto runId = json::string(event, "runId"); runId && uuid::isValid(*runId)) line["runId"] = upperCase(*runId);

    // The kind equals at most one of these four names, so their order does not matter; only
    // transportDiagnostics has to come after them.
    if (*kind == "runtime_terminal") terminalRules(line, event);
    if (*kind == "runtime_budget") budgetRules(line, event);
    if (*kind == "runtime_transport") transportRules(line, event);
    if (*kind == "runtime_phase") phaseRules(line, event);
    transportDiagnostics(line, event);
    return line;
}

}  // namespace velmora
