// The once-only bookkeeping of a metered tool call, from dispatch to a
// confirmed receipt, and the re-delivery of results still unconfirmed when
// the service has ended the run.
#include "metered/runtime/DesktopPublicRuntime.h"

#include <algorithm>
#include <regex>

namespace velmora {

namespace {

// Length must be 1 to 80 and the ranges are compared byte by byte, so any non-ASCII text fails.
// With upperOnly the first character must be a capital letter: "IPC_TIMEOUT" passes, while "_X"
// and "9A" fail. The looser mode takes letters, digits and underscores at any position.
bool matchesCode(const std::string& code, bool upperOnly) {
    if (code.empty() || code.size() > 80) return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        const bool digit = c >= '0' && c <= '9';
        if (upperOnly) {
            if (i == 0 ? !upper : !(upper || digit || c == '_')) return false;
        } else if (!(upper || lower || digit || c == '_')) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string DesktopPublicRuntime::toolErrorCode(const MeteredError& error) {
    std::string code = error.isBridgeError() ? error.code : json::string(error.payload(), "code").value_or("TOOL_FAILED");
    // These names are mapped before the pattern test because they would pass it and go out
    // unchanged.
    if (code == "ENOENT") return "FILE_NOT_FOUND";
    if (code == "EACCES" || code == "EPERM") return "FILE_ACCESS_DENIED";
    if (matchesCode(code, false)) return code;
    return "TOOL_FAILED";
}

// Anything except the exact time-limit code, a missing code included, is reported as the general
// stop.
std::string DesktopPublicRuntime::serviceStopCode(const Json& event) {
    return json::string(event, "code") == std::string("task_time_limit_reached") ? "task_time_limit_reached"
                                                                                   : "task_stopped_by_service";
}

// The flags are tested and the entry is written under one hold of lock_, so a call is either
// refused or on record before its tool may run. reconcileResults takes its ids from this map, so a
// call that skips this step would not be delivered again there.
MeteredResult<void> DesktopPublicRuntime::markDispatched(const std::string& runId, const std::string& toolCallId,
                                                         const std::string& toolName) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runs_.find(runId);
    if (it == runs_.end() || it->second.cancelled || it->second.executionFenced) {
        return Failure<MeteredError>{MeteredError("TOOL_ABORTED", "Task stopped.")};
    }
    it->second.dispatched[toolCallId] = toolName;
    return {};
}

// A call noted here counts as pending in pendingCalls until storeResult files a result under the
// same id.
void DesktopPublicRuntime::noteCall(const std::string& runId, const std::string& toolCallId) {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = runs_.find(runId); it != runs_.end()) it->second.calls.insert(toolCallId);
}

// A second result for the same id replaces the first, while a missing activity leaves an earlier
// one in place. Storing does not mark the call as reported; reconcileResults does that once a
// receipt matches.
void DesktopPublicRuntime::storeResult(const std::string& runId, const std::string& toolCallId, const Json& result,
                                       const std::optional<Json>& activity) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = runs_.find(runId);
    if (it == runs_.end()) return;
    it->second.results[toolCallId] = result;
    if (activity) it->second.activities[toolCallId] = *activity;
}

void DesktopPublicRuntime::acceptResultReceipt(const std::string& runId, const Json& receipt) {
    if (json::boolean(receipt, "terminal") == true) observeRemoteTerminal(runId, receipt);
}

// Reduces a result to isError plus, where recognised, a status and a code, so no free text or file
// content goes into the fact. Later steps override earlier ones:
// {"status":"committed","code":"IPC_TIMEOUT"} first takes "committed" and then ends as "unknown",
// because that code means the outcome cannot be vouched for.
Json DesktopPublicRuntime::reconciliationFact(const Json& result, const std::string& tool) {
    static const std::set<std::string> statuses = {"committed", "unknown",        "denied",   "cancelled",
                                                   "not_applied", "record_changed", "not_found"};
    static const std::set<std::string> unknownCodes = {"REQUEST_OUTCOME_UNCERTAIN", "IPC_TIMEOUT",
                                                       "TOOL_TIMEOUT",              "TOOL_RESULT_UNCONFIRMED",
                                                       "APP_MUTATION_UNKNOWN",      "APP_APPROVAL_PENDING"};
    const Json projection = projectToolResult(Json::object(), tool, std::nullopt, result, std::nullopt);
    const Json upload = tool == "browser" ? browserUploadResult(result) : result;
    // If the browser projection is not an object the raw result is used, and if that is not one
    // either, an empty object, so the lookups below always have an object to read.
    const Json object = upload.is_object() ? upload : (result.is_object() ? result : Json::object());
    Json fact{{"isError", json::boolean(projection, "isError") == true}};
    auto status = json::string(projection, "appLibraryResultStatus");
    if (!status) status = json::string(object, "status");
    if (status && statuses.count(*status)) fact["status"] = *status;
    // A code that fails the strict pattern is left out of the fact, and the status chosen above
    // stands.
    if (auto code = json::string(object, "code"); code && matchesCode(*code, true)) {
        fact["code"] = *code;
        if (unknownCodes.count(*code)) fact["status"] = "unknown";
    }
    // A null result has no status or code of its own, so it must be marked here or the fact would
    // not show that the outcome is open.
    if (result.is_null()) fact["status"] = "unknown";
    return fact;
}

