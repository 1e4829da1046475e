// Remote tool calls: admission from the poll loop, the work item, the checks,
// the approval, the dispatch claim, the sidecar invocation and the result.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/CanonicalJson.h"
#include "base/CivilDate.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "cloud/DesktopCloudBridge.h"
#include "metered/DesktopLocalTransport.h"

namespace velmora {
namespace {

// The read and mutation sets below split this one between them. A tool added here alone would pass
// isLocalTool, but executionDisposition would refuse it unless its status were terminal.
const std::set<std::string, std::less<>> kLocalTools = {"read", "grep", "find", "ls", "write", "edit", "bash"};
const std::set<std::string, std::less<>> kReadTools = {"read", "grep", "find", "ls"};
const std::set<std::string, std::less<>> kMutationTools = {"write", "edit", "bash"};
// Matched exactly, including case; a call with one of these statuses is neither run nor answered.
const std::set<std::string, std::less<>> kTerminalStatuses = {"result_submitted", "rejected", "timed_out", "aborted"};

constexpr int kResultRetries = 2;  // after 1 s, then 2 s
// Serves in two directions: postResult recognises a refused body by it, and it is the code in the
// results that report a limit.
constexpr char kToolLimitCode[] = "DESKTOP_TOOL_LIMIT_EXCEEDED";

// The one error for every malformed, stale or mismatched entry. It is told to the page as
// tool_failed; no result is posted to the service for it.
Failure<DesktopCloudError> callInvalid() {
    return cloudFailure("DESKTOP_TOOL_CALL_INVALID", "The remote tool call is stale or invalid.");
}
Failure<DesktopCloudError> claimInvalid() {
    return cloudFailure("DESKTOP_DISPATCH_CLAIM_INVALID", "The Desktop dispatch claim response is invalid.");
}

// Upper-case digits are refused because the digest is later compared as plain text.
bool isLowerHex64(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// One entry after readToolCall has checked it, along with the connection it came from. Later steps
// work from this copy, so its token and generation stay those of the poll that brought the call,
// even if the bridge has since registered again.
struct DesktopCloudBridge::ToolCall {
    // Built from the same three parts as the key in enqueueToolCall, so aborts and active calls
    // recorded under one are found by the other.
    Key key;
    std::string toolCallId;
    std::string conversationId;  // lower case
    std::string runId;           // lower case
    std::string toolName;
    Json input;
    std::string inputDigest;
    std::string workspaceRootId;
    // As the service gave it in the poll; it is not updated while the call is worked on.
    std::string status;
    bool approvalRequired = false;
    double deadline = 0;  // milliseconds since 1970
    std::string connectionId;
    std::string token;
    std::int64_t generation = 0;
    std::int64_t epoch = 0;
};

bool DesktopCloudBridge::isLocalTool(std::string_view tool) { return kLocalTools.count(tool) > 0; }

// The id goes unescaped into the path of postAboutCall, so a character such as "/" or "?" must not
// get through. The length is limited to 1 to 200 characters.
bool DesktopCloudBridge::isValidToolCallId(std::string_view id) {
    if (id.empty() || id.size() > 200) return false;
    // "." and ".." name no call and would move the request path.
    if (id == "." || id == "..") return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == ':' || c == '-';
    });
}

// Returns milliseconds as a double, the unit of dispatch::nowMillis, so the two compare directly:
// one second after the start of 1970 gives 1000. Fractions of a second may be absent.
std::optional<double> DesktopCloudBridge::parseRfc3339(std::string_view text) {
    const auto millis = civil_date::parseInternetDateTime(text, civil_date::Fraction::optional);
    if (!millis) return std::nullopt;
    return static_cast<double>(*millis);
}

// The same run and call give the same id each time, so an abort can name an invocation without
// asking for its id. The zero byte keeps the parts apart: "ab" with "c" and "a" with "bc" hash
// differently. It is added with push_back because appending the literal "\0" would add nothing.
std::string DesktopCloudBridge::invocationId(const std::string& runId, const std::string& toolCallId) {
    std::string joined = runId;
    joined.push_back('\0');
    joined += toolCallId;
    return "cloud-" + canonical::sha256Hex(joined);
}

// A terminal status wins before the tool or the approval flag is looked at. Otherwise the three
// must agree: "read" needs "dispatched" without approval, while "bash" needs the approval flag
// set. So "bash" with "awaiting_approval" asks first, with "approved" goes to the claim, and with
// the flag off is an error, as is "read" with the flag on.
CloudResult<DesktopRemoteExecutionDisposition> DesktopCloudBridge::executionDisposition(const std::string& tool,
                                                                                       const std::string& status,
                                                                                       bool approvalRequired) {
    using D = DesktopRemoteExecutionDisposition;
    if (kTerminalStatuses.count(status)) return D::terminal;
    if (kReadTools.count(tool)) {
        if (!approvalRequired && status == "dispatched") return D::readOnly;
    } else if (kMutationTools.count(tool) && approvalRequired) {
        if (status == "awaiting_approval") return D::requestApprovalThenClaim;
        if (status == "approved" || status == "dispatched") return D::claimWithoutApproval;
    }
    return cloudFailure("DESKTOP_APPROVAL_CONTRACT_INVALID", "The remote approval contract is invalid.");
}

// --- Admission ------------------------------------------------------------------

bool DesktopCloudBridge::enqueueToolCall(const Json& entry, const std::string& connectionId, const std::string& token,
                                         std::int64_t generation, std::int64_t epoch) {
    // Only the parts that make up the key are checked here; readToolCall checks the rest later,
    // off the poll loop unless the call is refused. The result is true when the call was started
    // or put in line, which tells pollLoop to skip its idle pause.
    const auto toolCallId = json::string(entry, "toolCallId");
    const auto runId = json::string(entry, "runId");
    const auto run = runId ? uuid::parse(*runId) : std::nullopt;
    if (!toolCallId || !isValidToolCallId(*toolCallId) || !run) {
        emit(Json{{"kind", "tool_failed"}, {"code", "DESKTOP_TOOL_CALL_INVALID"}});
        return false;
    }
    Admitted call{Key{generation, *run, *toolCallId}, entry, connectionId, token, generation, epoch};
    // A free slot starts the call; otherwise it waits in line, holding no
    // thread, unless the line is full.
    enum class Admission { start, wait, refuse } admission;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // The service may deliver a call again while it is running or waiting. The repeat is
        // dropped without an event.
        if (activeToolCallIds_.count(call.key)) return false;
        if (executing_ < kExecutionSlots) {
            // The slot is counted here, under the lock and before the work item exists, so a burst
            // of calls cannot start more than kExecutionSlots.
            ++executing_;
            admission = Admission::start;
        } else if (waiting_.size() < kMaxWaitingCalls) {
            admission = Admission::wait;
        } else {
            admission = Admission::refuse;
        }
        // A refused call is not recorded as active, as no work item would ever erase its key.
        if (admission != Admission::refuse) activeToolCallIds_.insert(call.key);
        if (admission == Admission::wait) waiting_.push_back(call);
    }
    // Done after the lock is released: refuseToolCall sends a request and calls isAborted, which
    // takes the same non-recursive mutex.
    if (admission == Admission::refuse) {
        refuseToolCall(call);
        return false;
    }
    if (admission == Admission::start) startWorkItem(std::move(call));
    return true;
}

