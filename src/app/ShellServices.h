// What the application delegate uses of the components it creates and wires:
// the agent host, the agent browser's page bridge and the external agent
// interface.
//
// Each is reached through the narrow interface below, which the component's
// own adapter implements. All calls are made on the main thread, and every
// completion must be called on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Result.h"
#include "host/DesktopHostShellServices.h"
#include "host/seams/DesktopBrowserBridgeSeam.h"

namespace velmora::platform {
class WebViewConfiguration;
class Window;
}  // namespace velmora::platform

namespace velmora::app {

class DesktopWebView;
class ShellBrowserBridge;

class ShellAgentHost {
public:
    virtual ~ShellAgentHost() = default;
    // Registers the page bridge's message handler and scripts.
    virtual void install(platform::WebViewConfiguration& configuration) = 0;
    virtual void attach(DesktopWebView& webView, const std::shared_ptr<platform::Window>& window) = 0;
    // After attach. See host/DesktopHostShellServices.h for what each
    // service does and on which thread it is called.
    virtual void setShellServices(DesktopHostShellServices services) = 0;
    virtual void start() = 0;
    // The host keeps the bridge weakly.
    virtual void setBrowserBridge(std::weak_ptr<ShellBrowserBridge> bridge) = 0;
    // Both are called on the main thread.
    virtual void setOnWindowChromeChange(std::function<void(const std::string&)> callback) = 0;
    virtual void setOnReloadRenderer(std::function<void()> callback) = 0;
    // The signed-in account's user id while the session is valid.
    virtual std::optional<std::string> authenticatedUserId() const = 0;

    virtual void chooseWorkspaceFromNativeMenu() = 0;
    // Answers on the main thread: false without a signed-in account or for a
    // value that is not a mode, true once the mode is current.
    virtual void setModeFromNativeMenu(const std::string& rawValue, std::function<void(bool)> completion) = 0;
    virtual void restartSidecarFromNativeMenu() = 0;

    virtual void prepareForTermination(std::function<void()> completion) = 0;
    virtual void beginOrderedShutdown(std::function<void()> completion) = 0;
    virtual void stop() = 0;
    virtual void handleRendererProcessTerminated() = 0;
    virtual bool handleOAuthCallback(const std::string& url) = 0;
};

// The same component as the agent host's DesktopBrowserBridgeSeam: the
// host keeps the bridge the shell made.
class ShellBrowserBridge : public DesktopBrowserBridgeSeam {
public:
    virtual ~ShellBrowserBridge() = default;
    virtual void install(platform::WebViewConfiguration& configuration) = 0;
    virtual void attach(DesktopWebView& webView, platform::Window& window) = 0;
    // Saves the tab recovery and freezes it for the quit; true on success.
    virtual void prepareForTermination(std::function<void(bool)> completion) = 0;
    virtual void cancelTerminationPreparation() = 0;
    // True when the next quit would go on without saving the tabs (their
    // recovery file cannot be used).
    virtual bool quitSkipsRecording() const = 0;
    // Closes the browser views and shuts the browser engine down.
    virtual void shutdown(std::function<void()> completion) = 0;
};

class ShellAutomationHost {
public:
    virtual ~ShellAutomationHost() = default;
    virtual Status restore() = 0;
    // Synchronous; safe to call more than once.
    virtual void stop() = 0;
    // Installs the command-line tool and reports in its own alert.
    virtual void installCliFromMenu() = 0;
};

}  // namespace velmora::app
