// The host status report, the authority the sidecar acts under and the
// workspace names it shows.
#include "host/HostSession.h"

#include <map>
#include <utility>

#include "base/PrivateFiles.h"

namespace velmora {

// Describes the current session in two forms: the status report for the page and the authority for
// the sidecar. Both are put together on demand from the host's state, the account client, the
// supervisor and the workspaces, so they follow changes without being told. The report can be had
// as a JSON tree or as text appended to a string; both draw on one member builder and must agree
// in content and order. The text form keeps the start-up stages' text between calls in mutable
// members without a lock, which is why calls must stay on the main thread.
HostSession::HostSession(Given given) : given_(std::move(given)) {}

// Having no account client attached gives the same answer as having nobody signed in.
std::optional<std::string> HostSession::authenticatedUserId() const {
    if (!given_.accountBridge) return std::nullopt;
    return given_.accountBridge->authenticatedUserId();
}

void HostSession::notePublicDeviceActivity() const {
    if (given_.accountBridge) given_.accountBridge->notePublicDeviceActivity();
}

// The tree form carries the stages as a member; appendPublicRuntimeStatus leaves them out and
// splices in their kept text.
Json HostSession::publicRuntimeStatus() const { return runtimeStatusMembers(true); }

// Main thread only, as the state it reads. The stages are compared with
// those last written (no allocation) rather than copied and written again on
// every call; the rest of the report is small and built afresh.
bool HostSession::appendPublicRuntimeStatus(std::string& out) const {
    const std::vector<Json>& stages = given_.state.startupStages;
    if (!stagesTextValid_ || stages != stagesWritten_) {
        // Cleared before the text is touched: if a stage cannot be written, the half-built text
        // stays marked invalid and the next call starts over. `out` has not been changed at that
        // point.
        stagesTextValid_ = false;
        stagesText_.assign(1, '[');
        for (std::size_t i = 0; i < stages.size(); ++i) {
            if (i > 0) stagesText_.push_back(',');
            if (!json::appendTo(stagesText_, stages[i])) return false;
        }
        stagesText_.push_back(']');
        // Copied only after the whole text was written, so the stages compared on the next call
        // are the ones the text stands for.
        stagesWritten_ = stages;
        stagesTextValid_ = true;
    }
    const Json members = runtimeStatusMembers(false);
    const std::size_t before = out.size();
    // The 1024 is only room for the other members and the punctuation; a longer report still grows
    // the string.
    out.reserve(before + stagesText_.size() + 1024);
    out.push_back('{');
    // Counts what has been written, the stages included, so the first entry gets no comma.
    std::size_t index = 0;
    const auto separate = [&] {
        if (index++ > 0) out.push_back(',');
    };
    for (const auto& [name, value] : members.get_ref<const Json::object_t&>()) {
        // After "agentStatus" and "credentialStatus" the index is 2, so the stages go in third,
        // before "productVersion". Writing both moves the index to 4, so this branch is taken
        // once. The position must match the one in runtimeStatusMembers.
        if (index == 2) {
            separate();
            out.append("\"startupStages\":").append(stagesText_);
        }
        separate();
        // The comma operator puts the colon between name and value only after the name was
        // written.
        if (!json::appendString(out, name) || (out.push_back(':'), !json::appendTo(out, value))) {
            // Cuts off the partial report, opening brace included, so the caller's earlier text is
            // left as it was.
            out.resize(before);
            return false;
        }
    }
    out.push_back('}');
    return true;
}

Json HostSession::runtimeStatusMembers(bool withStages) const {
    auto orNull = [](const std::optional<std::string>& value) -> Json {
        return value ? Json(*value) : Json(nullptr);
    };
    const HostState& state = given_.state;
    // One copy taken up front, so the run id and the labels in a report come from the same read.
    const HostRunReports::RunSelection selection = given_.runReports.runSelection();
    // Built member by member into storage sized up front: an object's members
    // are pairs with a const key, so every time the storage grows they are
    // copied, not moved, and the start-up stages with them. An initialiser
    // list also makes every member a two-element array first.
    Json status(Json::value_t::object);
    auto& members = status.get_ref<Json::object_t&>();
    // 25 is the exact member count with the stages. A new member needs a higher number here, or
    // the storage grows and copies everything.
    members.reserve(25);
    members.emplace_back("agentStatus", state.agentStatus);
    members.emplace_back("credentialStatus", state.credentialStatus);
    // Must stay the third member: the text form inserts the stages at that fixed place.
    if (withStages) members.emplace_back("startupStages", Json(state.startupStages));
    members.emplace_back("productVersion", given_.build.productVersion);
    members.emplace_back("buildNumber", given_.build.buildNumber);
    members.emplace_back("buildSha", given_.build.buildSha);
    members.emplace_back("mode", std::string(rawValue(state.mode)));
    members.emplace_back("workspaceSelected", given_.workspaces.chosenFolder().has_value());
    members.emplace_back("sandboxReady", state.shellSandboxReady);
    members.emplace_back("sandboxKind", "docker-digest");
    members.emplace_back("appSandboxEnabled", false);
    members.emplace_back("lastErrorCode", orNull(state.lastErrorCode));
    members.emplace_back("lastRunId", orNull(selection.lastRunId));
    // The labels and the model id become empty strings when nothing was accepted yet, whereas the
    // run id above becomes null.
    members.emplace_back("modelLabel", selection.lastModelLabel.value_or(""));
    members.emplace_back("providerLabel", selection.lastProviderLabel.value_or(""));
    members.emplace_back("modelId", selection.lastModelId.value_or(""));
    members.emplace_back("generation", given_.supervisor->generation());
    members.emplace_back("runtimeKind", "desktop-private-sidecar");
    members.emplace_back("transportKind", "unix-domain-socket");
    members.emplace_back("ownerDevBuild", false);
    // A store's notice of its file: null, or {"code", "setAsideAs"?}.
    const auto noticeJson = [](const std::optional<files::StoreNotice>& notice) {
        if (!notice) return Json(nullptr);
        Json json{{"code", notice->code}};
        if (notice->setAsideAs) json["setAsideAs"] = *notice->setAsideAs;
        return json;
    };
    // An empty function is treated like one that has nothing to report, so the member is present
    // as null either way.
    const auto storeNotice = [&](const std::function<std::optional<files::StoreNotice>()>& notice) {
        return noticeJson(notice ? notice() : std::nullopt);
    };
    members.emplace_back("settingsNotice", storeNotice(given_.settingsRecovery));
    members.emplace_back("workspacesNotice", noticeJson(given_.workspaces.bindingsNotice()));
    members.emplace_back("scheduledTasksNotice", storeNotice(given_.scheduledTasksNotice));
    members.emplace_back("skillsNotice", storeNotice(given_.skillsNotice));
    members.emplace_back("browserNotice", given_.browserNotice ? given_.browserNotice() : Json(nullptr));
    return status;
}

Json HostSession::authority(std::optional<DesktopMode> mode, const std::optional<std::filesystem::path>& workspaceURL,
                            const std::optional<std::string>& rootId) const {
    // Each argument left out is replaced on its own.
    const DesktopMode chosenMode = mode.value_or(given_.state.mode);
    // A folder passed in wins over the chosen one; the root id below follows the same rule.
    const std::optional<std::filesystem::path>& folder =
        workspaceURL ? workspaceURL : given_.workspaces.chosenFolder();
    const std::optional<std::string>& root = rootId ? rootId : given_.workspaces.chosenRootId();
    Json workspace = nullptr;
    // Folder and root id are needed together. With only one of them the authority carries a null
    // workspace, not a partial one.
    if (folder && root) {
        Json metadata = workspacePromptMetadata(*folder, *root);
        workspace = Json{
            {"rootId", *root},
            {"rootPath", folder->string()},
            {"shellSandboxReady", given_.state.shellSandboxReady},
            {"hostCommandsAllowed", chosenMode == DesktopMode::workspaceAgent},
            {"displayName", std::move(metadata["displayName"])},
            {"kind", std::move(metadata["kind"])},
        };
    }
    // The account id is an empty string when nobody is signed in, so the member is there in either
    // case.
    return Json{
        {"sessionId", given_.supervisor->sessionId()},
        {"mode", std::string(rawValue(chosenMode))},
        {"accountId", authenticatedUserId().value_or("")},
        {"workspace", std::move(workspace)},
    };
}

Json HostSession::workspacePromptMetadata(const std::filesystem::path& folder, const std::string& rootId) const {
    const std::string path = folder.string();
    // The fallback binding holds nothing but the path, so an unbound folder is still named, from
    // its path alone.
    std::map<std::string, std::string> named{{"path", path}};
    const std::map<std::string, std::string>* binding = &named;
    for (const auto& [conversation, candidate] : given_.workspaces.conversationBindings()) {
        auto boundRoot = candidate.find("rootId");
        auto boundPath = candidate.find("path");
        if (boundRoot == candidate.end() || boundPath == candidate.end()) continue;
        // Both the root id and the path must match. A binding with the same root id but another
        // path is passed over, so its project name is not shown for this folder.
        if (boundRoot->second != rootId || boundPath->second != path) continue;
        // The first match wins; later conversations bound to the same root and path are not looked
        // at.
        binding = &candidate;
        break;
    }
    // Both sides go through standardPath before the comparison, unlike the binding paths above,
    // which are compared as plain text.
    const bool isDefault = files::standardPath(folder) == files::standardPath(given_.defaultWorkspaceURL);
    return Json{
        {"displayName", DesktopWorkspacesSeam::projectDisplayName(*binding)},
        {"kind", isDefault ? "default" : "selected"},
    };
}

}  // namespace velmora
