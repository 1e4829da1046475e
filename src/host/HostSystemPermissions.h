// The system permission page methods: whether the application holds Full
// Disk Access, and the system settings pane that grants it.
//
// Owns nothing but its handlers.
// Given by the host: its replies and the permission guide.
//
// Contract
// - Main thread; the gates have passed. Each method answers at once. The
//   guide's probe, handed to the settings pane, does nothing once the host
//   is gone.
#pragma once

#include <memory>
#include <string>

#include "interfaces/HostReplies.h"
#include "interfaces/DesktopPermissionGuideSeam.h"

namespace velmora {

class HostSystemPermissions {
public:
    HostSystemPermissions(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies,
                          std::shared_ptr<DesktopPermissionGuideSeam> permissionGuide);

    // "systemPermissionStatus" and "openFullDiskAccessSettings".
    void handleSystemPermissionStatus(const std::string& id);
    void handleOpenFullDiskAccessSettings(const std::string& id);
    // Whether the application holds Full Disk Access (the guide's probe).
    bool fullDiskAccessGranted() const;

private:
    HostReplies& replies_;
    std::weak_ptr<HostReplies> weakReplies_;
    std::shared_ptr<DesktopPermissionGuideSeam> permissionGuide_;
};

}  // namespace velmora
