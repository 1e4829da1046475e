// The connection loop (registration, recovery and back-off) and the poll loop
// (heartbeats, tool calls and aborts) of one run epoch, on the control queue.
#include <algorithm>
#include <array>

#include "base/Unicode.h"
#include "base/Uuid.h"
#include "cloud/DesktopCloudBridge.h"

namespace velmora {
namespace {

// "^[A-Za-z0-9_-]{43}$": a device proof and a connection token.
bool isBase64Url43(std::string_view text) {
    // The length is tested first, so the scan sees at most 43 characters; 43 is what 32 bytes take
    // in base64url without "=" padding. The lambda takes unsigned char because std::isalnum is
    // undefined for negative values.
    return text.size() == 43 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '_' || c == '-';
           });
}

// Stands both for a reply that fails its checks and for a registration overtaken by another epoch.
// Its code is in neither list of connectionRecovery.
Failure<DesktopCloudError> connectionInvalid() {
    return cloudFailure("DESKTOP_CONNECTION_INVALID", "The Cloud connection response is invalid.");
}

// An array whose entries are all objects; any other entry voids it.
std::vector<Json> objectsOf(const Json* array) {
    if (!array) return {};
    std::vector<Json> out;
    for (const Json& entry : *array) {
        if (!entry.is_object()) return {};
        out.push_back(entry);
    }
    return out;
}

}  // namespace

// The generations are compared before the code is looked at: a connection of generation 3 under a
// supervisor of generation 4 is registered anew whatever the error was, even "access_denied". An
// absent or non-positive generation on either side skips that comparison and leaves the decision
// to the code. A code in neither list means a retry.
DesktopCloudConnectionRecovery DesktopCloudBridge::connectionRecovery(const std::string& errorCode,
                                                                      std::optional<std::int64_t> connectionGeneration,
                                                                      std::int64_t supervisorGeneration) {
    using R = DesktopCloudConnectionRecovery;
    if (connectionGeneration && *connectionGeneration > 0 && supervisorGeneration > 0 &&
        *connectionGeneration != supervisorGeneration) {
        return R::reregisterAtSupervisorGeneration;
    }
    static const std::array<std::string_view, 6> rotate = {
        "desktop_connection_not_found", "desktop_connection_revoked", "desktop_connection_stale",
        "desktop_connection_expired", "desktop_connection_generation_stale", "generation_stale"};
    static const std::array<std::string_view, 8> halt = {
        "desktop_device_proof_required", "desktop_device_proof_interaction_required",
        "desktop_device_id_interaction_required", "desktop_cloud_url_invalid", "origin_not_allowed",
        "host_not_allowed", "access_denied", "account_suspended"};
    // The lists are in lower case, while codes made by the bridge, such as
    // DESKTOP_DEVICE_PROOF_REQUIRED, are in upper case.
    const std::string code = unicode::toLowerAscii(errorCode);
    if (std::find(rotate.begin(), rotate.end(), code) != rotate.end()) return R::reregisterAfterRotation;
    if (std::find(halt.begin(), halt.end(), code) != halt.end()) return R::stop;
    return R::retrySameIdentity;
}

// A stored proof of the wrong shape gets a code from the halt list, so the connection loop ends
// instead of sending it. A failed keychain read passes on with its own error.
CloudResult<std::string> DesktopCloudBridge::readDeviceProof() {
    auto proof = keychainSecret(environment_.identity.secrets.get(), proofService(environment_.identity), origin_);
    if (!proof) return proof;
    if (!isBase64Url43(*proof)) return cloudFailure("DESKTOP_DEVICE_PROOF_REQUIRED", "Desktop device proof is unavailable.");
    return proof;
}