// The caller must already have counted the slot. The weak pointer lets the bridge be destroyed
// while the item is queued, in which case the item does nothing.
void DesktopCloudBridge::startWorkItem(Admitted call) {
    std::weak_ptr<DesktopCloudBridge> weak = weak_from_this();
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, call = std::move(call)] {
        if (auto self = weak.lock()) self->runWorkItem(call);
    });
}

// The work item holds one slot. When it ends, the slot passes to the call
// that has waited longest, if any.
void DesktopCloudBridge::runWorkItem(const Admitted& call) {
    // A call from an ended epoch skips its handling but still goes through the cleanup below, so
    // its slot is released and the line behind it drains.
    if (isCurrent(call.epoch)) {
        auto handled = handleToolCall(call.entry, call.connectionId, call.token, call.generation, call.epoch);
        if (!handled) {
            emit(Json{{"kind", "tool_failed"},
                      {"toolCallId", call.key.toolCallId},
                      {"code", errorPayload(handled.error()).first}});
        }
    }
    std::optional<Admitted> next;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // The three records go together, under the lock that enqueueToolCall uses. A pending abort
        // left behind would make a later delivery of the same key look aborted from the start.
        activeToolCallIds_.erase(call.key);
        pendingAbortIds_.erase(call.key);
        activeInvocationIds_.erase(call.key);
        if (waiting_.empty()) {
            // The count drops only when nobody waits. Otherwise it stays as it is and the next
            // call takes over the slot, so a newly polled call cannot slip in ahead of the line.
            --executing_;
        } else {
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
    }
    if (next) startWorkItem(std::move(*next));
}

