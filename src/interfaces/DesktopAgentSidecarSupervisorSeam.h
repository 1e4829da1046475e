// What the agent host asks of the sidecar supervisor.
//
// Thread safety: every operation may be called from any thread, but all but
// `sessionId`, `generation` and `setOnEvent` block their caller (socket
// exchanges, process waits, the ready deadline) and must run off the main
// queue; `stop` is the one exception the host makes, at process exit.
// `generation` is read under the supervisor's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "interfaces/HostError.h"

namespace velmora {

class DesktopAgentSidecarSupervisorSeam {
public:
    static constexpr std::size_t kDefaultMaxResponseBytes = 2'097'152;

    virtual ~DesktopAgentSidecarSupervisorSeam() = default;
    virtual std::string sessionId() const = 0;
    virtual std::int64_t generation() const = 0;
    // Whether a request's failure code is the exchange's own ("IPC_..."): the
    // sidecar may or may not have acted on the request. Any other code is
    // the sidecar's answer.
    static bool isTransportFailure(std::string_view code) { return code.starts_with("IPC_"); }

    // One IPC request; the reply's "result" (or null) on success.
    virtual HostResult<Json> request(const std::string& action, const Json& payload, double timeoutSeconds,
                                     std::optional<std::int64_t> generationOverride = std::nullopt,
                                     std::size_t maxResponseBytes = kDefaultMaxResponseBytes) = 0;
    // The receiver of lifecycle events; may be called on any thread, with the
    // supervisor's lock held, so it must not call back synchronously.
    virtual void setOnEvent(std::function<void(Json)> onEvent) = 0;

    // Launches the sidecar of the current generation unless it runs.
    virtual HostResult<void> start() = 0;
    // Polls "health" until it answers or `timeoutSeconds` pass; fails with
    // the last failure.
    virtual HostResult<void> waitUntilReady(double timeoutSeconds) = 0;
    // Stops the sidecar (bounded); never fails and may be called again.
    virtual void stop() = 0;
    // Stops, advances the generation and launches again; raises
    // "sidecar_restarted" on success.
    virtual HostResult<void> restart() = 0;
    // Asks the sidecar to go quiet for an update and waits (bounded) for its
    // clean exit; "UPDATE_BUSY" or "UPDATE_EXIT_UNCONFIRMED" when it will
    // not. The sidecar stays stopped on success.
    virtual HostResult<void> stopForUpdate() = 0;
    // Advances the generation without a new process; the new generation.
    virtual HostResult<std::int64_t> rotateGeneration() = 0;
    // The sidecar's idle-run reconciliation reply.
    virtual HostResult<Json> reconcileIdleRuns() = 0;
    // Announces the saved user-model connections to `generation` and queues
    // the hydration of their keys: "unconfirmed" or "unconfigured". Enters
    // the owner configuration queue synchronously: never call it there.
    virtual HostResult<std::string> prepareOwnerAuthority(std::int64_t generation) = 0;
    // Removes a user-model connection: the sidecar first, then its key. The
    // sidecar's reply. Runs on the owner configuration queue.
    virtual HostResult<Json> deleteOwnerAuthority(const std::string& connectionId) = 0;
};

// Stands in until the real supervisor is wired: there is no sidecar, so every
// operation fails and the generation is 0 (no generation has started).
class UnavailableSidecarSupervisor final : public DesktopAgentSidecarSupervisorSeam {
public:
    explicit UnavailableSidecarSupervisor(std::string sessionId) : sessionId_(std::move(sessionId)) {}
    std::string sessionId() const override { return sessionId_; }
    std::int64_t generation() const override { return 0; }
    HostResult<Json> request(const std::string&, const Json&, double, std::optional<std::int64_t>,
                             std::size_t) override {
        return unavailable();
    }
    void setOnEvent(std::function<void(Json)>) override {}
    HostResult<void> start() override { return unavailable(); }
    HostResult<void> waitUntilReady(double) override { return unavailable(); }
    void stop() override {}
    HostResult<void> restart() override { return unavailable(); }
    HostResult<void> stopForUpdate() override { return unavailable(); }
    HostResult<std::int64_t> rotateGeneration() override { return unavailable(); }
    HostResult<Json> reconcileIdleRuns() override { return unavailable(); }
    HostResult<std::string> prepareOwnerAuthority(std::int64_t) override { return std::string("unconfigured"); }
    HostResult<Json> deleteOwnerAuthority(const std::string&) override { return unavailable(); }

private:
    static Failure<DesktopBridgeError> unavailable() {
        return fail("DESKTOP_AGENT_FAILED", "The local agent sidecar is not available yet.");
    }
    std::string sessionId_;
};

}  // namespace velmora
