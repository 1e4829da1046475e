// The components the application gives its agent host.
//
// Built for real: the sidecar supervisor (whose owner-model preparation
// answers "unconfigured" until owner model configuration is built), the
// provider credential store with its four page methods, the task
// notifications, the confirmation queue, the workspaces and the Full Disk
// Access guide. Every other component is still its stand-in (host/seams/),
// which answers that the feature is not available yet.
//
// The platform services come from the application, which makes them with
// the Linux ports; nothing here links the platform's GUI libraries.
#pragma once

#include <memory>

#include "host/DesktopAgentHost.h"

namespace velmora {

namespace platform {
class SecretStore;
class Notifications;
class PermissionGuidePort;
}  // namespace platform

struct ApplicationPorts {
    // The keyring every keychain operation of the credential store uses; it
    // is installed when the host is built. Without one, keyring reads, writes
    // and deletes fail.
    std::shared_ptr<platform::SecretStore> secretStore;
    // The desktop's notification service; without one the notification page
    // methods are not available.
    std::shared_ptr<platform::Notifications> notifications;
    // The desktop side of the Full Disk Access guide; without one the guide
    // sees no permission and opens nothing.
    std::shared_ptr<platform::PermissionGuidePort> permissionGuide;
};

DesktopAgentHost::Components applicationHostComponents(ApplicationPorts ports = {});

}  // namespace velmora
