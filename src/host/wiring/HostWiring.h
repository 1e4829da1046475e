// The components the application gives its agent host.
//
// Built for real: the sidecar supervisor with its owner model connections,
// the provider credential store with its four page methods, the task
// notifications, the confirmation queue, the tool permissions, the runs, the
// workspaces and the Full Disk Access guide, the scheduled tasks, the account
// client, the cloud bridge, the image text bridge, the PDF ports, the update
// driver on this build's update framework with the signed-manifest controller
// beside it, and, in public builds, the redacted diagnostics store. Every
// other component is still its stand-in (interfaces/), which answers that the
// feature is not available yet.
//
// The platform services come from the application, which makes them with
// the Linux ports; nothing here links the platform's GUI libraries.
#pragma once

#include <memory>

#include "host/DesktopAgentHost.h"
#include "interfaces/DesktopShellHost.h"
#include "platform/HttpClient.h"
#include "platform/ImageText.h"
#include "platform/PdfText.h"
#include "platform/PdfTypesetter.h"
#include "platform/WebAuthentication.h"
#include "platform/ZipArchive.h"
#include "scheduler/DesktopScheduledTasks.h"

namespace velmora {

class DesktopAgentSidecarSupervisor;

namespace platform {
class SecretStore;
class Notifications;
class TimeZoneDatabase;
class SleepWakeSource;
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
    // The account client's platform: its HTTP client (made on first use;
    // the cloud bridge and the update controller make theirs with it too);
    // sign-in pages in the user's browser; activating the application with
    // its main window in front. Without an HTTP client every account and
    // update request fails as a transport error; without web authentication
    // sign-in is not configured.
    std::function<std::shared_ptr<platform::HttpClient>(const platform::HttpSessionConfiguration&)> makeHttpClient;
    std::shared_ptr<platform::WebAuthentication> webAuthentication;
    std::function<void()> presentMainWindow;
    // The system's zone database, in which scheduled tasks are read; without
    // one no zone is known and daily and weekly tasks cannot be saved.
    std::shared_ptr<const platform::TimeZoneDatabase> timeZones;
    // Sleep and wake reports for the scheduler; without one it sees none.
    std::shared_ptr<platform::SleepWakeSource> sleepWake;
    // The desktop side of the Full Disk Access guide; without one the guide
    // sees no permission and opens nothing.
    std::shared_ptr<platform::PermissionGuidePort> permissionGuide;
    // The agent browser's tool definition, offered to metered runs whose
    // authority allows the browser; without one no browser tool is offered.
    std::function<std::optional<Json>()> browserToolDefinition;
    // PDF text and PDF making; without them no PDF opens or is made.
    std::shared_ptr<const platform::PdfReader> pdfReader;
    std::shared_ptr<const platform::PdfTypesetter> pdfTypesetter;
    // Image reading and text recognition (a recogniser per image text
    // bridge); without them image text is unavailable.
    std::shared_ptr<const platform::ImageCodec> imageCodec;
    std::function<std::unique_ptr<platform::TextRecognizer>()> makeTextRecognizer;
    // Updates: what lists and extracts update archives (without it no
    // update can be checked after download); asking the application to quit
    // for an installation (main thread); whether this process is the first
    // start of an installed update.
    std::shared_ptr<platform::ZipArchives> zipArchives;
    std::function<void()> terminateApplication;
    bool relaunchedAfterUpdate = false;
};

DesktopAgentHost::Components applicationHostComponents(ApplicationPorts ports = {});

// The application's agent host, built in `folder` on
// `applicationHostComponents(ports)`, as the application drives it. Fails as
// `DesktopAgentHost::create` does. Main thread.
HostResult<std::shared_ptr<DesktopShellHost>> makeApplicationAgentHost(const std::filesystem::path& folder,
                                                                       ApplicationPorts ports);

// A sidecar supervisor behind the host's interface; its failures keep their
// code and message.
std::shared_ptr<DesktopAgentSidecarSupervisorSeam> hostSupervisor(
    std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor);

// How the host builds its scheduled tasks: the component in the folder it is
// given, behind the host's interface. A failure keeps the component's code,
// as a scheduled-tasks error; a folder that cannot be made is another error.
DesktopAgentHost::FallibleFactory<DesktopScheduledTasksSeam> scheduledTasksFactory(
    DesktopScheduledTasks::Environment environment);

// How the host builds its cloud bridge: the device id in `secretStore` (or,
// in isolated validation builds, in their private file), requests through a
// client made with the account requests' network settings.
std::function<std::shared_ptr<DesktopCloudBridgeSeam>(DesktopCloudBridgeSeam::Arguments)> cloudBridgeFactory(
    std::shared_ptr<platform::SecretStore> secretStore,
    std::function<std::shared_ptr<platform::HttpClient>(const platform::HttpSessionConfiguration&)> makeHttpClient);

}  // namespace velmora
