// The session the sidecar acts in and the host's status report: the
// signed-in account, the authority read from the mode and the chosen
// workspace, the names the sidecar shows for a workspace folder, and the
// "runtimeStatus" report.
//
// Owns nothing: the status is the host's (its lifecycle keeps it), the
// selection memory the run reports', the workspace choice the workspaces'.
// Given by the host: its status (read-only), the bundle's version facts, the
// account client (the host's slot, which attach fills), the sidecar
// supervisor, the workspaces, the default workspace folder and the run
// reports.
//
// Contract
// - Main thread (background callers hop there). The host owns it and hands
//   it to the subsystems through their views of the host
//   (DesktopHostSessionSource::session): work that finds the host gone does
//   nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Json.h"
#include "base/UserDefaults.h"
#include "host/HostRunReports.h"
#include "host/HostState.h"
#include "interfaces/DesktopAccountBridgeSeam.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopHostSession.h"
#include "interfaces/DesktopWorkspacesSeam.h"

namespace velmora {

class HostSession final : public DesktopHostSession {
public:
    // The bundle's version facts the status report shows.
    struct BuildFacts {
        std::string productVersion;
        std::string buildNumber;
        std::string buildSha;
    };
    struct Given {
        const HostState& state;
        BuildFacts build;
        const std::shared_ptr<DesktopAccountBridgeSeam>& accountBridge;
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        DesktopWorkspacesSeam& workspaces;
        std::filesystem::path defaultWorkspaceURL;
        const HostRunReports& runReports;
        // What became of an unusable settings file (may be empty).
        std::function<std::optional<UserDefaults::Recovery>()> settingsRecovery;
        // What the scheduled tasks and the skill store say of their files at
        // start (may be empty).
        std::function<std::optional<files::StoreNotice>()> scheduledTasksNotice;
        std::function<std::optional<files::StoreNotice>()> skillsNotice;
        // What the agent browser cannot follow for the user (null: nothing,
        // or no agent browser; may be empty).
        std::function<Json()> browserNotice;
    };
    explicit HostSession(Given given);

    std::optional<std::string> authenticatedUserId() const override;
    Json authority(std::optional<DesktopMode> mode = std::nullopt,
                   const std::optional<std::filesystem::path>& workspaceURL = std::nullopt,
                   const std::optional<std::string>& rootId = std::nullopt) const override;
    // {"displayName", "kind"} of a workspace folder: the bound project's name
    // (or the folder's last component) and "default" or "selected".
    Json workspacePromptMetadata(const std::filesystem::path& folder, const std::string& rootId) const;
    // The "runtimeStatus" report. Beside the runtime's state it carries
    // "settingsNotice": null, or {"code", "setAsideAs"?} when the settings
    // file was found unusable or could not be read at start
    // (UserDefaults::Recovery), so that the page can say why its settings
    // were reset or cannot be saved, or else {"code":
    // "SETTINGS_KEPT_CHANGES_RESTORED"} when this start put back in force
    // what the last run kept unsaved (a narrowing of tool access made on a
    // full disk), or "SETTINGS_KEPT_CHANGES_LOST" when the last run could not
    // even record it (every tool permission mode came up ask); and
    // "workspacesNotice", the same for
    // the conversations' workspace bindings file, "scheduledTasksNotice" for
    // the scheduled tasks' file and "skillsNotice" for the skill index; and
    // "browserNotice": null,
    // or {"code", "proxy"} once the agent browser met a proxy that asks for
    // a sign-in it cannot give (DesktopBrowserBridgeSeam::engineNotice).
    Json publicRuntimeStatus() const;
    // The same report's JSON text (what json::appendTo writes for
    // publicRuntimeStatus()) appended to `out`, without building the report
    // as one tree: the start-up stages' text is kept from the last call while
    // the stages are the same. False, with `out` as it was, where the report
    // cannot be written.
    bool appendPublicRuntimeStatus(std::string& out) const;
    // Tells the account client about user activity (device polling).
    void notePublicDeviceActivity() const;

private:
    // The report's members; "startupStages" among them only when `withStages`
    // (it is the third member).
    Json runtimeStatusMembers(bool withStages) const;

    Given given_;
    // The start-up stages as last written, and their text.
    mutable std::vector<Json> stagesWritten_;
    mutable std::string stagesText_;
    mutable bool stagesTextValid_ = false;
};

}  // namespace velmora
