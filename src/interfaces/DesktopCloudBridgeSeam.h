// What the agent host asks of the cloud bridge (src/cloud,
// `DesktopCloudBridge`, wired in host/wiring). The bridge is created later,
// in the background, once a cloud origin is configured; until then the host
// has none.
//
// Thread safety: `publicCapabilities` may be called from any thread (it takes
// the bridge's state lock); `spaceSyncAction` from any thread but the main
// one (it blocks on the service); the other operations are main-thread only
// and return at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/CloudOrigin.h"
#include "base/Json.h"
#include "interfaces/HostError.h"
#include "platform/HttpClient.h"

namespace velmora {

namespace platform {
class WebView;
}

class DesktopAgentSidecarSupervisorSeam;

class DesktopCloudBridgeSeam {
public:
    // What the host builds the bridge with (on a background thread).
    struct Arguments {
        CloudOrigin origin;
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        // The host's current sidecar authority; any thread.
        std::function<Json()> nativeAuthority;
        // The user's (or the permission policy's) decision on a remote
        // mutation: tool, input, approval key, still-current check. Blocks
        // its (background) thread until decided.
        std::function<bool(const std::string&, const Json&, const std::string&, std::function<bool()>)> nativeApproval;
        // The host's event channel to the page; any thread.
        std::function<void(const Json&)> emit;
        // The host's private folder (where the device id's creation lock
        // lives).
        std::filesystem::path applicationSupport;
        // CA file and connect-to map of the account requests, shared by the
        // cloud requests; none: the system's.
        std::optional<platform::HttpSessionConfiguration> networkConfiguration;
    };

    virtual ~DesktopCloudBridgeSeam() = default;
    // Sets "connectionId" (or null) and "cloudConnected", removes "sessionId".
    virtual Json publicCapabilities(Json local) = 0;
    // Moves the bridge's cookie-store observer to this web view.
    virtual void attach(std::weak_ptr<platform::WebView> webView) = 0;
    // Starts (or resumes) polling the service; does nothing while running.
    virtual void start() = 0;
    // Stops polling; may be called again.
    virtual void stop() = 0;
    // Stops the connection with the service and starts it again, so that the
    // service sees the current desktop mode, workspace and permissions.
    virtual void refreshAuthority() = 0;
    // Sends the page's spaces action through this connection; the service's
    // reply. Failures are the bridge's own (the page sees them as
    // "DESKTOP_AGENT_FAILED").
    virtual HostResult<Json> spaceSyncAction(const Json& action) = 0;
};

}  // namespace velmora