// A call the line has no room for gets its answer now: a failure result,
// posted once, so the service need not wait for the call's deadline. A call
// that is invalid, stale or finished is treated as its work item would.
void DesktopCloudBridge::refuseToolCall(const Admitted& admitted) {
    // Runs on the poll loop's own thread, which is why the failure is posted once, without the
    // waits of postResult.
    auto call = readToolCall(admitted.entry, admitted.connectionId, admitted.token, admitted.generation, admitted.epoch);
    if (!call) {
        emit(Json{{"kind", "tool_failed"},
                  {"toolCallId", admitted.key.toolCallId},
                  {"code", errorPayload(call.error()).first}});
        return;
    }
    if (kTerminalStatuses.count(call->status) || isAborted(call->key)) return;
    if (auto current = assertCurrentGeneration(call->generation, call->epoch); !current) {
        emit(Json{{"kind", "tool_failed"},
                  {"toolCallId", call->toolCallId},
                  {"code", errorPayload(current.error()).first}});
        return;
    }
    auto posted = postAboutCall(*call, "results",
                                Json{{"result", {{"code", kToolLimitCode}}}, {"isError", true}}, resultKey(*call));
    // The code is the limit when the service took the answer, and the error of the request when it
    // did not.
    emit(Json{{"kind", "tool_failed"},
              {"tool", call->toolName},
              {"toolCallId", call->toolCallId},
              {"code", posted ? std::string(kToolLimitCode) : errorPayload(posted.error()).first}});
}

// Takes stateLock_ itself, so it must not be called while that lock is held.
bool DesktopCloudBridge::isAborted(const Key& key) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return pendingAbortIds_.count(key) > 0;
}

// --- One call ---------------------------------------------------------------------

