// The system permission page methods over the permission guide.
#include "host/HostSystemPermissions.h"

namespace velmora {

HostSystemPermissions::HostSystemPermissions(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies,
                                             std::shared_ptr<DesktopPermissionGuideSeam> permissionGuide)
    : replies_(replies), weakReplies_(std::move(weakReplies)), permissionGuide_(std::move(permissionGuide)) {}

bool HostSystemPermissions::fullDiskAccessGranted() const { return permissionGuide_->fullDiskAccessGranted(); }

void HostSystemPermissions::handleSystemPermissionStatus(const std::string& id) {
    replies_.resolve(id, Json{{"fullDiskAccess", fullDiskAccessGranted() ? "granted" : "denied"}});
}

void HostSystemPermissions::handleOpenFullDiskAccessSettings(const std::string& id) {
    // The host owns this object: while it is there, so is this.
    std::weak_ptr<HostReplies> weak = weakReplies_;
    const bool opened = permissionGuide_->present(DesktopPermissionGuideSeam::Pane::fullDiskAccess, [this, weak] {
        auto host = weak.lock();
        return host && fullDiskAccessGranted();
    });
    replies_.resolve(id, Json{{"opened", opened}});
}

}  // namespace velmora
