// The shell application port: the application object around the main loop.
//
// Every way the desktop asks the application to quit (the quit action, the
// session ending, SIGTERM, SIGINT) arrives at the quit-request handler, which
// answers later by calling `terminateNow()` or not at all.
//
// Main-thread only. Handlers are called on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmora::platform {

class ShellApplication {
public:
    virtual ~ShellApplication() = default;
    // Brings the application's windows forward and gives it the focus.
    virtual void activateIgnoringOtherApps() = 0;
    virtual void showAboutPanel(const std::string& name, const std::string& version) = 0;
    // Leaves the main loop; the process then exits.
    virtual void terminateNow() = 0;
    virtual void setQuitRequestHandler(std::function<void()> handler) = 0;
    // The application was launched again while running.
    virtual void setReopenHandler(std::function<void()> handler) = 0;
    // Links handed to the application (its URL scheme), in order.
    virtual void setOpenUrlsHandler(std::function<void(const std::vector<std::string>&)> handler) = 0;
};

}  // namespace velmora::platform
