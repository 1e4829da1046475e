// The host's lifecycle and page state: the web view and window it is attached
// to, the mode, the sidecar generation's readiness, the agent and credential
// status, the start-up stages and shutdown.
//
// Owned by the host (its lifecycle is the one writer of the status); the
// status report and the authority read it.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "interfaces/DesktopMode.h"

namespace velmora {

namespace platform {
class WebView;
class Window;
}  // namespace platform

struct HostState {
    std::weak_ptr<platform::WebView> webView;
    std::weak_ptr<platform::Window> window;
    DesktopMode mode = DesktopMode::chat;
    bool shellSandboxReady = false;
    std::optional<std::string> shellSandboxImageDigest;
    std::int64_t cloudBridgeEpoch = 0;
    bool sidecarReady = false;
    std::string agentStatus = "starting";
    std::optional<std::int64_t> failedGeneration;
    std::vector<Json> startupStages;  // oldest first
    std::string credentialStatus = "unknown";
    std::optional<std::int64_t> credentialRecoveryFailedGeneration;
    std::optional<std::int64_t> credentialHydratedGeneration;
    std::optional<std::string> lastErrorCode;
    bool shuttingDown = false;
};

}  // namespace velmora
