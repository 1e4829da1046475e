// One sidecar request that answers a page call with the sidecar's value.
//
// Owns nothing. Given the sidecar supervisor and the page replies: the host's
// runtime status methods implement it, and the host hands it to the
// workspaces (DesktopWorkspacesHost::sidecarRequests), which hold the host
// weakly.
//
// Any thread; returns at once, the request runs on the user-initiated global
// queue.
#pragma once

#include <cstddef>
#include <string>

#include "base/Json.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"

namespace velmora {

class DesktopHostSidecarRequests {
public:
    virtual ~DesktopHostSidecarRequests() = default;
    // Resolves request `id` with the reply's value as it came, or rejects it
    // with the supervisor's error.
    virtual void handleSidecarValue(
        const std::string& id, const std::string& action, Json payload, double timeoutSeconds,
        std::size_t maxResponseBytes = DesktopAgentSidecarSupervisorSeam::kDefaultMaxResponseBytes) = 0;
};

}  // namespace velmora
