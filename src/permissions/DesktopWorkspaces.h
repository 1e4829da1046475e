// The conversations' workspaces: the project page methods, the folder panel,
// opening and browsing project files, and the binding checks that tool
// permissions and run start rely on.
//
// A project is the set of conversations bound to one folder (one root id).
// The page lists, renames, hides and binds projects; the folder panel binds a
// new folder to a conversation. Hidden projects are folder paths kept in the
// user default "VelmoraHiddenWorkspaceProjectPaths"; hiding never unbinds.
// Every change of the bindings goes through DesktopWorkspaceBindings, which
// writes the file before the map changes.
//
// Owns
// - The workspace state (`State`): the conversations' bindings, read from
//   their file when the component is built, the folder last chosen in the
//   folder panel with its root id, and the focused conversation. Others read
//   it through DesktopWorkspacesSeam (`conversationBindings`, `chosenFolder`,
//   `focusedConversation`, ...); a run start focuses its conversation there.
// - The hidden project paths, in the user defaults it is given.
//
// Given, at construction, the host's DesktopWorkspacesHost (interfaces/),
// held weakly, whose parts are
// - the page (HostReplies): replies to a request and events;
// - the shell (DesktopHostShell): the main window the folder panel opens on,
//   and the shell's file panels and opener;
// - the session (DesktopHostSession): the signed-in user and the authority
//   of a browse;
// - the host's folders (DesktopHostFolders): the bindings file and the
//   default workspace folder;
// - the sidecar, for browsing, through the host's background relay
//   (DesktopHostSidecarRequests);
// and the user defaults that keep the hidden paths.
//
// Threading contract
// - Main thread only: every operation, the panel's completion and the
//   opener's answers, and every read or write of the workspace state.
// - Browsing waits for the sidecar on the host's background relay and
//   answers from there.
// - The component holds what it is given weakly and does nothing once it is
//   gone (a panel that closes after that answers nothing).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "base/StoreFile.h"
#include "base/UserDefaults.h"
#include "interfaces/HostError.h"
#include "interfaces/DesktopWorkspacesSeam.h"
#include "permissions/DesktopWorkspaceBindings.h"