// Each pass polls when a connection is kept and registers when none is, so a successful
// registration leads straight to polling on the next pass. Failures alone reach the recovery and
// the sleep. The delay is counted in back-off units and passed by reference, so progress inside
// either call sets it back to 1.
void DesktopCloudBridge::connectionLoop(std::int64_t epoch) {
    using R = DesktopCloudConnectionRecovery;
    std::uint32_t delay = 1;
    if (!isCurrent(epoch)) return;
    for (;;) {
        std::optional<std::string> id, token;
        std::int64_t generation = 0;
        {
            // The three values are copied under one lock together with the epoch check, so they
            // belong to one connection; the requests then run without the lock.
            std::lock_guard<std::mutex> guard(stateLock_);
            if (runEpoch_ != epoch) return;
            id = connectionId_;
            token = connectionToken_;
            generation = connectionGeneration_;
        }
        CloudResult<void> outcome =
            id && token ? pollLoop(*id, *token, generation, epoch, delay) : registerConnection(epoch, delay);
        if (!outcome) {
            std::optional<std::int64_t> failedGeneration;
            {
                std::lock_guard<std::mutex> guard(stateLock_);
                // Stays empty after a failed registration, when no connection is kept; the error
                // code alone then decides.
                if (connectionId_) failedGeneration = connectionGeneration_;
            }
            const std::string code = errorPayload(outcome.error()).first;
            const std::int64_t supervisorGeneration = arguments_.supervisor ? arguments_.supervisor->generation() : 0;
            const R decision = connectionRecovery(code, failedGeneration, supervisorGeneration);
            // This must come before the state is cleared: if another epoch began during the
            // request, its connection would be dropped by this loop.
            if (!isCurrent(epoch)) return;

            // Read after the call has returned, so a poll that made progress before it failed
            // waits one unit again.
            double slept = delay;
            switch (decision) {
            case R::retrySameIdentity:
                emit(Json{{"kind", "desktop_cloud_reconnecting"}, {"code", code}});
                break;
            case R::reregisterAfterRotation:
            case R::reregisterAtSupervisorGeneration:
            case R::stop:
                clearConnectionState();
                emit(Json{{"kind", "desktop_cloud_disconnected"}, {"code", code}});
                emitPublicCapabilityChange();
                if (decision == R::stop) return;
                // The supervisor rotates only if the failed generation is still its own; a missing
                // one counts as its own. With both at 5, an expired connection causes a rotation
                // before the next registration. Without a supervisor, or when it cannot rotate,
                // the loop ends.
                if (decision == R::reregisterAfterRotation &&
                    failedGeneration.value_or(supervisorGeneration) == supervisorGeneration) {
                    if (!arguments_.supervisor || !arguments_.supervisor->rotateGeneration()) {
                        emit(Json{{"kind", "desktop_cloud_disconnected"}, {"code", "DESKTOP_CONNECTION_GENERATION_STALE"}});
                        return;
                    }
                }
                delay = 1;
                slept = 1;
                break;
            }
            if (!sleepWhileCurrent(slept * environment_.timing.backoffUnit, epoch)) return;
            // The next delay is derived from the wait just made, not from the delay held before
            // the switch, which a new registration resets.
            delay = nextBackoff(static_cast<std::uint32_t>(slept));
        }
        if (!isCurrent(epoch)) return;
    }
}

// The proof and the capabilities are read before anything is sent, so a local failure costs no
// request. State is written only at the end, once the reply has passed its checks.
CloudResult<void> DesktopCloudBridge::registerConnection(std::int64_t epoch, std::uint32_t& delay) {
    auto proof = readDeviceProof();
    if (!proof) return Failure<DesktopCloudError>{proof.error()};
    auto capabilities = localCapabilities();
    if (!capabilities) return Failure<DesktopCloudError>{capabilities.error()};
    const Json& local = *capabilities;

    const std::int64_t supervisorGeneration = arguments_.supervisor ? arguments_.supervisor->generation() : 0;
    const std::int64_t generation = json::integer(local, "generation").value_or(supervisorGeneration);
    const std::string mode = json::string(local, "mode").value_or("chat");
    // Stays a JSON null when there is no workspace or it has no root, so the field is still
    // present in the body.
    Json rootId = nullptr;
    bool shellReady = false;
    if (const Json* workspace = json::object(local, "workspace")) {
        if (auto root = json::string(*workspace, "rootId")) rootId = *root;
        shellReady = json::boolean(*workspace, "shellSandboxReady").value_or(false);
    }
    Json tools = Json::array();
    if (const Json* listed = json::array(local, "tools")) {
        // get_ref throws on an entry that is not a string, so one such entry leaves the offered
        // list empty. Among strings, names outside the local tools are dropped: "read" and "foo"
        // offer just "read".
        const bool allStrings = std::all_of(listed->begin(), listed->end(), [](const Json& t) { return t.is_string(); });
        if (allStrings) {
            for (const Json& tool : *listed) {
                if (isLocalTool(tool.get_ref<const std::string&>())) tools.push_back(tool);
            }
        }
    }
    Json body{{"deviceId", deviceId_},          {"connectionGeneration", generation}, {"desktopMode", mode},
              {"workspaceRootId", rootId},      {"tools", std::move(tools)},           {"shellSandboxReady", shellReady}};
    auto reply = request("POST", "/api/v1/desktop/connections", body, std::nullopt, *proof, std::nullopt);
    if (!reply) return Failure<DesktopCloudError>{reply.error()};
    if (!isCurrent(epoch)) return connectionInvalid();

    const Json* connection = json::object(*reply, "connection");
    const auto id = connection ? json::string(*connection, "id") : std::nullopt;
    // The top-level token first, then the one inside the connection.
    auto token = json::string(*reply, "connectionToken");
    if (!token && connection) token = json::string(*connection, "connectionToken");
    // The id must be a UUID because pollLoop puts it into its request paths as it is.
    if (reply->empty() || !id || !uuid::isValid(*id) || !token || !isBase64Url43(*token)) return connectionInvalid();
    {
        // Checked again under the lock that keeps it: a stop since the check
        // above would otherwise find no connection to end, and the stopped
        // bridge would keep this one.
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!running_ || runEpoch_ != epoch) return connectionInvalid();
        connectionId_ = *id;
        connectionToken_ = *token;
        connectionGeneration_ = generation;
        // The sequence belongs to one connection, so a new one is read from its beginning.
        afterSequence_ = 0;
    }
    emit(Json{{"kind", "desktop_cloud_connected"}, {"connectionId", *id}, {"generation", generation}});
    emitPublicCapabilityChange();
    delay = 1;
    return {};
}

