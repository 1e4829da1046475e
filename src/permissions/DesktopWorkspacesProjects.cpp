// The project page methods: list, rename, hide and bind.
#include <algorithm>
#include <set>

#include "base/Unicode.h"
#include "interfaces/DesktopWorkspacesHost.h"
#include "interfaces/DesktopWorkspacesSeam.h"
#include "permissions/DesktopWorkspaces.h"

namespace velmora {

namespace {

// Serves the project page's requests to list, rename, hide and bind projects. A project has no
// record of its own here: it is a folder path that the bindings of one or more conversations
// share. Listing therefore merges bindings by path, renaming writes the name into each binding of
// the folder, and binding copies an existing one to another conversation. Hiding uses a separate
// list of paths and leaves the bindings alone. Binding changes are prepared on a copy of the map
// and handed to commit, whose failure is reported to the page.
DesktopBridgeError unauthorizedProject() { return {"WORKSPACE_DENIED", "Select an authorized project."}; }

std::string stringArgument(const Json& arguments, std::string_view key) {
    return json::string(arguments, key).value_or("");
}

}  // namespace

Json DesktopWorkspaces::listProjects(DesktopWorkspacesHost& host) {
    const auto bindings = bindingsOf(host);
    const std::vector<std::string> hiddenList = hiddenPaths();
    const std::set<std::string> hidden(hiddenList.begin(), hiddenList.end());
    const std::string defaultPath = bindings.defaultFolderPath();

    struct Row {
        std::string rootId;
        std::string displayName;
    };
    std::vector<Row> rows;
    std::set<std::string> listed;
    for (const auto& [conversation, binding] : bindings.map()) {
        auto path = binding.find("path");
        // The test for a missing path has to come first, since the others read its value. The
        // default folder and hidden folders never become rows.
        if (path == binding.end() || path->second == defaultPath || hidden.count(path->second)) continue;
        auto rootId = binding.find("rootId");
        // The root id is tested before the path is inserted, so a binding without one does not use
        // up the folder's place and a later binding can still list it. Two conversations bound to
        // the same folder give one row, named after the first in map order.
        if (rootId == binding.end() || !listed.insert(path->second).second) continue;
        rows.push_back({rootId->second, DesktopWorkspacesSeam::projectDisplayName(binding)});
    }
    // Names compare byte by byte, so "Zebra" comes before "apple". Equal names keep the order in
    // which the map yielded them.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.displayName < b.displayName; });

    Json projects = Json::array();
    for (Row& row : rows) {
        projects.push_back(Json{{"rootId", std::move(row.rootId)}, {"displayName", std::move(row.displayName)}});
    }
    return Json{{"projects", std::move(projects)}};
}

void DesktopWorkspaces::listWorkspaceProjects(const std::string& id) {
    if (auto host = host_.lock()) host->resolve(id, listProjects(*host));
}

HostResult<Json> DesktopWorkspaces::renameProject(DesktopWorkspacesHost& host, const std::string& rootId,
                                                  const std::string& displayName) {
    auto bindings = bindingsOf(host);
    if (rootId.empty()) return Failure<HostError>{unauthorizedProject()};
    // Any binding with this root id will do: it only serves to find the folder's path, which then
    // selects the bindings to change.
    const auto* project = bindings.firstWithRootId(rootId);
    if (!project) return Failure<HostError>{unauthorizedProject()};
    // The default project keeps its name.
    const std::string path = DesktopWorkspaceBindings::field(*project, "path");
    if (!project->count("path") || path == bindings.defaultFolderPath()) {
        return Failure<HostError>{unauthorizedProject()};
    }
    // The name is trimmed before it is checked and stored, so "  Notes  " becomes "Notes" and a
    // name of spaces alone is refused as empty. Length counts graphemes, not bytes: an "é" built
    // from a letter and a combining accent counts as one.
    const std::string name = unicode::trim(displayName);
    if (name.empty() || unicode::graphemeCount(name) > kMaxProjectNameCharacters ||
        unicode::containsCategory(name, unicode::kControls | unicode::kFormats)) {
        return Failure<HostError>{DesktopBridgeError{"INVALID_REQUEST", "Enter a project name of 1–120 characters."}};
    }
    // Every conversation of the folder sees the new name.
    DesktopWorkspaceBindings::Map candidate = bindings.map();
    for (auto& [conversation, binding] : candidate) {
        // Bindings are matched by path rather than by root id, so one for the same folder is
        // renamed even if its root id differs.
        if (DesktopWorkspaceBindings::field(binding, "path") == path && binding.count("path")) {
            binding["projectName"] = name;
        }
    }
    if (auto written = bindings.commit(std::move(candidate)); !written) return Failure<HostError>{written.error()};
    // The reply carries the trimmed name, which may differ from what the page sent.
    return Json{{"rootId", rootId}, {"displayName", name}};
}

void DesktopWorkspaces::renameWorkspaceProject(const std::string& id, const Json& arguments) {
    auto host = host_.lock();
    if (!host) return;
    host->answer(id, renameProject(*host, stringArgument(arguments, "rootId"),
                                   stringArgument(arguments, "displayName")));
}

void DesktopWorkspaces::removeWorkspaceProject(const std::string& id, const Json& arguments) {
    auto host = host_.lock();
    if (!host) return;
    const auto* project = bindingsOf(*host).firstWithRootId(stringArgument(arguments, "rootId"));
    if (!project || !project->count("path")) return host->reject(id, unauthorizedProject());

    // Stored once, whatever was stored before.
    const std::string path = project->at("path");
    std::vector<std::string> hidden;
    for (std::string& entry : hiddenPaths()) {
        // Keeps the first of each repeated entry, in the stored order: [/a, /b, /a] becomes [/a,
        // /b]. The entry is moved only after the search has finished reading it.
        if (std::find(hidden.begin(), hidden.end(), entry) == hidden.end()) hidden.push_back(std::move(entry));
    }
    // Hiding a folder that is already hidden adds nothing and still succeeds.
    if (std::find(hidden.begin(), hidden.end(), path) == hidden.end()) hidden.push_back(path);
    // A list that could not be stored leaves the project listed, and the
    // page is told so.
    if (auto stored = storeHiddenPaths(hidden); !stored) return host->reject(id, stored.error());
    host->resolve(id, Json{{"removed", true}});
}

void DesktopWorkspaces::bindWorkspaceProject(const std::string& id, const Json& arguments) {
    auto host = host_.lock();
    if (!host) return;
    const std::string conversationId = stringArgument(arguments, "conversationId");
    const std::string rootId = stringArgument(arguments, "rootId");
    if (!validConversationId(conversationId)) return host->reject(id, unauthorizedProject());
    auto bindings = bindingsOf(*host);
    const auto* project = bindings.firstWithRootId(rootId);
    if (!project || !project->count("path")) return host->reject(id, unauthorizedProject());
    // The stored path is tested again because the folder may have changed since it was bound; a
    // failure here leaves the bindings untouched.
    if (!DesktopWorkspaceBindings::isCanonicalFolder(project->at("path"))) {
        return host->reject(id,
                            DesktopBridgeError{"WORKSPACE_DENIED", "The project folder is unavailable. Select it again."});
    }
    // The whole binding is copied, its project name and mode with it.
    const DesktopWorkspaceBindings::Binding copy = *project;
    DesktopWorkspaceBindings::Map candidate = bindings.map();
    // Replaces any earlier binding of this conversation. Unlike choosing a folder in the panel,
    // this neither unhides the folder, nor changes the current workspace state, nor emits an
    // event.
    candidate[conversationId] = copy;
    if (auto written = bindings.commit(std::move(candidate)); !written) return host->reject(id, written.error());
    host->resolve(id, Json{{"rootId", rootId}, {"displayName", DesktopWorkspacesSeam::projectDisplayName(copy)}});
}

}  // namespace velmora
