// What the agent host asks of the sidecar supervisor.
//
// Thread safety: every operation may be called from any thread. `request`
// blocks its caller for at most `timeoutSeconds`; callers run it off the main
// queue. `generation` is read under the supervisor's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Json.h"
#include "host/HostError.h"

namespace velmora {

class DesktopAgentSidecarSupervisorSeam {
public:
    static constexpr std::size_t kDefaultMaxResponseBytes = 2'097'152;

    virtual ~DesktopAgentSidecarSupervisorSeam() = default;
    virtual std::string sessionId() const = 0;
    virtual std::int64_t generation() const = 0;
    // One IPC request; the reply's "result" (or null) on success.
    virtual HostResult<Json> request(const std::string& action, const Json& payload, double timeoutSeconds,
                                     std::optional<std::int64_t> generationOverride = std::nullopt,
                                     std::size_t maxResponseBytes = kDefaultMaxResponseBytes) = 0;
    // The receiver of lifecycle events; may be called on any thread, with the
    // supervisor's lock held, so it must not call back synchronously.
    virtual void setOnEvent(std::function<void(Json)> onEvent) = 0;
};

// Stands in until the real supervisor is wired: there is no sidecar, so every
// request fails and the generation is 0 (no generation has started).
class UnavailableSidecarSupervisor final : public DesktopAgentSidecarSupervisorSeam {
public:
    explicit UnavailableSidecarSupervisor(std::string sessionId) : sessionId_(std::move(sessionId)) {}
    std::string sessionId() const override { return sessionId_; }
    std::int64_t generation() const override { return 0; }
    HostResult<Json> request(const std::string&, const Json&, double, std::optional<std::int64_t>,
                             std::size_t) override {
        return fail("DESKTOP_AGENT_FAILED", "The local agent sidecar is not available yet.");
    }
    void setOnEvent(std::function<void(Json)>) override {}

private:
    std::string sessionId_;
};

}  // namespace velmora
