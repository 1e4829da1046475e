// What the application delegate uses of the components it creates and wires:
// the agent host, the agent browser's page bridge and the external agent
// interface.
//
// The agent host is reached through the interface it implements itself
// (interfaces/DesktopShellHost.h); the other two through the narrow
// interfaces below, which the component's own adapter implements. All calls
// are made on the main thread, and every completion must be called on the
// main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Result.h"
#include "interfaces/DesktopHostShellServices.h"
#include "interfaces/DesktopBrowserBridgeSeam.h"
#include "interfaces/DesktopShellHost.h"

namespace velmora::platform {
class WebViewConfiguration;
class Window;
}  // namespace velmora::platform

namespace velmora::app {

class DesktopWebView;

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
