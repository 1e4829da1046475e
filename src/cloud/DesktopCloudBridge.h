// The cloud bridge: this computer's registered connection to the service.
//
// It registers as a desktop connection under "/api/v1/desktop/" with a stable
// device id and the device proof, keeps the connection alive with heartbeats,
// polls the tool calls and aborts the service addresses to it, executes the
// calls through the sidecar (asking the user where the permission mode wants
// it), posts their results, and relays the page's spaces actions.
//
// Threads and locks (the contract every caller relies on)
// - `start`, `stop`, `refreshAuthority` and `attach` are called on the main
//   thread and return at once: `stop` does its state step there and leaves
//   the sidecar aborts and the capability notice to a global utility queue.
// - The connection loop, its poll loop and the deletion of a stopped
//   connection run on the serial control queue
//   ("app.velmora.desktop.cloud-bridge"), one after another; a `stop` queues
//   the deletion behind the old loop and before the loop of a later `start`.
// - Remote tool calls run on the user-initiated global queue, at most two at a
//   time; a call waiting for the user keeps its slot. Admitted calls beyond
//   those two wait in the bridge's own line, holding no thread, and are
//   handed to the queue one by one as slots come free. At most
//   `kMaxWaitingCalls` wait: a call beyond them is answered at once, on the
//   poll loop, with a "DESKTOP_TOOL_LIMIT_EXCEEDED" failure result.
// - `request` (the one HTTP client) blocks its caller and must not run on the
//   main thread: it waits for the main queue to read the web view's cookies.
// - `stateLock_` guards every field from `running_` on. It is never held
//   across an HTTP call, a sidecar call, a call into the host or a wait, and
//   no other lock is taken while it is held.
// - Every loop, work item and deletion holds the bridge weakly between steps
//   and gives up once the run epoch or the connection generation it belongs
//   to is no longer current. Sleeps end early when the bridge stops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "cloud/DesktopCloudError.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopCloudBridgeSeam.h"
#include "platform/HttpClient.h"
#include "platform/SecretStore.h"

namespace velmora {

namespace platform {
class WebView;
}

// The identity of a remote tool call in the bridge's sets.
struct DesktopRemoteToolKey {
    std::int64_t generation = 0;
    std::string runId;  // lower case
    std::string toolCallId;
    auto operator<=>(const DesktopRemoteToolKey&) const = default;
};

enum class DesktopCloudConnectionRecovery { retrySameIdentity, reregisterAfterRotation, reregisterAtSupervisorGeneration, stop };

enum class DesktopRemoteExecutionDisposition { terminal, readOnly, requestApprovalThenClaim, claimWithoutApproval };

class DesktopCloudBridge final : public DesktopCloudBridgeSeam, public std::enable_shared_from_this<DesktopCloudBridge> {
public:
    // Waits and pauses, in seconds (tests shorten them).
    struct Timing {
        double requestTimeout = 42;     // outer bound of one request
        double cookieTimeout = 5;       // the main queue's cookie read
        double heartbeatInterval = 15;  // at most one heartbeat per interval
        double idlePause = 0.35;        // after a poll that brought nothing new
        double backoffUnit = 1;         // one step of the 1, 2, 4, 8, 15 back-off
        double cookieRestartDelay = 1;  // cookie changes within it restart once
    };

    // Where the device id lives (see DesktopCloudBridgeIdentity.cpp).
    struct Identity {
        std::shared_ptr<platform::SecretStore> secrets;
        // "app.velmora.desktop." in normal builds; "<bundle id>.desktop." in
        // isolated validation builds.
        std::string servicePrefix = std::string(kNormalServicePrefix);
        // Isolated validation builds with a location: the device-id file.
        std::optional<std::filesystem::path> identityFile;
        // A lock file that serialises creating the keyring item between
        // processes (the keyring has no add-if-absent); none: unserialised.
        std::optional<std::filesystem::path> creationLock;
    };

    struct Environment {
        std::shared_ptr<platform::HttpClient> http;
        Identity identity;
        Timing timing;
    };

    static constexpr std::string_view kNormalServicePrefix = "app.velmora.desktop.";
    static constexpr int kMaxBodyBytes = 262'144;
    static constexpr int kMaxReplyBytes = 524'288;
    static constexpr double kTransferSeconds = 40;  // libcurl's whole transfer
    static constexpr double kStallSeconds = 35;     // under one byte a second this long
    static constexpr double kCapabilitiesTimeout = 3;
    static constexpr double kSidecarAbortTimeout = 2;
    static constexpr std::size_t kInvokeResponseBytes = 2'097'152;
    // Abort marks kept for calls this computer is not handling.
    static constexpr std::size_t kMaxOrphanAbortMarks = 1024;
    // Remote calls handled at once, and admitted calls waiting for a slot.
    static constexpr std::size_t kExecutionSlots = 2;
    static constexpr std::size_t kMaxWaitingCalls = 64;
    static constexpr int kMaxRedirects = 10;

