// The folder panel: "chooseWorkspace" and the native menu's workspace entry.
#include <sys/stat.h>

#include <algorithm>

#include "base/PrivateFiles.h"
#include "base/SystemLog.h"
#include "interfaces/DesktopWorkspacesHost.h"
#include "interfaces/DesktopWorkspacesSeam.h"
#include "permissions/DesktopWorkspaces.h"
#include "platform/FilePanel.h"

namespace velmora {

namespace {

// Lets the user pick a folder and binds it to a conversation. Control runs from chooseWorkspace,
// which checks the conversation id, through selectWorkspace, which shows the panel, to
// finishSelection, which runs once the panel answers and does the storing. The settings are
// written before the shared state changes and the page is notified, so a failed write leaves the
// current workspace as it was. The request id is optional: without one, a success or a cancelled
// panel sends no reply.
DesktopBridgeError chooseConversationFirst() { return {"INVALID_REQUEST", "Choose a conversation first."}; }

}  // namespace

void DesktopWorkspaces::chooseWorkspace(const std::string& id, const Json& arguments) {
    auto host = host_.lock();
    if (!host) return;
    const std::string conversationId = json::string(arguments, "conversationId").value_or("");
    if (!validConversationId(conversationId)) return host->reject(id, chooseConversationFirst());
    // Set before the panel opens, so it stays set even when the user cancels. finishSelection
    // falls back to it when it is given no conversation id.
    state_.focusedConversationId = conversationId;
    selectWorkspace(id, conversationId);
}

void DesktopWorkspaces::selectWorkspace(const std::optional<std::string>& id,
                                        const std::optional<std::string>& conversationId) {
    auto host = host_.lock();
    if (!host) return;
    platform::FilePanels* panels = host->shellServices().filePanels;
    if (!host->window() || !panels) {
        host->reject(id, DesktopBridgeError{"WINDOW_UNAVAILABLE", "The desktop window is unavailable."});
        return;
    }
    platform::OpenPanelOptions options;
    // The panel is limited to a single folder, which is why finishSelection looks only at the
    // first path.
    options.canChooseFiles = false;
    options.canChooseDirectories = true;
    options.allowsMultipleSelection = false;
    options.canCreateDirectories = true;
    options.acceptLabel = std::string(kPanelAcceptLabel);
    options.message = std::string(kPanelMessage);
    // The panel may outlive this object, so the callback holds it weakly and drops the choice if
    // it is gone. The ids are captured by copy because the parameters are references that end with
    // this call.
    std::weak_ptr<DesktopWorkspaces> weak = weak_from_this();
    panels->runOpenPanel(options, [weak, id, conversationId](std::optional<std::vector<std::filesystem::path>> chosen) {
        if (auto self = weak.lock()) self->finishSelection(id, conversationId, chosen);
    });
}

void DesktopWorkspaces::finishSelection(const std::optional<std::string>& id,
                                        const std::optional<std::string>& conversationId,
                                        const std::optional<std::vector<std::filesystem::path>>& chosen) {
    auto host = host_.lock();
    if (!host) return;
    // Cancelling is not an error: the request resolves with null, which the page can tell from a
    // rejection.
    if (!chosen || chosen->empty()) {
        if (id) host->resolve(*id, Json(nullptr));
        return;
    }
    // A folder chosen through a link is bound under its own path, so the
    // stored path passes the canonical checks later.
    const auto folder = files::resolvedPath(chosen->front());
    struct stat st {};
    // The order matters: the path is dereferenced for stat only once it is known to exist, and st
    // is read only after stat succeeded.
    if (!folder || ::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        host->reject(id, DesktopBridgeError{"WORKSPACE_DENIED", "The selected workspace is unavailable."});
        return;
    }
    const std::string path = folder->string();

    auto bindings = bindingsOf(*host);
    const std::string rootId = bindings.rootIdForPath(path);
    // The focused conversation is read now, not when the panel opened, so a change of focus in
    // between counts. Only an absent id falls back to it; one that is present but empty is refused
    // below.
    const std::string conversation = conversationId.value_or(state_.focusedConversationId);
    if (conversation.empty()) {
        host->reject(id, chooseConversationFirst());
        return;
    }
    DesktopWorkspaceBindings::Binding binding{
        {"rootId", rootId},
        {"path", path},
        {"mode", std::string(DesktopWorkspaceBindings::kAgentMode)},
    };
    // A name given to this folder in another conversation is carried over, so a renamed project
    // keeps its name here. The mode is not carried over; it is set afresh above.
    if (const auto* samePath = bindings.firstWithPath(path)) {
        if (auto name = samePath->find("projectName"); name != samePath->end()) binding["projectName"] = name->second;
    }
    // Chosen again, the folder is listed again. That is stored first, so
    // that a choice the settings cannot record changes nothing: when the
    // binding then fails, the folder is hidden again (should even that fail,
    // it stays listed, which the settings file then says too).
    const std::vector<std::string> hiddenBefore = hiddenPaths();
    std::vector<std::string> hidden = hiddenBefore;
    hidden.erase(std::remove(hidden.begin(), hidden.end(), path), hidden.end());
    // Erasing removes each copy of the path, and the change in size shows whether there was one:
    // choosing /a with [/a, /b, /a] stored leaves [/b], 1 entry against 3. With no change, the
    // hidden list is not written at all.
    const bool unhides = hidden.size() != hiddenBefore.size();
    if (unhides) {
        if (auto stored = storeHiddenPaths(hidden); !stored) {
            host->reject(id, stored.error());
            return;
        }
    }
    DesktopWorkspaceBindings::Map candidate = bindings.map();
    // Replaces whatever this conversation was bound to before; the entries of other conversations
    // stay as they are.
    candidate[conversation] = binding;
    if (auto written = bindings.commit(std::move(candidate)); !written) {
        if (unhides) {
            if (auto restored = storeHiddenPaths(hiddenBefore); !restored) {
                systemLog(LogLevel::Warning, "A workspace folder that could not be bound is listed again: the "
                                             "hidden list could not be restored (" + restored.error().message + ").");
            }
        }
        host->reject(id, written.error());
        return;
    }

    // Reached only after the needed writes succeeded. The event goes out before the reply, so the
    // selection is announced even when there is no request to answer.
    state_.workspaceURL = *folder;
    state_.workspaceRootId = rootId;
    host->emit(Json{{"kind", "workspace_selected"}, {"conversationId", conversation}, {"rootId", rootId}});
    if (id) {
        host->resolve(*id,
                      Json{{"rootId", rootId}, {"displayName", DesktopWorkspacesSeam::projectDisplayName(binding)}});
    }
}

}  // namespace velmora
