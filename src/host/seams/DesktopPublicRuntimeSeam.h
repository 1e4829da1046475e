// What the agent host asks of the metered public runtime (public build only),
// and the callbacks it hands the runtime when it builds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Json.h"

namespace velmora {

class DesktopAccountBridgeSeam;
class DesktopAgentSidecarSupervisorSeam;

class DesktopPublicRuntimeSeam {
public:
    // What the host gives the runtime. The callbacks may be called on the
    // runtime's own threads and hold the host weakly.
    struct Arguments {
        std::shared_ptr<DesktopAccountBridgeSeam> account;  // its request operation, held strongly
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        std::function<void(const Json& event)> observe;
        std::function<void(const std::string& runId, std::int64_t generation)> onLeaseLost;
        // Asked before a tool call of a metered run runs (tool name and
        // input); blocks until the user decided. Never from the main thread,
        // where it answers false.
        std::function<bool(const std::string& runId, std::int64_t generation, const std::string& tool,
                           const Json& input)>
            approval;
    };

    virtual ~DesktopPublicRuntimeSeam() = default;
    // Revokes every held run (sign-out, revoked public access).
    virtual void revoke() = 0;
    // Whether the runtime holds a record for the run (any thread).
    virtual bool contains(const std::string& runId) const = 0;
};

// Stands in until the metered runtime is wired: holds no runs.
class UnavailablePublicRuntime final : public DesktopPublicRuntimeSeam {
public:
    void revoke() override {}
    bool contains(const std::string&) const override { return false; }
};

}  // namespace velmora
