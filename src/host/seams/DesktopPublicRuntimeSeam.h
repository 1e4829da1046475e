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
    // What the host gives the runtime. Both callbacks may be called on the
    // runtime's own threads and hold the host weakly.
    struct Arguments {
        std::shared_ptr<DesktopAccountBridgeSeam> account;  // its request operation, held strongly
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        std::function<void(const Json& event)> observe;
        std::function<void(const std::string& runId, std::int64_t generation)> onLeaseLost;
    };

    virtual ~DesktopPublicRuntimeSeam() = default;
    // Revokes every held run (sign-out, revoked public access).
    virtual void revoke() = 0;
};

// Stands in until the metered runtime is wired: holds no runs.
class UnavailablePublicRuntime final : public DesktopPublicRuntimeSeam {
public:
    void revoke() override {}
};

}  // namespace velmora