// Returns success only when the epoch has ended; a failure leaves the connection state as it is,
// for connectionLoop to keep or clear.
CloudResult<void> DesktopCloudBridge::pollLoop(const std::string& connectionId, const std::string& token,
                                               std::int64_t generation, std::int64_t epoch, std::uint32_t& delay) {
    const std::string base = "/api/v1/desktop/connections/" + connectionId;
    std::optional<double> lastHeartbeat;  // the distant past
    while (isCurrent(epoch)) {
        if (auto current = assertCurrentGeneration(generation, epoch); !current) return current;
        const double now = dispatch::monotonicNow();
        if (!lastHeartbeat || now - *lastHeartbeat >= environment_.timing.heartbeatInterval) {
            auto beat = request("POST", base + "/heartbeat", Json{{"connectionGeneration", generation}}, token,
                                std::nullopt, std::nullopt);
            if (!beat) return Failure<DesktopCloudError>{beat.error()};
            // Taken after the reply, so the interval runs from the end of the heartbeat. The
            // monotonic clock keeps a changed system time from skewing it.
            lastHeartbeat = dispatch::monotonicNow();
            delay = 1;
        }
        std::int64_t after = 0;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            after = afterSequence_;
        }
        auto reply = request("GET", base + "/tool-calls?afterSequence=" + std::to_string(after), std::nullopt, token,
                             std::nullopt, std::nullopt);
        if (!reply) return Failure<DesktopCloudError>{reply.error()};
        delay = 1;

        const std::vector<Json> aborts = objectsOf(json::array(*reply, "aborts"));
        const std::vector<Json> calls = objectsOf(json::array(*reply, "toolCalls"));
        for (const Json& entry : aborts) handleAbort(entry, generation);
        bool queued = false;
        // The call stands to the left of "||", so each entry is offered for admission even after
        // an earlier one was queued; the other way round, the rest would be skipped.
        for (const Json& entry : calls) queued = enqueueToolCall(entry, connectionId, token, generation, epoch) || queued;
        if (auto next = json::number(*reply, "nextSequence")) {
            std::lock_guard<std::mutex> guard(stateLock_);
            // Never lowered; a value beyond the integers is ignored.
            if (*next >= 0 && *next < 9.0e18) {
                // The upper bound lies below the largest 64-bit integer, since casting a double
                // out of range is undefined. With 12 kept, a reply of 9 leaves 12 and a reply of
                // 15 gives 15.
                afterSequence_ = std::max(afterSequence_, static_cast<std::int64_t>(*next));
            }
        }
        // After an abort or a newly admitted call the next poll follows at once. A reply that
        // merely repeats calls already in hand queues nothing, so it pauses like an empty one.
        if (aborts.empty() && !queued) {
            if (!sleepWhileCurrent(environment_.timing.idlePause, epoch)) break;
        }
    }
    return {};
}

}  // namespace velmora
