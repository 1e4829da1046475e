// The components a subsystem works with, as the host built them: read when
// used, since some are made late (the account client and the metered runtime
// at attach, the cloud bridge once its start-up ends, the agent browser's
// bridge when the browser is set up) and the subsystems reach each other.
//
// Owns nothing. Given the host's component slots: the host implements it and
// hands it to the subsystems it builds, which hold it weakly.
//
// Main thread unless a member says otherwise.
#pragma once

#include <memory>

namespace velmora {

class DesktopAccountBridgeSeam;
class DesktopAgentSidecarSupervisorSeam;
class DesktopAppLibraryMutationSeam;
class DesktopBrowserBridgeSeam;
class DesktopBrowserDeliverySeam;
class DesktopCloudBridgeSeam;
class DesktopConfirmationQueueSeam;
class DesktopPublicRuntimeSeam;
class DesktopRunRecordsSeam;
class DesktopScheduledTasksSeam;
class DesktopToolPermissionsSeam;
class DesktopWorkspaceBindingsSeam;
class DesktopWorkspacesSeam;

class DesktopHostComponents {
public:
    virtual ~DesktopHostComponents() = default;
    // Any thread; set at construction.
    virtual const std::shared_ptr<DesktopAgentSidecarSupervisorSeam>& supervisor() const = 0;
    // Absent before attach.
    virtual const std::shared_ptr<DesktopAccountBridgeSeam>& accountBridge() const = 0;
    // Public builds only; absent before attach.
    virtual const std::shared_ptr<DesktopPublicRuntimeSeam>& publicRuntime() const = 0;
    // Any thread; none until a cloud bridge was made.
    virtual std::shared_ptr<DesktopCloudBridgeSeam> cloudBridge() const = 0;
    virtual DesktopConfirmationQueueSeam& confirmationQueue() const = 0;
    virtual DesktopToolPermissionsSeam& toolPermissions() const = 0;
    virtual DesktopWorkspacesSeam& workspaces() const = 0;
    virtual DesktopWorkspaceBindingsSeam& workspaceBindings() const = 0;
    virtual DesktopRunRecordsSeam& runRecords() const = 0;
    // Absent when the scheduled tasks could not be opened.
    virtual const std::shared_ptr<DesktopScheduledTasksSeam>& scheduledTasks() const = 0;
    // The agent browser's page bridge, held weakly.
    virtual const std::weak_ptr<DesktopBrowserBridgeSeam>& browserBridge() const = 0;
    // The relays of browser and app-library work to sidecar runs, and the
    // app-library mutation journal (any thread).
    virtual const std::shared_ptr<DesktopBrowserDeliverySeam>& browserDelivery() const = 0;
    virtual const std::shared_ptr<DesktopBrowserDeliverySeam>& libraryDelivery() const = 0;
    virtual const std::shared_ptr<DesktopAppLibraryMutationSeam>& libraryMutations() const = 0;
};

}  // namespace velmora