    // The bridge, or nothing when the device id cannot be obtained (the host
    // then tells the page the cloud is unavailable). Reads the keyring: call
    // it off the main thread.
    static std::shared_ptr<DesktopCloudBridge> create(Arguments arguments, Environment environment);
    ~DesktopCloudBridge() override;

    // --- DesktopCloudBridgeSeam ---
    Json publicCapabilities(Json local) override;
    void attach(std::weak_ptr<platform::WebView> webView) override;
    void start() override;
    void stop() override;
    void refreshAuthority() override;
    HostResult<Json> spaceSyncAction(const Json& action) override;

    // --- The HTTP client (DesktopCloudBridgeClient.cpp) ---
    // One request below "/api/v1/desktop/" on the cloud origin; the reply
    // object. Blocks; never on the main thread.
    CloudResult<Json> request(const std::string& method, const std::string& path, const std::optional<Json>& body,
                              const std::optional<std::string>& token, const std::optional<std::string>& deviceProof,
                              const std::optional<std::string>& idempotencyKey);
    // The Cookie header the web view would send to `url`; none when no cookie
    // matches.
    CloudResult<std::optional<std::string>> matchingCookieHeader(const std::string& url);
    static std::pair<std::string, std::string> errorPayload(const DesktopCloudError& error);
    // The origin of a URL: scheme and host lower-cased, the port unless 443.
    static std::string originString(std::string_view url);

    // --- Device identity (DesktopCloudBridgeIdentity.cpp) ---
    static std::string deviceService(const Identity& identity) { return identity.servicePrefix + "device-id"; }
    static std::string proofService(const Identity& identity) { return identity.servicePrefix + "device-proof"; }
    static CloudResult<std::string> stableDeviceId(const Identity& identity, const std::string& origin);
    static CloudResult<std::string> keychainSecret(platform::SecretStore* secrets, const std::string& service,
                                                   const std::string& account);
    static std::optional<std::string> validDeviceId(std::string_view candidate);
    // Isolated builds: `applicationSupport`/`folderName`/desktop-agent/device-id,
    // none when the folder name is not a plain name.
    static std::optional<std::filesystem::path> deviceIdentityFileURL(const std::filesystem::path& applicationSupport,
                                                                      const std::string& folderName);
    static CloudResult<std::optional<std::string>> readPersistedDeviceId(const std::filesystem::path& file);
    static CloudResult<void> persistDeviceId(const std::string& id, const std::filesystem::path& file);

    // --- Loops (DesktopCloudBridgeLoops.cpp) ---
    static DesktopCloudConnectionRecovery connectionRecovery(const std::string& errorCode,
                                                             std::optional<std::int64_t> connectionGeneration,
                                                             std::int64_t supervisorGeneration);
    // The back-off step after sleeping `delay` units.
    static std::uint32_t nextBackoff(std::uint32_t delay) { return delay * 2 < 15 ? delay * 2 : 15; }

    // --- Remote tool calls (DesktopCloudBridgeToolCalls.cpp) ---
    // The tools this computer runs for the service: what registration
    // offers and what a remote call may name.
    static bool isLocalTool(std::string_view tool);
    static bool isValidToolCallId(std::string_view id);
    static bool generationMatches(std::int64_t connectionGeneration, std::int64_t supervisorGeneration) {
        return connectionGeneration > 0 && connectionGeneration == supervisorGeneration;
    }
    static CloudResult<DesktopRemoteExecutionDisposition> executionDisposition(const std::string& tool,
                                                                              const std::string& status,
                                                                              bool approvalRequired);
    // Milliseconds since 1970 of an RFC 3339 date-time with a zone.
    static std::optional<double> parseRfc3339(std::string_view text);
    // "cloud-" + sha256Hex(runId + NUL + toolCallId).
    static std::string invocationId(const std::string& runId, const std::string& toolCallId);

