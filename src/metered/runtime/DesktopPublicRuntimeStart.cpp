// Admission of a metered run: the sidecar prepares the prompt and tools, the
// client lease protocol and the history transport are negotiated, the start
// body is assembled and size-checked, the run record is created, the start is
// sent and its lease installed. Every refusal tells the user that no model
// request was sent.
#include <cmath>

#include "base/Dispatch.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "metered/DesktopHistoryTransport.h"
#include "metered/runtime/DesktopPublicRuntime.h"

namespace velmora {

namespace {

// 2 MiB (2 × 1,048,576), passed with both the prepare and the release request.
constexpr std::size_t kSidecarReplyBytes = 2'097'152;
// pricingRejected compares this text exactly. If the wording here and in the service's reply drift
// apart, a pricing refusal is no longer recognised and startRun treats it as an unknown outcome.
constexpr const char* kPricingMessage = "Verified model pricing and FX are unavailable or expired.";

// Decides whether a sidecar's error code can be shown as it is; startRun replaces one that fails
// with PUBLIC_CONTEXT_FAILED.
bool isPlainCode(const std::string& code) {
    if (code.empty() || code.size() > 80) return false;
    for (char c : code) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

bool toolListHasName(const Json& tools, const std::string& name) {
    for (const Json& tool : tools) {
        if (json::string(tool, "name") == name) return true;
    }
    return false;
}

// The service's refusals of a start that remove the run record.
bool refusedByService(std::int64_t status, const std::string& code) {
    // Status and code must match as a pair: 503 with "maintenance_mode" is a refusal, 409 with the
    // same code is not. Adding a pair here makes startRun drop the run record for it, so it
    // belongs here only if the service surely did not take the start.
    switch (status) {
        case 400: return code == "context_history_invalid";
        case 409:
            return code == "context_history_conflict" || code == "context_history_unverified_operations" ||
                   code == "client_lease_required";
        case 413: return code == "context_history_import_required";
        case 503: return code == "ai_runs_disabled" || code == "maintenance_mode";
        default: return false;
    }
}

}  // namespace

// The code "invalid_configuration" alone is too broad to mean a pricing refusal, so the message
// has to match as well.
bool DesktopPublicRuntime::pricingRejected(const Json& payload) {
    return json::integer(payload, "status") == 503 &&
           json::string(payload, "code") == std::string("invalid_configuration") &&
           json::string(payload, "message") == std::string(kPricingMessage);
}

// Local and service codes for the same trouble share one text. An unlisted code gives an empty
// string, which the refusal still carries as its detail.
std::string DesktopPublicRuntime::admissionDetail(const std::string& code) {
    static const std::string kUnsent = "本轮尚未发送模型请求；这不能说明旧操作是否已执行，原记录应保留。";
    if (code == "PUBLIC_CLIENT_LEASE_REQUIRED" || code == "client_lease_required") {
        return "客户端与服务端尚未接通长任务存活协议，本轮未发送模型请求。请先更新匹配的客户端和服务端。";
    }
    if (code == "PUBLIC_PRICING_UNAVAILABLE") {
        return "服务端没有当前有效的模型报价，或报价已过期。本轮未被接收，尚未发送模型请求。请由管理员核验并恢复有效报价后再发送。";
    }
    if (code == "PUBLIC_HISTORY_PREFIX_MISMATCH" || code == "context_history_conflict") {
        return "本地历史或附件与服务端已确认前缀不一致。请核对对话和附件版本，或另建对话继续。" + kUnsent;
    }
    if (code == "context_history_unverified_operations") {
        return "旧对话的部分工具操作缺少可核实的回执，无法确认是否已经执行。为避免重复操作，本次工具任务未启动；请先核对相关文件或页面状态。" +
               kUnsent;
    }
    if (code == "PUBLIC_TRANSPORT_LIMIT" || code == "context_history_import_required") {
        return "完整历史与引用超过 1 MiB 传输上限，未截断发送。请减少本轮资料或另建对话。" + kUnsent;
    }
    if (code == "PUBLIC_PROMPT_LIMIT" || code == "INPUT_TOO_LARGE") {
        return "本轮文字、引导和资料超过 100,000 个 UTF-16 单元上限，旧服务回退也必须保留完整历史。请减少本轮输入或资料，或另建对话。" +
               kUnsent;
    }
    if (code == "PUBLIC_HISTORY_INVALID" || code == "context_history_invalid") {
        return "历史或引用无法无损校验，可能含不支持的字符或无效结构。请检查原资料；不要用替换字符覆盖原文。" + kUnsent;
    }
    if (code == "PUBLIC_HISTORY_REFERENCE_INVALID") {
        return "引用关联的消息或附件标识不可校验。标识须为 1–160 个 UTF-16 单元且不可重复，请核对原资料关联。" + kUnsent;
    }
    if (code == "PUBLIC_HISTORY_RECEIPT_INVALID" || code == "PUBLIC_HISTORY_CAPABILITIES_INVALID") {
        return "未能验证服务端历史协议或回执。请保留对话，检查连接与服务版本后再发起新任务。" + kUnsent;
    }
    return "";
}

// Each property passed to the helper also becomes required, so read_host_skill_resource demands
// both id and relativePath. An optional parameter would need a change to the helper.
Json DesktopPublicRuntime::hostSkillDefinitions() {
    const auto definition = [](const char* name, Json properties) {
        Json required = Json::array();
        for (const auto& [key, value] : properties.items()) required.push_back(key);
        return Json{{"name", name},
                    {"description", "Read local Skill reference data. This grants no additional tool permissions."},
                    {"parameters",
                     {{"type", "object"},
                      {"properties", properties},
                      {"required", required},
                      {"additionalProperties", false}}}};
    };
    const Json string{{"type", "string"}};
    return Json::array({definition("find_host_skill", Json{{"name", string}}),
                        definition("read_host_skill", Json{{"id", string}}),
                        definition("read_host_skill_resource", Json{{"id", string}, {"relativePath", string}})});
}

// Does nothing while the run is held, so a started run keeps its sidecar resources and a refused
// one gives them up. The reply is ignored, so a failed release does not change the result of the
// start.
void DesktopPublicRuntime::release(const std::string& runId, std::int64_t generation) {
    if (contains(runId) || !collaborators_.supervisor) return;
    (void)collaborators_.supervisor->request("agent-tool.release", Json{{"runId", runId}}, 30.0, generation,
                                             kSidecarReplyBytes);
}

// A refusal comes back as an ordinary value with startOutcome "not-accepted". A Failure is left
// for an invalid identity, a bad output limit and a start whose outcome is unknown.
HostResult<Json> DesktopPublicRuntime::start(const Json& args, std::int64_t generation) {
    auto outcome = startRun(args, generation);
    if (!outcome) return Failure<HostError>{outcome.error().hostError()};
    return std::move(*outcome);
}

// Preparation, negotiation and the size check run before any run record exists; the record is then
// made just before the start is sent. Stops and revokes can arrive at any point in between, which
// is why they are tested both on entry and again when the record is made.
MeteredResult<Json> DesktopPublicRuntime::startRun(const Json& args, std::int64_t generation) {
    const std::string runId = json::string(args, "runId").value_or("");
    std::int64_t admissionEpoch = 0;
    bool admissible = false;
    bool stoppedAlready = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stoppedAlready = stoppedBeforeRecord_.count(runId) > 0;
        admissible = admissibleLocked(runId);
        // Entered even when the run is not admissible, so every return from here on has to pass
        // through leave, which takes the entry out again.
        admitting_.insert(runId);
        // Drops the entries whose run is no longer in runs_, so these containers do not grow with
        // finished runs: with a and b in polling_ and only b held, b remains. erase returns the
        // next iterator, which keeps the walk valid.
        const auto keepHeld = [this](auto& container) {
            for (auto it = container.begin(); it != container.end();) {
                it = runs_.count(*it) ? std::next(it) : container.erase(it);
            }
        };
        for (auto it = pollGates_.begin(); it != pollGates_.end();) {
            it = runs_.count(it->first) ? std::next(it) : pollGates_.erase(it);
        }
        keepHeld(polling_);
        keepHeld(uncertainPolls_);
        keepHeld(revokedRuns_);
        // Remembered so that a revoke during preparation or negotiation shows up as a changed
        // number when the record is about to be made.
        admissionEpoch = revocationEpoch_;
    }
    const auto invalidIdentity = [] {
        return Failure<MeteredError>{MeteredError("INVALID_REQUEST", "Invalid task identity.")};
    };
    // Every exit ends the admission (once it reported its start, through
    // `finish`).
    const auto leave = [this, &runId](MeteredResult<Json> result) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Erasing through the iterator removes a single entry and not every one equal to
            // runId.
            if (auto it = admitting_.find(runId); it != admitting_.end()) admitting_.erase(it);
        }
        return result;
    };
    // Refusals echo the caller's own value; the conversationId sent to the service may differ, as
    // it is taken from the lineage below.
    const Json conversationArg = args.contains("conversationId") ? args["conversationId"] : Json("");
    // The shape selects the message and the extra members. Shape E alone is marked terminal and
    // failed, since there the service itself has answered. Shape D ignores the code passed in,
    // reports TOOL_ABORTED and has no detail.
    const auto refusal = [&](char shape, const std::string& code) {
        static const std::map<char, const char*> messages = {
            {'A', "本机请求准备失败，尚未发送模型请求。"},
            {'B', "本轮上下文未准入，尚未发送模型请求。"},
            {'C', "本机请求超过传输限制，尚未发送模型请求。"},
            {'D', "任务已在发送前取消。"},
            {'E', "服务已拒绝本轮请求，尚未发送模型请求。"},
        };
        Json outcome{{"startOutcome", "not-accepted"}};
        if (shape == 'E') {
            outcome["terminal"] = true;
            outcome["status"] = "failed";
        }
        outcome["runId"] = runId;
        outcome["conversationId"] = conversationArg;
        outcome["generation"] = generation;
        outcome["reason"] = "rejected";
        if (shape == 'D') {
            outcome["code"] = "TOOL_ABORTED";
        } else {
            outcome["code"] = code;
            outcome["detail"] = admissionDetail(code);
        }
        outcome["message"] = messages.at(shape);
        return outcome;
    };
    // Stopped before it came here: nothing is prepared, nothing is sent.
    if (stoppedAlready) return leave(refusal('D', "TOOL_ABORTED"));
    // Points into args, so it is valid only as long as args is; the run record takes its own copy.
    // The exits up to the next line use leave alone because the sidecar has prepared nothing that
    // would need releasing.
    const Json* authority = json::object(args, "authority");
    if (!admissible || !authority) return leave(invalidIdentity());

    const double t0 = dispatch::monotonicNow();
    const auto elapsedMs = [t0] {
        return static_cast<std::int64_t>(std::floor((dispatch::monotonicNow() - t0) * 1000.0));
    };
    observeEvent(Json{{"kind", "runtime_phase"}, {"runId", runId}, {"phase", "context_prepare_started"}});

    // Every exit from here settles the start for the aborts waiting on it,
    // then frees the sidecar's resources of a run that is not held.
    const auto finish = [&](MeteredResult<Json> result) {
        // release asks whether the run is still held, so a refusal that follows a sent start must
        // erase the record before it gets here. Otherwise the sidecar would keep the resources of
        // a run that is over.
        settleStart(runId);
        release(runId, generation);
        return leave(std::move(result));
    };
    const auto refuse = [&](char shape, const std::string& code) { return finish(refusal(shape, code)); };

    // Preparation by the sidecar.
    Json preparePayload = args;
    // Asks the sidecar for version 2. Its reply shows whether it understood: the field may be
    // missing, which is handled below, and history is negotiated only if it says 2.
    preparePayload["transportVersion"] = 2;
    MeteredResult<Json> prepared = [&]() -> MeteredResult<Json> {
        if (!collaborators_.supervisor) return Failure<MeteredError>{MeteredError("IPC_UNAVAILABLE", "The local agent is not running.")};
        auto reply = collaborators_.supervisor->request("public.prepare", preparePayload, 30.0, std::nullopt,
                                                        kSidecarReplyBytes);
        if (!reply) return Failure<MeteredError>{MeteredError(reply.error())};
        const Json& value = *reply;
        const auto prompt = json::string(value, "prompt");
        const Json* tools = json::array(value, "tools");
        // An empty tool list is valid, but a missing list or an entry that is not an object is
        // not.
        bool toolsValid = tools != nullptr;
        if (tools) {
            for (const Json& tool : *tools) toolsValid = toolsValid && tool.is_object();
        }
        if (!prompt || prompt->empty() || !toolsValid) {
            return Failure<MeteredError>{MeteredError("PUBLIC_CONTEXT_INVALID", "Local context is invalid.")};
        }
        // Without the version field the reply cannot show that the whole history was taken into
        // account. It is accepted for a conversation with empty history and rejected when the
        // caller passed earlier rows.
        if (!value.contains("transportVersion")) {
            const Json* history = json::array(args, "history");
            bool rows = history && !history->empty();
            if (rows) {
                for (const Json& row : *history) rows = rows && row.is_object();
            }
            if (rows) {
                return Failure<MeteredError>{MeteredError(
                    "PUBLIC_CONTEXT_INVALID", "An older local context source cannot attest complete history.")};
            }
        }
        return value;
    }();
    if (!prepared) {
        // Only a well-formed bridge code is passed on; everything else is reported under one
        // general code.
        const std::string code = prepared.error().isBridgeError() && isPlainCode(prepared.error().code)
                                     ? prepared.error().code
                                     : std::string("PUBLIC_CONTEXT_FAILED");
        observeEvent(Json{{"kind", "runtime_phase"},
                          {"runId", runId},
                          {"phase", "context_prepare_failed"},
                          {"code", code},
                          {"elapsedMs", elapsedMs()}});
        return refuse('A', code);
    }
    observeEvent(Json{{"kind", "runtime_phase"}, {"runId", runId}, {"phase", "context_prepared"}, {"elapsedMs", elapsedMs()}});
    // Starts from a copy of the whole reply, so members that are not overwritten below go to the
    // service as the sidecar wrote them. The original is kept for the history negotiation.
    Json body = *prepared;
    if (!json::string(body, "contextText")) body["contextText"] = "";
    std::string lineage;
    // An empty runtimeLineageId counts as missing, and the conversation id takes its place.
    if (auto l = json::string(args, "runtimeLineageId"); l && !l->empty()) {
        lineage = *l;
    } else {
        lineage = json::string(args, "conversationId").value_or("");
    }

    // Lease protocol, then history negotiation.
    HistoryPlan plan;
    // The lease is settled first because no run may start without it; a failure there ends the
    // start before any history is compared. Every failure in this step becomes a shape B refusal.
    MeteredResult<void> negotiated = [&]() -> MeteredResult<void> {
        const auto account = json::string(*authority, "accountId");
        if (!account || account->empty()) {
            return Failure<MeteredError>{MeteredError("PUBLIC_CLIENT_LEASE_REQUIRED", "Native account identity is unavailable.")};
        }
        auto capabilities = call("lease-capabilities", Json::object(), "GET", *account);
        if (!capabilities) {
            return Failure<MeteredError>{MeteredError(
                "PUBLIC_CLIENT_LEASE_REQUIRED", "The service does not support the required client lease protocol.")};
        }
        const Json* lease = json::object(*capabilities, "clientLease");
        const auto version = lease ? json::number(*lease, "version") : std::nullopt;
        // The service must name the same account and offer exactly version 1 with an idle timeout
        // of 120,000 ms. Other values are refused and not adapted to, and a missing member fails
        // like a wrong one.
        if (json::string(*capabilities, "accountId") != *account || !lease || !version || *version != 1.0 ||
            json::integer(*lease, "idleTimeoutMs") != 120'000) {
            return Failure<MeteredError>{MeteredError("PUBLIC_CLIENT_LEASE_REQUIRED", "Client lease negotiation failed.")};
        }
        // Without version 2 or a negotiation hook the plan keeps its defaults, and the start goes
        // on without negotiated history.
        if (json::integer(*prepared, "transportVersion") == 2 && options_.turns.negotiateHistory) {
            auto made = options_.turns.negotiateHistory(*this, args, *account, lineage, *prepared, body);
            if (!made) return Failure<MeteredError>{made.error()};
            plan = std::move(*made);
        }
        return {};
    }();
    if (!negotiated) return refuse('B', toolErrorCode(negotiated.error()));

    // Tools.
    Json tools = Json::array();
    if (const Json* preparedTools = json::array(body, "tools")) tools = *preparedTools;
    const Json* context = json::object(args, "context");
    // An editorial run gets an empty list, which drops even the tools the sidecar prepared.
    // Otherwise the host skill tools are added where no tool has that name yet, so a definition
    // from the sidecar wins over the local one.
    if (context && json::boolean(*context, "editorialOnly") == true) {
        tools = Json::array();
    } else {
        for (const Json& definition : hostSkillDefinitions()) {
            if (!toolListHasName(tools, definition["name"].get<std::string>())) tools.push_back(definition);
        }
        if (json::boolean(*authority, "browserAllowed") == true && collaborators_.browserTool) {
            tools.push_back(*collaborators_.browserTool);
        }
    }

    // Body members.
    body["clientLeaseVersion"] = 1;
    body["tools"] = std::move(tools);
    body["runId"] = runId;
    body["conversationId"] = lineage;
    const auto modelId = json::string(args, "modelId");
    // An id that is not a UUID is sent as null and does not stop the start.
    body["modelId"] = modelId && uuid::isValid(*modelId) ? Json(*modelId) : Json(nullptr);
    std::int64_t maxOutputTokens = 16'384;
    // A missing limit means 16,384. One that is present must be a whole number from 1 to 16,384
    // and is not clamped: 0 or 20,000 ends the start with an error.
    if (args.contains("maxOutputTokens")) {
        auto limit = json::integer(args, "maxOutputTokens");
        if (!limit || *limit < 1 || *limit > 16'384) {
            return finish(Failure<MeteredError>{MeteredError("PUBLIC_CONTEXT_INVALID", "Invalid output limit.")});
        }
        maxOutputTokens = *limit;
    }
    std::string thinking = "off";
    // Surrounding blanks are removed and a blank value counts as missing, so " high " becomes
    // "high" and "  " becomes "off".
    if (auto level = json::string(args, "thinkingLevel")) {
        std::string trimmed = unicode::trim(*level);
        if (!trimmed.empty()) thinking = std::move(trimmed);
    }
    body["thinkingLevel"] = thinking;
    body["maxOutputTokens"] = maxOutputTokens;
    // Called only now that the members above are set, so that it is given the full body for
    // candidate 0.
    if (plan.candidates > 0 && plan.note) plan.note(0, body);

    // Final body check.
    const auto checkBody = [&]() -> MeteredResult<void> {
        auto transport = options_.transport();
        if (!transport) return Failure<MeteredError>{MeteredError(transport.error())};
        auto encoded = transport->encoded("start", body);
        if (!encoded) return Failure<MeteredError>{MeteredError(encoded.error())};
        // Measures the bytes as the transport encodes them for this endpoint, not the plain JSON
        // text. A body exactly at the limit passes.
        if (plan.startBodyLimit && static_cast<std::int64_t>(encoded->size()) > *plan.startBodyLimit) {
            return Failure<MeteredError>{MeteredError("PUBLIC_TRANSPORT_LIMIT", "The complete request exceeds its transport limit.")};
        }
        if (plan.contextLimit) {
            // Counts UTF-16 units, not bytes or characters: "你好" is 2 and an emoji outside the
            // basic plane is 2 more. With a limit of 100, a prompt of 60 and a context of 40 pass,
            // and one more unit fails. A missing text counts as 0.
            const auto units = [&](const char* key) {
                auto text = json::string(body, key);
                return text ? static_cast<std::int64_t>(unicode::utf16Length(*text)) : 0;
            };
            if (units("prompt") + units("contextText") > *plan.contextLimit) {
                return Failure<MeteredError>{MeteredError("PUBLIC_PROMPT_LIMIT", "Current context exceeds its negotiated limit.")};
            }
        }
        return {};
    };
    if (auto checked = checkBody(); !checked) {
        const std::string code = toolErrorCode(checked.error());
        // The body is written out again as plain JSON for the report, because the check may have
        // failed before it had an encoded size. A body that cannot be written is reported as 0
        // bytes, and the HTTP status is 0 because nothing was sent.
        const auto written = json::write(body);
        observeEvent(Json{{"kind", "runtime_transport"},
                          {"runId", runId},
                          {"endpoint", "start"},
                          {"stage", "native-admission"},
                          {"httpStatus", 0},
                          {"requestBytes", written ? static_cast<std::int64_t>(written->size()) : 0},
                          {"code", code}});
        return refuse('C', code);
    }

    // Admission loop.
    const Json* history = json::array(args, "history");
    const bool incomplete = DesktopHistoryTransport::hasIncompleteTurn(history);
    bool refreshed = false;
    // attempt is the index of the next candidate, as candidate 0 is already in the body. With 3
    // candidates, conflicts lead to candidates 1 and 2, and then attempt is 3 and only a refresh
    // is left. Each pass makes a new record, since the previous one was erased before the resend.
    for (std::size_t attempt = 1;; ) {
        // Called before lock_ is taken, so a stop that arrives during the hook is still seen by
        // the check below.
        if (options_.beforeRecord) options_.beforeRecord(runId);
        bool stoppedFirst = false;
        bool refused = false;
        {
            // The revoke and stop checks, the admission check and the
            // record's creation are one step: a revoke or a stop either comes
            // first and stops the start here, or finds the record and marks
            // it; starts that came together (the same run id, or more than
            // there is room for) cannot all pass the check made above before
            // either of them holds a record.
            std::lock_guard<std::mutex> guard(lock_);
            // A stop or revoke takes precedence over a failed admission, so the user is told of a
            // cancelled task and not of an invalid identity.
            stoppedFirst = revocationEpoch_ != admissionEpoch || stoppedBeforeRecord_.count(runId) > 0;
            refused = !stoppedFirst && !admissibleLocked(runId);
            if (!stoppedFirst && !refused) {
                Run record;
                record.generation = generation;
                record.authority = *authority;
                record.original = args;
                record.startedAt = dispatch::nowMillis();
                record.historyExpected = plan.expected;
                // Aborts wait on this semaphore until the start is settled. It is shared so that
                // it can outlive the record, which may be erased while a start is still being
                // answered.
                record.startOut = std::make_shared<dispatch::Semaphore>();
                runs_[runId] = std::move(record);
            }
        }
        if (stoppedFirst) return refuse('D', "TOOL_ABORTED");
        if (refused) return finish(invalidIdentity());
        // Both clocks are read before the request, so the time it takes is not left out: sentAt is
        // the base for markOver below, requestStarted goes to installLease.
        const double sentAt = dispatch::monotonicNow();
        const std::uint64_t requestStarted = leaseNow();
        MeteredResult<Json> response = call("start", body, "POST");
        if (response) {
            // A positive answer is not enough; the run counts as started only once its lease is in
            // place. If installing fails, that error replaces the response and is judged below
            // like a failed request.
            auto installed = installLease(runId, *response, requestStarted);
            if (installed) {
                phase(runId, "admitted", 0, "");
                return finish(Json{{"runId", runId},
                                   {"generation", generation},
                                   {"started", true},
                                   {"status", "running"},
                                   {"selection", {{"source", "managed"}, {"sourceKind", "velmora_managed"}}}});
            }
            response = Failure<MeteredError>{installed.error()};
        }
        const MeteredError& error = response.error();
        const Json payload = error.payload();
        // A failure without a status or code becomes 0 and "", which match no refusal, so it ends
        // as an unknown outcome.
        const std::int64_t status = json::integer(payload, "status").value_or(0);
        const std::string code = json::string(payload, "code").value_or("");
        // Erases the record and returns true if the run was cancelled or access revoked while the
        // request was out. The cancelled flag has to be read before the erase, as it goes with the
        // record. The semaphore is moved out first so that it can be signalled after the lock is
        // released.
        const auto removeRecord = [&] {
            bool stoppedMeanwhile = false;
            std::shared_ptr<dispatch::Semaphore> out;
            {
                std::lock_guard<std::mutex> guard(lock_);
                auto it = runs_.find(runId);
                stoppedMeanwhile = (it != runs_.end() && it->second.cancelled) || revocationEpoch_ != admissionEpoch;
                if (it != runs_.end()) {
                    out = std::move(it->second.startOut);
                    runs_.erase(it);
                }
            }
            // An abort waiting for the start finds the record gone.
            if (out) out->signal();
            return stoppedMeanwhile;
        };
        // Decides between a refusal, which erases the record before finish so that the sidecar's
        // resources are freed, and an unknown outcome, which keeps it. It may also run after the
        // record is already gone: the history conflict is one of the listed refusals, and a second
        // removeRecord simply finds nothing.
        const auto classify = [&]() -> MeteredResult<Json> {
            if (pricingRejected(payload)) {
                removeRecord();
                return refuse('E', "PUBLIC_PRICING_UNAVAILABLE");
            }
            if (refusedByService(status, code)) {
                removeRecord();
                return refuse('E', code);
            }
            // The outcome is unknown or the failure is not the service's
            // refusal: the record stays, so the same start is never resent.
            // No lease is renewed for it, so whatever the service made of it
            // is over once the longest lease it could have granted lapsed.
            markOver(runId, sentAt + kLongestLeaseSeconds);
            return finish(Failure<MeteredError>{error});
        };
        // Only a history conflict under a version 2 plan may lead to another start, because the
        // service has then refused this one. Resending after any other failure could start the
        // same task twice.
        if (!(status == 409 && code == "context_history_conflict" && plan.version2)) return classify();
        // If the user stopped the run or access was revoked meanwhile, no further candidate is
        // tried.
        if (removeRecord()) return classify();
        // Another candidate goes out only when its whole body passes the
        // same checks as the first.
        const auto applyCandidate = [&](std::size_t index) {
            // Changes the body in place and updates the expected history, which the next record
            // copies. If the candidate cannot be applied or its body is too large, the caller
            // falls back to classify, so the user is told of the original conflict and not of the
            // size.
            auto applied = plan.apply(index, body);
            if (!applied) return false;
            plan.expected = std::move(*applied);
            return static_cast<bool>(checkBody());
        };
        if (attempt < plan.candidates && plan.apply) {
            if (!applyCandidate(attempt)) return classify();
            ++attempt;
            continue;
        }
        // The candidates are used up. They are fetched again at most once, and only if the history
        // has an incomplete turn; this flag keeps the loop finite.
        if (refreshed || !incomplete || !plan.refresh || !plan.apply) return classify();
        auto count = plan.refresh();
        if (!count || *count == 0) return classify();
        // The new list replaces the old one and is tried from its first entry. With 3 candidates
        // at first and 2 after the refresh, at most 5 starts are sent before the conflict is
        // final.
        plan.candidates = *count;
        if (!applyCandidate(0)) return classify();
        refreshed = true;
        attempt = 1;
    }
}

}  // namespace velmora