// Every field of the entry, one after another; then its deadline, its
// generation (the connection's and the supervisor's) and the digest of its
// input.
CloudResult<DesktopCloudBridge::ToolCall> DesktopCloudBridge::readToolCall(const Json& entry,
                                                                         const std::string& connectionId,
                                                                         const std::string& token,
                                                                         std::int64_t generation, std::int64_t epoch) {
    ToolCall call;
    call.connectionId = connectionId;
    call.token = token;
    call.generation = generation;
    call.epoch = epoch;
    const auto toolCallId = json::string(entry, "toolCallId");
    if (!toolCallId || !isValidToolCallId(*toolCallId)) return callInvalid();
    call.toolCallId = *toolCallId;
    const auto conversation = json::string(entry, "conversationId");
    // The parsed form is kept rather than the text received; claimDispatch relies on it being in
    // lower case.
    const auto conversationId = conversation ? uuid::parse(*conversation) : std::nullopt;
    if (!conversationId) return callInvalid();
    call.conversationId = *conversationId;
    const auto run = json::string(entry, "runId");
    const auto runId = run ? uuid::parse(*run) : std::nullopt;
    if (!runId) return callInvalid();
    call.runId = *runId;
    const auto toolName = json::string(entry, "toolName");
    if (!toolName || !isLocalTool(*toolName)) return callInvalid();
    call.toolName = *toolName;
    const Json* input = json::object(entry, "input");
    if (!input) return callInvalid();
    call.input = *input;
    const auto digest = json::string(entry, "inputDigest");
    if (!digest || !isLowerHex64(*digest)) return callInvalid();
    call.inputDigest = *digest;
    const auto root = json::string(entry, "workspaceRootId");
    if (!root || !uuid::isValid(*root)) return callInvalid();
    call.workspaceRootId = *root;
    // Read as a floating-point number so that a fractional value can be told apart and refused
    // below instead of being cut to an integer.
    const auto entryGeneration = json::number(entry, "connectionGeneration");
    if (!entryGeneration) return callInvalid();
    const auto status = json::string(entry, "status");
    if (!status) return callInvalid();
    call.status = *status;
    const auto approvalRequired = json::boolean(entry, "approvalRequired");
    if (!approvalRequired) return callInvalid();
    call.approvalRequired = *approvalRequired;
    const auto deadlineText = json::string(entry, "deadline");
    const auto deadline = deadlineText ? parseRfc3339(*deadlineText) : std::nullopt;
    if (!deadline) return callInvalid();
    call.deadline = *deadline;
    call.key = Key{generation, call.runId, call.toolCallId};

    // Not past its deadline, and of this connection's generation (the
    // supervisor's too).
    if (!(call.deadline > dispatch::nowMillis()) || std::trunc(*entryGeneration) != *entryGeneration ||
        *entryGeneration != static_cast<double>(generation)) {
        // A deadline equal to the present moment already counts as past. A generation written as
        // 3.0 matches 3, while 3.5 matches nothing.
        return callInvalid();
    }
    const std::int64_t supervisorGeneration = arguments_.supervisor ? arguments_.supervisor->generation() : 0;
    if (!generationMatches(generation, supervisorGeneration)) return callInvalid();
    // The digest of the canonical text (its failure passes unchanged).
    auto inputDigest = canonical::canonicalInputDigest(call.input);
    if (!inputDigest) return cloudFailure(inputDigest.error().code, inputDigest.error().message);
    // The digest is computed again from the input received, so the digest sent in later requests
    // about the call names the very input that the sidecar is given.
    if (*inputDigest != call.inputDigest) return callInvalid();
    return call;
}