    // Tests: the connection as the bridge holds it.
    struct ConnectionSnapshot {
        bool running = false;
        std::int64_t epoch = 0;
        std::optional<std::string> connectionId;
        std::int64_t generation = 0;
        std::int64_t afterSequence = 0;
        std::size_t activeCalls = 0;
        std::size_t abortMarks = 0;
    };
    ConnectionSnapshot snapshot() const;
    const std::string& deviceId() const { return deviceId_; }
    // The poll loop's hand-over points (tests drive them directly too).
    void handleAbort(const Json& entry, std::int64_t generation);
    bool enqueueToolCall(const Json& entry, const std::string& connectionId, const std::string& token,
                         std::int64_t generation, std::int64_t epoch);

private:
    struct ConstructionKey {};

public:
    DesktopCloudBridge(ConstructionKey, Arguments arguments, Environment environment, std::string deviceId);

private:
    using Key = DesktopRemoteToolKey;

    // Lifecycle (DesktopCloudBridge.cpp).
    void stopLocked(std::optional<std::pair<std::string, std::string>>& deleted, std::int64_t& deletedGeneration,
                    std::vector<std::string>& invocations);
    void abortInvocations(const std::vector<std::string>& invocations);
    CloudResult<Json> localCapabilities();
    void emitPublicCapabilityChange();
    void clearConnectionState();
    CloudResult<void> assertCurrentGeneration(std::int64_t generation, std::int64_t epoch);
    void emit(const Json& event);
    Json authority();
    // Waits `seconds` unless the bridge stops or its epoch moves on; whether
    // the epoch is still current and running afterwards.
    bool sleepWhileCurrent(double seconds, std::int64_t epoch);
    bool isCurrent(std::int64_t epoch) const;
    void scheduleCookieRestart();

    // Loops (DesktopCloudBridgeLoops.cpp).
    void connectionLoop(std::int64_t epoch);
    CloudResult<void> registerConnection(std::int64_t epoch, std::uint32_t& delay);
    CloudResult<void> pollLoop(const std::string& connectionId, const std::string& token, std::int64_t generation,
                               std::int64_t epoch, std::uint32_t& delay);
    CloudResult<std::string> readDeviceProof();

    // Remote tool calls (DesktopCloudBridgeToolCalls.cpp).
    struct ToolCall;
    // An admitted call as the poll loop handed it over.
    struct Admitted {
        Key key;
        Json entry;
        std::string connectionId;
        std::string token;
        std::int64_t generation = 0;
        std::int64_t epoch = 0;
    };
    void startWorkItem(Admitted call);
    void runWorkItem(const Admitted& call);
    void refuseToolCall(const Admitted& call);
    CloudResult<ToolCall> readToolCall(const Json& entry, const std::string& connectionId, const std::string& token,
                                       std::int64_t generation, std::int64_t epoch);
    CloudResult<void> handleToolCall(const Json& entry, const std::string& connectionId, const std::string& token,
                                     std::int64_t generation, std::int64_t epoch);
    CloudResult<bool> claimDispatch(const ToolCall& call);
    CloudResult<Json> postAboutCall(const ToolCall& call, const std::string& what, Json extra,
                                    const std::string& idempotencyKey);
    static Json callBody(const ToolCall& call, Json extra);
    // The idempotency key of a call's result, whichever path posts it.
    static std::string resultKey(const ToolCall& call);
    CloudResult<void> postResult(const ToolCall& call, Json& result, bool& isError);
    bool isAborted(const Key& key) const;
    bool stillCurrent(const ToolCall& call, const std::optional<std::string>& accountId);
    void markAbortLocked(const Key& key);
    HostResult<Json> sidecarRequest(const std::string& action, const Json& payload, double timeout,
                                    std::size_t maxResponseBytes);

    const Arguments arguments_;
    const std::string origin_;  // originString of the cloud origin
    const Environment environment_;
    const std::string deviceId_;
    std::shared_ptr<dispatch::Queue> controlQueue_;

    // Main thread only.
    std::shared_ptr<void> cookieObservation_;
    bool cookieRestartPending_ = false;

    mutable std::mutex stateLock_;
    std::condition_variable stateChanged_;  // wakes sleeps when the epoch moves
    std::weak_ptr<platform::WebView> webView_;
    bool running_ = false;
    std::int64_t runEpoch_ = 0;
    std::optional<std::string> connectionId_;
    std::optional<std::string> connectionToken_;
    std::int64_t connectionGeneration_ = 0;
    std::int64_t afterSequence_ = 0;
    std::map<Key, std::string> activeInvocationIds_;
    std::set<Key> activeToolCallIds_;
    std::set<Key> pendingAbortIds_;
    std::size_t executing_ = 0;     // work items holding a slot
    std::deque<Admitted> waiting_;  // admitted calls waiting for a slot
    std::deque<Key> abortOrder_;  // marks in the order they were set (may hold stale keys)
};

}  // namespace velmora
