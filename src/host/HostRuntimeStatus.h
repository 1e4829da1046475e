// The runtime status page methods: the sidecar's capabilities (with the
// cloud bridge's additions), the runtime descriptor, the redacted
// diagnostics text, and the capabilities event the page gets when the mode
// changes.
//
// Owns nothing but its handlers; the status itself is the host's (its
// lifecycle keeps it).
// Given by the host: its replies, the sidecar supervisor, the status report
// and the authority the sidecar acts under (both the session's, read on the
// main thread), and the cloud bridge (read from any thread).
//
// Contract
// - Main thread (`handleSidecarValue`: any thread). Each method returns at
//   once and does its sidecar request on the user-initiated global queue,
//   reading the status or the authority by a synchronous hop to the main
//   queue; nothing is answered or emitted once the host is gone.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Json.h"
#include "interfaces/HostReplies.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopCloudBridgeSeam.h"
#include "interfaces/DesktopHostSidecarRequests.h"

namespace velmora {

class HostRuntimeStatus final : public DesktopHostSidecarRequests {
public:
    struct Given {
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        // HostSession::publicRuntimeStatus (main thread).
        std::function<Json()> status;
        // HostSession::authority with nothing left out (main thread).
        std::function<Json()> authority;
        // The cloud bridge, when there is one (any thread).
        std::function<std::shared_ptr<DesktopCloudBridgeSeam>()> cloudBridge;
    };
    HostRuntimeStatus(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given);

    // "capabilities": the sidecar's answer for the current authority, with
    // the cloud bridge's additions.
    void sendCapabilities(const std::string& id);
    // "runtimeDescriptor": the sidecar's descriptor as it came.
    void sendRuntimeDescriptor(const std::string& id);
    // "copyRedactedDiagnostics": the status report with the descriptor (its
    // credentials redacted), as JSON text with every object's keys sorted.
    void sendRedactedDiagnostics(const std::string& id);
    // One sidecar request off the main thread (any thread); resolves the
    // reply's value as it came or rejects the supervisor's error. The host
    // hands it to the workspaces as their sidecar requests.
    void handleSidecarValue(
        const std::string& id, const std::string& action, Json payload, double timeoutSeconds,
        std::size_t maxResponseBytes = DesktopAgentSidecarSupervisorSeam::kDefaultMaxResponseBytes) override;
    // Tells the page the capabilities ("capabilities_changed"); a failed
    // request shows the plain chat surface.
    void emitPublicCapabilities();

private:
    // On a background queue: the sidecar's "capabilities" answer for the
    // current authority; nullopt once the host is gone.
    // `self` is only reached on the main thread while `weak` locks.
    static std::optional<HostResult<Json>> requestSidecarCapabilities(
        const std::weak_ptr<HostReplies>& weak, const HostRuntimeStatus* self,
        const std::shared_ptr<DesktopAgentSidecarSupervisorSeam>& supervisor);
    Json withCloudAdditions(Json capabilities) const;

    HostReplies& replies_;
    std::weak_ptr<HostReplies> weakReplies_;
    Given given_;
};

}  // namespace velmora
