// Remote aborts from the poll replies, and the page's spaces actions sent
// through this connection.
#include <algorithm>

#include "base/Uuid.h"
#include "cloud/DesktopCloudBridge.h"

namespace velmora {

// Marks for calls this computer is not handling (unknown, finished, of another
// generation) stay until that call comes back, so they are bounded: the
// oldest of them go first. A queued or executing call's mark is never dropped.
void DesktopCloudBridge::markAbortLocked(const Key& key) {
    pendingAbortIds_.insert(key);
    abortOrder_.push_back(key);
    std::size_t orphans = 0;
    for (const Key& marked : pendingAbortIds_) orphans += activeToolCallIds_.count(marked) ? 0 : 1;
    while (orphans > kMaxOrphanAbortMarks && !abortOrder_.empty()) {
        const Key oldest = abortOrder_.front();
        abortOrder_.pop_front();
        if (pendingAbortIds_.count(oldest) && !activeToolCallIds_.count(oldest)) {
            pendingAbortIds_.erase(oldest);
            --orphans;
        }
    }
    // The order list may hold keys already gone or repeated: keep it near the
    // size of the marks.
    if (abortOrder_.size() > 4 * kMaxOrphanAbortMarks) {
        std::set<Key> seen;
        std::deque<Key> kept;
        for (const Key& marked : abortOrder_) {
            if (pendingAbortIds_.count(marked) && seen.insert(marked).second) kept.push_back(marked);
        }
        abortOrder_ = std::move(kept);
    }
}

void DesktopCloudBridge::handleAbort(const Json& entry, std::int64_t generation) {
    const auto toolCallId = json::string(entry, "toolCallId");
    if (!toolCallId || !isValidToolCallId(*toolCallId)) return;
    const auto conversation = json::string(entry, "conversationId");
    if (!conversation || !uuid::isValid(*conversation)) return;
    const auto run = json::string(entry, "runId");
    const auto runId = run ? uuid::parse(*run) : std::nullopt;
    if (!runId) return;

    const Key key{generation, *runId, *toolCallId};
    std::optional<std::string> invocation;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        markAbortLocked(key);
        if (auto it = activeInvocationIds_.find(key); it != activeInvocationIds_.end()) invocation = it->second;
    }
    if (invocation) {
        (void)sidecarRequest("abort", Json{{"invocationId", *invocation}}, kSidecarAbortTimeout,
                             DesktopAgentSidecarSupervisorSeam::kDefaultMaxResponseBytes);
    }
    emit(Json{{"kind", "tool_abort_requested"}, {"toolCallId", *toolCallId}});
}

HostResult<Json> DesktopCloudBridge::spaceSyncAction(const Json& action) {
    // Every failure here is the bridge's own: the page sees it as a failed
    // desktop agent, unlike a host that has no bridge at all.
    auto failed = [](const DesktopCloudError& error) -> HostResult<Json> {
        const auto [code, message] = errorPayload(error);
        return Failure<HostError>{HostError(ErrorSource::Other, code, message)};
    };
    std::optional<std::string> id, token;
    std::int64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        id = connectionId_;
        token = connectionToken_;
        generation = connectionGeneration_;
    }
    if (!id || !token) return failed({"DESKTOP_OFFLINE", "This Mac is not connected to Cloud."});
    auto proof = readDeviceProof();
    if (!proof) return failed(proof.error());

    Json body = action.is_object() ? action : Json::object();
    body.erase("origin");
    body["connectionId"] = *id;
    body["connectionGeneration"] = generation;
    std::optional<std::string> key = json::string(body, "idempotencyKey");
    // A header value: printable ASCII only (no line breaks to split it).
    if (key && !std::all_of(key->begin(), key->end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; })) {
        return failed({"DESKTOP_CLOUD_REQUEST_FAILED", "Desktop Cloud request failed."});
    }
    auto reply = request("POST", "/api/v1/desktop/spaces/actions", body, *token, *proof, key);
    if (!reply) return failed(reply.error());
    return std::move(*reply);
}

}  // namespace velmora
