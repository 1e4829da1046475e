// The native menu's workspace chooser and mode switch, as the agent host
// offers them to the shell (`DesktopAgentHost::chooseWorkspaceFromNativeMenu`,
// `setModeFromNativeMenu`). Both belong to the workspace subsystem; the host
// hands them on here until it has one. Main thread.
#pragma once

#include <functional>
#include <string>

namespace velmora {

class DesktopWorkspaceMenuSeam {
public:
    virtual ~DesktopWorkspaceMenuSeam() = default;
    // Starts the workspace folder selection for the focused conversation.
    virtual void chooseWorkspace() = 0;
    // Switches to the mode with this raw value; `completion` runs on the main
    // thread with true once the mode is current.
    virtual void setMode(const std::string& rawValue, std::function<void(bool)> completion) = 0;
};

// Stands in until the real component is wired: the chooser does nothing and a
// mode switch answers that it did not happen.
class UnavailableWorkspaceMenu final : public DesktopWorkspaceMenuSeam {
public:
    void chooseWorkspace() override {}
    void setMode(const std::string&, std::function<void(bool)> completion) override {
        if (completion) completion(false);
    }
};

}  // namespace velmora
