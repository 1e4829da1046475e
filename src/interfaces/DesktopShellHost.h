// The agent host as the application drives it: the bridge's installation,
// the attachment to the main web view and window, the shell's services and
// callbacks, the native menu's actions and the lifecycle.
//
// Owns nothing. Given nothing: the host implements it, and host/wiring hands
// it to the application (`makeApplicationAgentHost`), which never names the
// host itself.
//
// Main thread; every completion is called on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "interfaces/DesktopBrowserBridgeSeam.h"
#include "interfaces/DesktopHostSession.h"
#include "interfaces/DesktopHostShellServices.h"
#include "platform/HttpClient.h"

namespace velmora {

namespace platform {
class WebView;
class WebViewConfiguration;
class Window;
}  // namespace platform

class DesktopShellHost : public virtual DesktopHostSessionSource {
public:
    // Adds the page bridge's message handler and scripts; once, before the
    // web view exists.
    virtual void install(platform::WebViewConfiguration& configuration) = 0;
    // Once, after the web view and window exist (both held weakly); the
    // account requests use `accountNetworkConfiguration`.
    virtual void attach(const std::shared_ptr<platform::WebView>& webView,
                        const std::shared_ptr<platform::Window>& window,
                        std::optional<platform::HttpSessionConfiguration> accountNetworkConfiguration = std::nullopt) = 0;
    // After attach; see DesktopHostShellServices.h.
    virtual void setShellServices(DesktopHostShellServices services) = 0;
    // The agent browser's page bridge, held weakly.
    virtual void setBrowserBridge(std::weak_ptr<DesktopBrowserBridgeSeam> bridge) = 0;
    virtual void setOnWindowChromeChange(std::function<void(const std::string&)> callback) = 0;
    virtual void setOnReloadRenderer(std::function<void()> callback) = 0;
    // Once, last at launch.
    virtual void start() = 0;

    // The native menu's actions.
    virtual void chooseWorkspaceFromNativeMenu() = 0;
    // False without a signed-in account or for a value that is not a mode,
    // true once the mode is current.
    virtual void setModeFromNativeMenu(const std::string& rawValue, std::function<void(bool)> completion) = 0;
    virtual void restartSidecarFromNativeMenu() = 0;

    // Quitting: `completion` runs once.
    virtual void prepareForTermination(std::function<void()> completion) = 0;
    virtual void beginOrderedShutdown(std::function<void()> completion) = 0;
    // At process exit; blocks for the sidecar's bounded stop.
    virtual void stop() = 0;
    // The main web view's content process ended.
    virtual void handleRendererProcessTerminated() = 0;
    // URLs opened in the application; declined.
    virtual bool handleOAuthCallback(const std::string& url) = 0;
};

}  // namespace velmora