CloudResult<void> DesktopCloudBridge::handleToolCall(const Json& entry, const std::string& connectionId,
                                                     const std::string& token, std::int64_t generation,
                                                     std::int64_t epoch) {
    using D = DesktopRemoteExecutionDisposition;
    // A failure returned from here becomes a tool_failed event in runWorkItem. Paths that have
    // emitted their own event, or that end quietly after an abort, return success, so the page is
    // not told twice.
    auto read = readToolCall(entry, connectionId, token, generation, epoch);
    if (!read) return Failure<DesktopCloudError>{read.error()};
    const ToolCall call = std::move(*read);
    // The host's workspace, compared exactly.
    {
        const Json current = authority();
        const Json* workspace = json::object(current, "workspace");
        // json::string gives an optional, so a workspace without a root id never equals the call's
        // and is refused as well.
        if (!workspace || json::string(*workspace, "rootId") != call.workspaceRootId) return callInvalid();
    }
    // Still the current connection; what the tool and status call for.
    if (!isCurrent(epoch)) return callInvalid();
    auto disposition = executionDisposition(call.toolName, call.status, call.approvalRequired);
    if (!disposition) return Failure<DesktopCloudError>{disposition.error()};

    // Nothing to do for a finished or aborted call.
    if (*disposition == D::terminal) return {};
    if (isAborted(call.key)) return {};
    if (auto current = assertCurrentGeneration(generation, epoch); !current) return current;

    // Mutations always pass this computer's own permission check, also
    // when the service says the call is already approved; only a question
    // the service asked gets the decision posted back.
    if (kMutationTools.count(call.toolName)) {
        const Json current = authority();
        // Taken before the question is put, so that stillCurrent can notice a change of account
        // while the answer is awaited.
        const std::optional<std::string> accountId = json::string(current, "accountId");
        // The call id is not part of the key: two "bash" calls of one run share it within an epoch
        // and generation, while another run, tool, generation or epoch gives a different one.
        const std::string approvalKey = "cloud:" + std::to_string(epoch) + ":" + std::to_string(generation) + ":" +
                                        call.runId + ":" + call.toolName;
        std::weak_ptr<DesktopCloudBridge> weak = weak_from_this();
        // The check holds its own copy of the call and a weak pointer, so it may be called after
        // this function has returned; once the bridge is gone it answers false.
        auto stillCurrentCheck = [weak, call, accountId] {
            auto self = weak.lock();
            return self && self->stillCurrent(call, accountId);
        };
        // Without an approval callback the answer is no, so mutations are denied rather than let
        // through.
        const bool approved = arguments_.nativeApproval &&
                              arguments_.nativeApproval(call.toolName, call.input, approvalKey, stillCurrentCheck);
        // The answer can take a long time, so the generation is checked again before a decision
        // goes out in the connection's name.
        if (auto current = assertCurrentGeneration(generation, epoch); !current) return current;
        if (*disposition == D::requestApprovalThenClaim) {
            const std::string decision = approved ? "approved" : "rejected";
            // The decision is part of the key, so an approval and a rejection of the same call are
            // not taken for repeats of one request.
            const std::string key = canonical::idempotencyKey(
                "desktop-approval", {call.conversationId, call.runId, call.toolCallId, decision});
            auto posted = postAboutCall(call, "approvals", Json{{"decision", decision}}, key);
            if (!posted) return Failure<DesktopCloudError>{posted.error()};
        }
        // A call the service had already approved and this computer allows too passes without an
        // event; its denial is still told.
        if (*disposition == D::requestApprovalThenClaim || !approved) {
            emit(Json{{"kind", approved ? "approval_granted" : "approval_denied"},
                      {"tool", call.toolName},
                      {"toolCallId", call.toolCallId}});
        }
        if (!approved) return {};
    }

    // Aborted or superseded while the decision was awaited?
    if (isAborted(call.key)) return {};
    if (auto current = assertCurrentGeneration(generation, epoch); !current) return current;

    // The claim.
    if (*disposition != D::readOnly) {
        // The claim comes after the local decision, so a denied mutation is never claimed. Reads
        // need no claim, as their status must already be "dispatched".
        auto allowed = claimDispatch(call);
        if (!allowed) return Failure<DesktopCloudError>{allowed.error()};
        if (auto current = assertCurrentGeneration(generation, epoch); !current) return current;
        if (!*allowed) {
            // The claim was answered but execution was not allowed, so the tool is not started and
            // the service gets an error result instead. These are variables because postResult
            // takes both by reference and may change them.
            Json uncertain{{"code", "DESKTOP_EXECUTION_OUTCOME_UNCERTAIN"}};
            bool isError = true;
            if (auto posted = postResult(call, uncertain, isError); !posted) return posted;
            emit(Json{{"kind", "tool_failed"},
                      {"tool", call.toolName},
                      {"toolCallId", call.toolCallId},
                      {"code", "DESKTOP_EXECUTION_OUTCOME_UNCERTAIN"}});
            return {};
        }
    }

    // Execution: record the invocation, then look for an abort under a
    // fresh lock, so an abort either finds the invocation or is found here.
    if (auto current = assertCurrentGeneration(generation, epoch); !current) return current;
    const std::string invocation = invocationId(call.runId, call.toolCallId);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        activeInvocationIds_[call.key] = invocation;
    }
    // No invoke has gone out yet at this point. The abort request names the id just recorded, and
    // its outcome is ignored.
    if (isAborted(call.key)) {
        (void)sidecarRequest("abort", Json{{"invocationId", invocation}}, kSidecarAbortTimeout,
                             DesktopAgentSidecarSupervisorSeam::kDefaultMaxResponseBytes);
        return {};
    }
    emit(Json{{"kind", "tool_started"}, {"tool", call.toolName}, {"toolCallId", call.toolCallId}});
    // The time left is measured only now, as approval and claim have used some of it. With 5000 ms
    // left the tool gets 5000 ms and the request waits 7 s, which leaves the sidecar time to
    // report its own timeout. If the deadline passed 3000 ms ago, the lower limits apply: 100 ms
    // and 1 s.
    const double remaining = call.deadline - dispatch::nowMillis();
    Json payload{{"authority", authority()},
                 {"invocationId", invocation},
                 {"tool", call.toolName},
                 {"input", call.input},
                 {"approval", true},
                 {"timeoutMs", std::max<std::int64_t>(100, static_cast<std::int64_t>(std::trunc(remaining)))}};
    auto invoked = sidecarRequest("invoke", payload, std::max(remaining / 1000.0 + 2, 1.0), kInvokeResponseBytes);

    Json result;
    bool isError = false;
    std::optional<DesktopCloudError> failure;
    if (invoked) {
        if (auto current = assertCurrentGeneration(generation, epoch); !current) {
            failure = current.error();
        } else {
            if (isAborted(call.key)) return {};
            // A reply without a "result" member still counts as success and is posted as null.
            const Json* value = invoked->is_object() ? json::member(*invoked, "result") : nullptr;
            result = value ? *value : Json(nullptr);
        }
    } else {
        failure = DesktopCloudError{invoked.error().code, invoked.error().message, DesktopCloudError::Origin::sidecar};
    }
    if (failure) {
        // An abort often shows up as a failed invocation, so it is looked for before the failure
        // is turned into a result; an aborted call posts nothing.
        if (isAborted(call.key)) return {};
        // A failure caused by a changed generation normally ends here, as the same check fails
        // again. Other failures continue and are posted as an error result.
        if (auto current = assertCurrentGeneration(generation, epoch); !current) return current;
        result = Json{{"code", errorPayload(*failure).first}};
        isError = true;
    }

    // The result, posted to the service and told to the page.
    if (auto posted = postResult(call, result, isError); !posted) return posted;
    // Looked at after posting, as postResult may have set it: a tool that succeeded but whose
    // result was too large is told as tool_failed.
    if (isError) {
        emit(Json{{"kind", "tool_failed"},
                  {"tool", call.toolName},
                  {"toolCallId", call.toolCallId},
                  {"code", result["code"]}});
    } else {
        emit(Json{{"kind", "tool_finished"}, {"tool", call.toolName}, {"toolCallId", call.toolCallId}});
    }
    return {};
}

