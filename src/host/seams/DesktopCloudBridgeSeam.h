// What the agent host asks of the cloud bridge. The bridge is created later,
// in the background, once a cloud origin is configured; until then the host
// has none.
//
// Thread safety: `publicCapabilities` may be called from any thread (it takes
// the bridge's state lock); the other operations are main-thread only.
#pragma once

#include <memory>

#include "base/Json.h"

namespace velmora {

namespace platform {
class WebView;
}

class DesktopCloudBridgeSeam {
public:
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
};

}  // namespace velmora