namespace velmora {

class DesktopWorkspacesHost;

class DesktopWorkspaces final : public DesktopWorkspacesSeam,
                                public std::enable_shared_from_this<DesktopWorkspaces> {
public:
    static constexpr std::string_view kHiddenPathsKey = "VelmoraHiddenWorkspaceProjectPaths";
    // Conversation ids and project names, in user-perceived characters.
    static constexpr std::size_t kMaxConversationIdCharacters = 160;
    static constexpr std::size_t kMaxProjectNameCharacters = 120;
    // The folder panel.
    static constexpr std::string_view kPanelAcceptLabel = "选择文件夹";
    static constexpr std::string_view kPanelMessage =
        "Agent 以这个文件夹作为工作区，可以在这里新建文件夹。是否逐项批准，按「设置 › 本机权限」执行。";
    // Browsing: a preview may carry more and take longer than the rest.
    static constexpr double kBrowseTimeoutSeconds = 10;
    static constexpr std::size_t kBrowseMaxResponseBytes = 2'097'152;
    static constexpr double kPreviewTimeoutSeconds = 15;
    static constexpr std::size_t kPreviewMaxResponseBytes = 12'582'912;

    // The workspace state. Main thread only.
    struct State {
        // The folder last chosen in the folder panel and its root id.
        std::optional<std::filesystem::path> workspaceURL;
        std::optional<std::string> workspaceRootId;
        // conversation id -> binding; written only through
        // DesktopWorkspaceBindings, which keeps the file.
        BindingMap conversationWorkspaces;
        // The conversation of the latest folder choice or run start.
        std::string focusedConversationId;
        // What became of the bindings file when it was read: a file that
        // could not be read, or damage that could not be moved aside, is
        // never written over.
        files::StoreLoad bindingsStorage;
    };

    // The largest bindings file that is read.
    static constexpr std::size_t kMaxBindingsFileBytes = 16 * 1024 * 1024;

    // `defaults` keeps the hidden paths and must outlive the component. Reads
    // the bindings file as every store reads its file (base/StoreFile.h):
    // damage is set aside whole, never overwritten by the next save, and the
    // bindings that could be read are kept; a file that could not be read is
    // kept as it is and every change of the bindings is refused.
    static std::shared_ptr<DesktopWorkspaces> make(std::weak_ptr<DesktopWorkspacesHost> host, UserDefaults& defaults);

    State& state() { return state_; }
    const State& state() const { return state_; }
    const std::optional<std::filesystem::path>& chosenFolder() const override { return state_.workspaceURL; }
    const std::optional<std::string>& chosenRootId() const override { return state_.workspaceRootId; }
    const BindingMap& conversationBindings() const override { return state_.conversationWorkspaces; }
    const std::string& focusedConversation() const override { return state_.focusedConversationId; }
    // "WORKSPACES_FILE_SET_ASIDE", "..._UNUSABLE", "..._UNAVAILABLE".
    static constexpr std::string_view kNoticePrefix = "WORKSPACES";
    std::optional<files::StoreNotice> bindingsNotice() const override;
    void focusConversation(const std::string& conversationId) override {
        state_.focusedConversationId = conversationId;
    }

    // Page methods (see DesktopWorkspacesSeam).
    void listWorkspaceProjects(const std::string& id) override;
    void renameWorkspaceProject(const std::string& id, const Json& arguments) override;
    void removeWorkspaceProject(const std::string& id, const Json& arguments) override;
    void bindWorkspaceProject(const std::string& id, const Json& arguments) override;
    void chooseWorkspace(const std::string& id, const Json& arguments) override;
    void openWorkspaceFile(const std::string& id, const Json& arguments) override;
    void browseWorkspace(const std::string& id, const Json& arguments) override;
    void selectWorkspace(const std::optional<std::string>& id,
                         const std::optional<std::string>& conversationId) override;

    HostResult<std::optional<Binding>> permissionWorkspaceBinding(const std::string& conversationId,
                                                                  const std::optional<std::string>& requestedRootId,
                                                                  bool requireWorkspace) override;
    HostResult<void> ensureDefaultWorkspaceBinding(const std::string& conversationId) override;

    // The projects the page lists: {"projects": [{"rootId", "displayName"}]},
    // by name (plain code-point order; equal names keep the map's order),
    // without the default folder and hidden folders.
    Json listProjects(DesktopWorkspacesHost& host);
    // Names every binding of the project's folder; {"rootId", "displayName"}.
    HostResult<Json> renameProject(DesktopWorkspacesHost& host, const std::string& rootId, const std::string& displayName);
    // Opens (or reveals) a file of a project folder. `completion` runs once
    // on the main thread, perhaps before this returns, with whether the
    // desktop accepted the launch, or the refusal.
    void openProjectFile(DesktopWorkspacesHost& host, const std::string& root, const std::string& relativePath,
                         bool reveal, std::function<void(HostResult<bool>)> completion);

    // The stored hidden paths; empty when the default is missing or is not a
    // list of strings.
    std::vector<std::string> hiddenPaths() const;

private:
    struct ConstructionKey {};

public:
    DesktopWorkspaces(ConstructionKey, std::weak_ptr<DesktopWorkspacesHost> host, UserDefaults& defaults);

private:
    // The bindings of the state's map.
    DesktopWorkspaceBindings bindingsOf(DesktopWorkspacesHost& host);
    // Reads the bindings file into the state.
    void loadBindings(const std::filesystem::path& file);
    // 1 to 160 user-perceived characters.
    static bool validConversationId(const std::string& conversationId);
    Status storeHiddenPaths(const std::vector<std::string>& paths);
    // The folder panel's answer.
    void finishSelection(const std::optional<std::string>& id, const std::optional<std::string>& conversationId,
                         const std::optional<std::vector<std::filesystem::path>>& chosen);

    std::weak_ptr<DesktopWorkspacesHost> host_;
    UserDefaults& defaults_;
    State state_;
};

}  // namespace velmora