// Repeats the conditions the call was admitted under, for use while an approval is pending: epoch,
// supervisor generation, deadline, account, workspace and abort. One that no longer holds is
// enough to make the question void.
bool DesktopCloudBridge::stillCurrent(const ToolCall& call, const std::optional<std::string>& accountId) {
    if (!isCurrent(call.epoch)) return false;
    const std::int64_t supervisorGeneration = arguments_.supervisor ? arguments_.supervisor->generation() : 0;
    if (supervisorGeneration != call.generation) return false;
    if (!(dispatch::nowMillis() < call.deadline)) return false;
    const Json current = authority();
    if (json::string(current, "accountId") != accountId) return false;
    const Json* workspace = json::object(current, "workspace");
    if (!workspace || json::string(*workspace, "rootId") != call.workspaceRootId) return false;
    return !isAborted(call.key);
}

Json DesktopCloudBridge::callBody(const ToolCall& call, Json extra) {
    // These fields tie each request to one connection, run and input. A member of `extra` with the
    // same name would replace one of them.
    Json body{{"connectionId", call.connectionId},     {"connectionGeneration", call.generation},
              {"conversationId", call.conversationId}, {"runId", call.runId},
              {"inputDigest", call.inputDigest},       {"workspaceRootId", call.workspaceRootId}};
    // Moved, not copied: a result may be large.
    for (auto& [key, value] : extra.items()) body[key] = std::move(value);
    return body;
}

CloudResult<Json> DesktopCloudBridge::postAboutCall(const ToolCall& call, const std::string& what, Json extra,
                                                    const std::string& idempotencyKey) {
    // Sends the token the call was polled with, not the one the bridge holds now. `what` is the
    // last path segment: "approvals", "dispatch" or "results".
    return request("POST", "/api/v1/desktop/tool-calls/" + call.toolCallId + "/" + what,
                   callBody(call, std::move(extra)), call.token, std::nullopt, idempotencyKey);
}

std::string DesktopCloudBridge::resultKey(const ToolCall& call) {
    // The result itself is not part of the key, so a success, its limited form and a refusal of
    // the same call all count as one answer.
    return canonical::idempotencyKey("desktop-result",
                                     {call.conversationId, call.runId, call.toolCallId, call.inputDigest});
}

