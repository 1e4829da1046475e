// The conversations' workspace bindings: which project folder each
// conversation works in, the file that keeps them, the default workspace
// folder and the rule by which a folder gets its root id.
//
// A binding is a flat map of strings: "path" (the folder's absolute path in
// standard form with its links resolved, compared as a plain string
// everywhere), "rootId" (the folder's identifier), "mode" ("workspace-agent"
// for every binding written here) and, after a rename, "projectName". A root
// id is a new lower-case UUID the first time a folder path is bound; binding
// the same path again reuses the root id of the first binding of that path
// (in the map's order) that has one, so all conversations of one folder share
// it.
//
// The map is the workspace component's state (`DesktopWorkspaces::State::
// conversationWorkspaces`); this class is a view on it that every writer goes through. A writer builds
// the whole new map, writes it to "conversation-workspaces.json" (compact
// JSON, replaced atomically, 0600 from its creation) and adopts it only once
// the file is written: a failed write leaves both the map and the file as
// they were, and is answered "WORKSPACE_SAVE_FAILED" with what went wrong
// (a full disk...). A file that could not be read at start is never written
// over: every write is refused the same way.
//
// Main thread only, like the map itself.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/HostError.h"
#include "interfaces/DesktopWorkspacesSeam.h"

namespace velmora {

class DesktopWorkspaceBindings {
public:
    using Binding = std::map<std::string, std::string>;
    using Map = std::map<std::string, Binding>;
    // What every binding written here says of its mode.
    static constexpr std::string_view kAgentMode = "workspace-agent";
    // The error of a write that did not happen.
    static constexpr std::string_view kSaveFailed = "WORKSPACE_SAVE_FAILED";

    // With `unwritable`, the file may not be written, for that reason.
    DesktopWorkspaceBindings(Map& map, std::filesystem::path file, std::filesystem::path defaultFolder,
                             std::optional<std::string> unwritable = std::nullopt);

    const Map& map() const { return map_; }
    // The conversation's binding, or null.
    const Binding* binding(const std::string& conversationId) const;
    // The first binding, in the map's order, whose "rootId" (or "path")
    // equals the value; null when there is none.
    const Binding* firstWithRootId(std::string_view rootId) const;
    const Binding* firstWithPath(std::string_view path) const;
    // The root id for a folder path: that of the first binding of the path
    // that has one, else a new one.
    std::string rootIdForPath(std::string_view path) const;
    // The default workspace folder's path in standard form.
    std::string defaultFolderPath() const;
    // A binding's value for `key`, empty when it has none.
    static std::string field(const Binding& binding, const std::string& key);

    // The conversation's usable binding (see DesktopWorkspacesSeam).
    HostResult<std::optional<DesktopWorkspacesSeam::Binding>> permissionWorkspaceBinding(
        const std::string& conversationId, const std::optional<std::string>& requestedRootId,
        bool requireWorkspace) const;
    // Binds a conversation without a binding to the default folder; one that
    // has a binding is only checked, and never moved.
    HostResult<void> ensureDefaultWorkspaceBinding(const std::string& conversationId);

    // Writes `candidate` as the bindings file, then makes it the map: once
    // the new file has its name the write took effect (files::AtomicWrite),
    // even when the folder's flush after it failed. A write that did not take
    // effect changes nothing and the error is kSaveFailed with the file's
    // error (or "the bindings cannot be written" when a value is not valid
    // UTF-8).
    HostResult<void> commit(Map candidate);

    // True when `path` names an existing folder and is already its canonical
    // path: absolute, in standard form, through no symbolic link.
    static bool isCanonicalFolder(const std::string& path);

private:
    Map& map_;
    std::filesystem::path file_;
    std::filesystem::path defaultFolder_;
    std::optional<std::string> unwritable_;
};

}  // namespace velmora
