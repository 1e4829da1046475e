// The host status report, the authority the sidecar acts under and the
// workspace names it shows.
#include "host/DesktopAgentHost.h"

#include "base/PrivateFiles.h"

namespace velmora {

Json DesktopAgentHost::publicRuntimeStatus() const {
    auto orNull = [](const std::optional<std::string>& value) -> Json {
        return value ? Json(*value) : Json(nullptr);
    };
    // A copy taken under the selection lock: the four remembered values come from one moment, and
    // the lock is not held while the report is built.
    const RunSelection selection = runSelection();
    // Built member by member into storage sized up front: an object's members
    // are pairs with a const key, so every time the storage grows they are
    // copied, not moved, and the start-up stages with them. An initialiser
    // list also makes every member a two-element array first.
    Json status(Json::value_t::object);
    // Appending straight to the storage skips the duplicate-key check that the object's own
    // operator[] makes, so each key must be added only once. The order of the calls is the order
    // of the members in the report.
    auto& members = status.get_ref<Json::object_t&>();
    // Matches the twenty members added below; raise it when adding one, or the storage grows and
    // copies what is already there.
    members.reserve(20);
    members.emplace_back("agentStatus", state_.agentStatus);
    members.emplace_back("credentialStatus", state_.credentialStatus);
    members.emplace_back("startupStages", Json(state_.startupStages));
    members.emplace_back("productVersion", bundleFacts_.productVersion);
    members.emplace_back("buildNumber", bundleFacts_.buildNumber);
    members.emplace_back("buildSha", bundleFacts_.buildSha);
    members.emplace_back("mode", std::string(rawValue(state_.mode)));
    members.emplace_back("workspaceSelected", workspaces_->chosenFolder().has_value());
    members.emplace_back("sandboxReady", state_.shellSandboxReady);
    members.emplace_back("sandboxKind", "docker-digest");
    members.emplace_back("appSandboxEnabled", false);
    // Absence is shown in two ways: the error code and the run id become null, while the model and
    // provider fields below become empty strings.
    members.emplace_back("lastErrorCode", orNull(state_.lastErrorCode));
    members.emplace_back("lastRunId", orNull(selection.lastRunId));
    members.emplace_back("modelLabel", selection.lastModelLabel.value_or(""));
    members.emplace_back("providerLabel", selection.lastProviderLabel.value_or(""));
    members.emplace_back("modelId", selection.lastModelId.value_or(""));
    members.emplace_back("generation", supervisor_->generation());
    members.emplace_back("runtimeKind", "desktop-private-sidecar");
    members.emplace_back("transportKind", "unix-domain-socket");
    members.emplace_back("ownerDevBuild", false);
    return status;
}

// Describes who acts, in which mode and on which folder. With only a mode passed, for example, the
// folder and root id come from the current choice, and the result carries the passed mode instead
// of the host's.
Json DesktopAgentHost::authority(std::optional<DesktopMode> mode,
                                 const std::optional<std::filesystem::path>& workspaceURL,
                                 const std::optional<std::string>& rootId) const {
    // Each argument left out is replaced on its own.
    const DesktopMode chosenMode = mode.value_or(state_.mode);
    const std::optional<std::filesystem::path>& folder = workspaceURL ? workspaceURL : workspaces_->chosenFolder();
    const std::optional<std::string>& root = rootId ? rootId : workspaces_->chosenRootId();
    // Stays null unless both a folder and a root id are known; a folder alone does not yield a
    // workspace.
    Json workspace = nullptr;
    if (folder && root) {
        Json metadata = workspacePromptMetadata(*folder, *root);
        workspace = Json{
            {"rootId", *root},
            {"rootPath", folder->string()},
            {"shellSandboxReady", state_.shellSandboxReady},
            {"hostCommandsAllowed", chosenMode == DesktopMode::workspaceAgent},
            {"displayName", std::move(metadata["displayName"])},
            {"kind", std::move(metadata["kind"])},
        };
    }
    return Json{
        {"sessionId", supervisor_->sessionId()},
        {"mode", std::string(rawValue(chosenMode))},
        {"accountId", authenticatedUserId().value_or("")},
        {"workspace", std::move(workspace)},
    };
}

// Finds the conversation binding that belongs to this folder and root, and takes the display name
// from it. Without a match the name is derived from a stand-alone binding that holds only the
// path.
Json DesktopAgentHost::workspacePromptMetadata(const std::filesystem::path& folder, const std::string& rootId) const {
    const std::string path = folder.string();
    std::map<std::string, std::string> named{{"path", path}};
    const std::map<std::string, std::string>* binding = &named;
    for (const auto& [conversation, candidate] : workspaces_->conversationBindings()) {
        auto boundRoot = candidate.find("rootId");
        auto boundPath = candidate.find("path");
        if (boundRoot == candidate.end() || boundPath == candidate.end()) continue;
        // Root id and path must both match: a binding with the same rootId but another path is
        // passed over. The first full match wins, so with several conversations on one folder the
        // iteration order decides which binding supplies the name.
        if (boundRoot->second != rootId || boundPath->second != path) continue;
        binding = &candidate;
        break;
    }
    // Both sides go through standardPath, so they are compared in the same form. The kind depends
    // on the folder alone: the default folder is "default" even when the user picked it
    // explicitly.
    const bool isDefault = files::standardPath(folder) == files::standardPath(defaultWorkspaceURL_);
    return Json{
        {"displayName", DesktopWorkspacesSeam::projectDisplayName(*binding)},
        {"kind", isDefault ? "default" : "selected"},
    };
}

void DesktopAgentHost::handleSidecarValue(const std::string& id, const std::string& action, Json payload,
                                          double timeoutSeconds, std::size_t maxResponseBytes) {
    runtimeStatusMethods_->handleSidecarValue(id, action, std::move(payload), timeoutSeconds, maxResponseBytes);
}

}  // namespace velmora