// A result whose request fails is tried twice more under the same key, while
// the call is still this connection's and not aborted: the service keeps one.
// A body refused for its size is never sent again as it was: the result goes
// at once in its limited form (the tool ran; its result stays on this
// computer, named by its digest), or, should even that not fit, as a failure
// that names the size. `result` and `isError` become what was posted.
CloudResult<void> DesktopCloudBridge::postResult(const ToolCall& call, Json& result, bool& isError) {
    const std::string key = resultKey(call);
    int shrunk = 0;  // 1: the limited form, 2: the size failure
    // Counts ordinary failures only; a change of form does not use up a retry. At most five
    // requests go out: three that fail in the ordinary way and two refused for size.
    for (int attempt = 0;;) {
        auto posted = postAboutCall(call, "results", Json{{"result", result}, {"isError", isError}}, key);
        if (posted) return {};
        if (posted.error().code == kToolLimitCode && shrunk < 2) {
            // Built again just to measure it, as the posted body was moved into the request. If it
            // cannot be put in canonical form, the size is reported as 0.
            const auto body = canonical::canonicalJson(callBody(call, Json{{"result", result}, {"isError", isError}}));
            const std::int64_t bytes = body ? static_cast<std::int64_t>(body->size()) : 0;
            result = ++shrunk == 1 ? DesktopLocalTransport::limitedResult(result, call.toolName, bytes, kMaxBodyBytes,
                                                                          kMaxBodyBytes)
                                   : Json{{"code", kToolLimitCode}, {"requestBytes", bytes}, {"limitBytes", kMaxBodyBytes}};
            isError = true;
            continue;
        }
        // The first failure raises the count to 1 and waits 1 unit, the second raises it to 2 and
        // waits 2, and the third returns. A size refusal of the last form also lands here.
        if (attempt++ >= kResultRetries) return Failure<DesktopCloudError>{posted.error()};
        if (!sleepWhileCurrent(static_cast<double>(1 << (attempt - 1)) * environment_.timing.backoffUnit, call.epoch)) {
            return Failure<DesktopCloudError>{posted.error()};
        }
        if (isAborted(call.key)) return Failure<DesktopCloudError>{posted.error()};
        // Checked after the wait, since the connection may have been replaced meanwhile and the
        // call's token belongs to the old one.
        if (auto current = assertCurrentGeneration(call.generation, call.epoch); !current) return current;
    }
}

// An error means the reply could not be matched to this call, and nothing is run or posted. A
// false value is a well-formed refusal, which handleToolCall answers with an error result.
CloudResult<bool> DesktopCloudBridge::claimDispatch(const ToolCall& call) {
    const std::string key = canonical::idempotencyKey(
        "desktop-dispatch", {call.conversationId, call.runId, call.toolCallId, call.inputDigest});
    auto reply = postAboutCall(call, "dispatch", Json::object(), key);
    if (!reply) return Failure<DesktopCloudError>{reply.error()};
    const Json* dispatch = json::object(*reply, "dispatch");
    if (!dispatch) return claimInvalid();
    const auto conversation = json::string(*dispatch, "conversationId");
    // The call's ids are in lower case, so the reply's are lowered before comparing. The tool call
    // id below has no such form and must match exactly.
    if (!conversation || unicode::toLowerAscii(*conversation) != call.conversationId) return claimInvalid();
    const auto run = json::string(*dispatch, "runId");
    if (!run || unicode::toLowerAscii(*run) != call.runId) return claimInvalid();
    if (json::string(*dispatch, "toolCallId") != call.toolCallId) return claimInvalid();
    const auto executeAllowed = json::boolean(*dispatch, "executeAllowed");
    // A missing flag must not be read as false, since false makes the caller post a result.
    if (!executeAllowed) return claimInvalid();
    if (json::string(*dispatch, "status") != std::string("dispatched")) return claimInvalid();
    const auto claimedAt = json::string(*dispatch, "claimedAt");
    // The time only has to be readable; its value is not used.
    if (!claimedAt || !parseRfc3339(*claimedAt)) return claimInvalid();
    return *executeAllowed;
}

}  // namespace velmora
