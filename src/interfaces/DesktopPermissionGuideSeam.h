// The guide that helps the user grant the application a system privacy
// permission, as the agent host holds it (built once, in the host's
// initializer). Main thread only.
#pragma once

#include <functional>

namespace velmora {

class DesktopPermissionGuideSeam {
public:
    // The settings panes the guide knows.
    enum class Pane { fullDiskAccess };

    virtual ~DesktopPermissionGuideSeam() = default;
    // Whether the application holds Full Disk Access.
    virtual bool fullDiskAccessGranted() = 0;
    // Opens the settings pane and, unless `granted` already reports the
    // permission, shows the guide until it is granted or the user is done.
    // False when the pane could not be opened (then nothing is shown).
    virtual bool present(Pane pane, std::function<bool()> granted) = 0;
};

// Stands in where no guide is wired: the permission cannot be seen and
// no pane can be opened.
class UnavailablePermissionGuide final : public DesktopPermissionGuideSeam {
public:
    bool fullDiskAccessGranted() override { return false; }
    bool present(Pane, std::function<bool()>) override { return false; }
};

}  // namespace velmora