// Sends the stored results one at a time and stops at the first failure, leaving later ids for
// another call, which skips those already in reported. Success is also returned when there is
// nothing to do here: the run is gone, not ended by the service, cancelled, in fallback or without
// a lease.
MeteredResult<void> DesktopPublicRuntime::reconcileResults(const std::string& runId) {
    std::string epoch;
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = runs_.find(runId);
        if (it == runs_.end()) return {};
        const Run& r = it->second;
        if (!r.serverEnded || r.cancelled || r.fallback || !r.lease) return {};
        epoch = r.lease->epoch();
        for (const auto& [id, tool] : r.dispatched) ids.push_back(id);
    }
    // Gives a fixed sending order by plain string comparison, so "call-10" goes before "call-2".
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) {
        Json result;
        std::string tool;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = runs_.find(runId);
            if (it == runs_.end()) continue;
            Run& r = it->second;
            // The lock was free during the previous request, so the run's state is tested again
            // for each id. An id claimed by another pass or still without a result is skipped here
            // and left to the pending check at the end.
            if (!r.serverEnded || r.cancelled || r.fallback || r.reported.count(id) || r.reporting.count(id) ||
                !r.results.count(id)) {
                continue;
            }
            // Claiming the id under the same lock as the test keeps two passes from sending it at
            // once. Every path below must give the claim back through unmark, or the id would be
            // skipped from then on.
            r.reporting.insert(id);
            result = r.results[id];
            tool = r.dispatched[id];
        }
        // Looks the run up again because it may have been erased during the request. The claim is
        // dropped and reported is set under one lock, so no other pass can find the id in neither
        // set and send it again.
        const auto unmark = [&](bool reported) {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = runs_.find(runId);
            if (it == runs_.end()) return;
            it->second.reporting.erase(id);
            if (reported) it->second.reported.insert(id);
        };
        if (stopped(runId)) {
            unmark(false);
            continue;
        }
        // The request runs without lock_, so other threads can go on using runs_ while it is in
        // flight.
        auto receipt = call("tool-result",
                            Json{{"runId", runId},
                                 {"toolCallId", id},
                                 {"result", reconciliationFact(result, tool)},
                                 {"clientLeaseEpoch", epoch}},
                            "POST");
        if (!receipt) {
            unmark(false);
            return Failure<MeteredError>{receipt.error()};
        }
        // All three must hold: the run is over, the service kept the result, and the receipt names
        // the lease epoch copied at the start. A reply with terminal true but no resultRetained is
        // treated as uncertain, and the id can be sent again later.
        if (json::boolean(*receipt, "terminal") == true && json::boolean(*receipt, "resultRetained") == true &&
            DesktopRunLease::identity(*receipt) == epoch) {
            unmark(true);
            continue;
        }
        unmark(false);
        return Failure<MeteredError>{MeteredError(kUncertainCode, "The original result receipt is unconfirmed.")};
    }
    // Ids skipped in the loop must not pass for delivered, so the run is looked at once more
    // before success is returned. A run erased meanwhile leaves nothing pending.
    bool pending = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto it = runs_.find(runId); it != runs_.end()) pending = pendingReports(it->second);
    }
    if (pending) {
        return Failure<MeteredError>{MeteredError(kUncertainCode, "An in-flight result or its receipt remains unconfirmed.")};
    }
    return {};
}

// Returns the noted calls that have no result: calls a, b and c with a result for b give a and c.
// It takes no lock, though noteCall and storeResult change these members under lock_, so the
// caller must hold the lock or pass a copy.
std::vector<std::string> DesktopPublicRuntime::pendingCalls(const Run& run) {
    std::vector<std::string> pending;
    for (const auto& id : run.calls) {
        if (!run.results.count(id)) pending.push_back(id);
    }
    std::sort(pending.begin(), pending.end());
    return pending;
}

void DesktopPublicRuntime::cancelPendingInvocations(const Run& run) {
    std::vector<std::string> pending = pendingCalls(run);
    if (pending.empty() || !collaborators_.supervisor) return;
    auto supervisor = collaborators_.supervisor;
    const std::int64_t generation = run.generation;
    // The aborts go out one after another on a global queue, so the caller does not wait for them.
    // The block captures copies of the supervisor, ids and generation, and so does not depend on
    // the run record, which may be erased before it runs. Replies are ignored.
    dispatch::global(dispatch::QoS::UserInitiated).async([supervisor, pending, generation] {
        for (const auto& id : pending) {
            (void)supervisor->request("abort", Json{{"invocationId", "public-" + id}}, 2.0, generation);
        }
    });
}

}  // namespace velmora
