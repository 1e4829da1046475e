// The shell a subsystem shows things in: the main web view, the main window
// and the shell's services (the folder panel, the file opener, ...).
//
// Owns nothing. Given the web view and the window (held weakly by the host)
// and the shell's services: the host implements it and hands it to the
// subsystems it builds, which hold it weakly.
//
// Main thread.
#pragma once

#include <memory>

#include "interfaces/DesktopHostShellServices.h"

namespace velmora {

namespace platform {
class WebView;
class Window;
}  // namespace platform

class DesktopHostShell {
public:
    virtual ~DesktopHostShell() = default;
    // Null before attach and once it is gone.
    virtual std::shared_ptr<platform::WebView> webView() const = 0;
    virtual std::shared_ptr<platform::Window> window() const = 0;
    // Empty services before the shell gave its own.
    virtual const DesktopHostShellServices& shellServices() const = 0;
};

}  // namespace velmora
