// The conversations' workspaces as the agent host reaches them: the project
// page methods, the folder panel, opening and browsing project files, and
// (see DesktopWorkspaceBindingsSeam) the checks other components run before
// they trust a conversation's binding.
//
// The workspace state is the component's own: the conversations' bindings,
// the folder last chosen in the folder panel and the focused conversation.
// Others read it through this interface; only the component changes it
// (a run start focuses its conversation through `focusConversation`).
//
// Main thread only. Each page method answers its request id exactly once
// (possibly later, from the main queue or a background queue); errors are
// bridge errors whose code and message reach the page unchanged, or file
// errors that reach it as the generic failure.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/StoreFile.h"
#include "interfaces/HostError.h"
#include "interfaces/DesktopWorkspaceBindingsSeam.h"

namespace velmora {

class DesktopWorkspacesSeam : public DesktopWorkspaceBindingsSeam {
public:
    // The page methods, given the request id and the call's argument object.
    virtual void listWorkspaceProjects(const std::string& id) = 0;
    virtual void renameWorkspaceProject(const std::string& id, const Json& arguments) = 0;
    virtual void removeWorkspaceProject(const std::string& id, const Json& arguments) = 0;
    virtual void bindWorkspaceProject(const std::string& id, const Json& arguments) = 0;
    virtual void chooseWorkspace(const std::string& id, const Json& arguments) = 0;
    virtual void openWorkspaceFile(const std::string& id, const Json& arguments) = 0;
    virtual void browseWorkspace(const std::string& id, const Json& arguments) = 0;

    // The folder panel on the main window. Binds the chosen folder to
    // `conversationId`, else to the focused conversation; answers request
    // `id` when there is one (the native menu passes none).
    virtual void selectWorkspace(const std::optional<std::string>& id,
                                 const std::optional<std::string>& conversationId) = 0;

    // conversation id -> binding ("path", "rootId", "projectName", "mode").
    using BindingMap = std::map<std::string, std::map<std::string, std::string>>;
    // The name a binding shows: its "projectName" when it has one, else the
    // last component of its "path".
    static std::string projectDisplayName(const std::map<std::string, std::string>& binding);
    // The folder last chosen in the folder panel and its root id: the
    // workspace of an authority that names none.
    virtual const std::optional<std::filesystem::path>& chosenFolder() const = 0;
    virtual const std::optional<std::string>& chosenRootId() const = 0;
    virtual const BindingMap& conversationBindings() const = 0;
    // The conversation of the latest folder choice or run start.
    virtual const std::string& focusedConversation() const = 0;
    virtual void focusConversation(const std::string& conversationId) = 0;
    // What became of the bindings file at start when it could not be used
    // or read (see base/StoreFile.h); nothing when it was missing or fine.
    virtual std::optional<files::StoreNotice> bindingsNotice() const { return std::nullopt; }
};

// Stands in where no workspace component is wired: the page methods are not
// available, no conversation is bound and none can be.
class UnavailableWorkspaces : public DesktopWorkspacesSeam {
public:
    using Answer = std::function<void(const std::string& id, const HostError& error)>;
    explicit UnavailableWorkspaces(Answer reject) : reject_(std::move(reject)) {}

    void listWorkspaceProjects(const std::string& id) override { refuse(id, "listWorkspaceProjects"); }
    void renameWorkspaceProject(const std::string& id, const Json&) override { refuse(id, "renameWorkspaceProject"); }
    void removeWorkspaceProject(const std::string& id, const Json&) override { refuse(id, "removeWorkspaceProject"); }
    void bindWorkspaceProject(const std::string& id, const Json&) override { refuse(id, "bindWorkspaceProject"); }
    void chooseWorkspace(const std::string& id, const Json&) override { refuse(id, "chooseWorkspace"); }
    void openWorkspaceFile(const std::string& id, const Json&) override { refuse(id, "openWorkspaceFile"); }
    void browseWorkspace(const std::string& id, const Json&) override { refuse(id, "browseWorkspace"); }
    void selectWorkspace(const std::optional<std::string>& id, const std::optional<std::string>&) override {
        if (id) refuse(*id, "chooseWorkspace");
    }
    HostResult<std::optional<Binding>> permissionWorkspaceBinding(const std::string&,
                                                                  const std::optional<std::string>&,
                                                                  bool requireWorkspace) override {
        if (requireWorkspace) {
            return Failure<HostError>{
                DesktopBridgeError{"PERMISSION_WORKSPACE_REQUIRED", "Choose a workspace before changing tool access."}};
        }
        return std::optional<Binding>();
    }
    HostResult<void> ensureDefaultWorkspaceBinding(const std::string&) override {
        return Failure<HostError>{
            DesktopBridgeError{"WORKSPACE_DENIED", "The app workspace is unavailable. Select another workspace."}};
    }
    const std::optional<std::filesystem::path>& chosenFolder() const override { return noFolder_; }
    const std::optional<std::string>& chosenRootId() const override { return noRootId_; }
    const BindingMap& conversationBindings() const override { return noBindings_; }
    const std::string& focusedConversation() const override { return focused_; }
    void focusConversation(const std::string& conversationId) override { focused_ = conversationId; }

private:
    void refuse(const std::string& id, std::string_view method) {
        if (reject_) reject_(id, notAvailableError(method));
    }
    Answer reject_;
    const std::optional<std::filesystem::path> noFolder_;
    const std::optional<std::string> noRootId_;
    const BindingMap noBindings_;
    std::string focused_;
};

}  // namespace velmora
