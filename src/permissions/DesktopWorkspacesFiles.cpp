// Opening and browsing the files of a conversation's project folder.
#include <algorithm>
#include <array>

#include "base/PrivateFiles.h"
#include "interfaces/DesktopWorkspacesHost.h"
#include "interfaces/DesktopWorkspacesSeam.h"
#include "permissions/DesktopWorkspaceFileAccess.h"
#include "permissions/DesktopWorkspaces.h"
#include "platform/ExternalOpener.h"

namespace velmora {

namespace {

// Answers two kinds of page request about a bound project folder: opening or revealing a file
// through the desktop, and forwarding a browse operation to the sidecar. Both look up a stored
// binding and use matching() to confirm that the page named the same root id; without a match they
// reject with one shared message. Opening goes on to openProjectFile, which resolves the path to
// an action and reports through a completion. Browsing builds a payload and hands it over together
// with the request id. Only the operations in this list are forwarded.
constexpr std::array<std::string_view, 8> kBrowseOperations = {
    "ls", "read", "preview", "resolve", "mutation-history", "git-status", "git-diff", "git-prs"};

DesktopBridgeError chooseProjectFolderFirst() {
    return {"WORKSPACE_DENIED", "Choose this conversation's project folder first."};
}

// The binding's folder and root id when it has both, and `rootId` (the
// page's argument) names it.
const DesktopWorkspaceBindings::Binding* matching(const DesktopWorkspaceBindings::Binding* binding,
                                                  const std::optional<std::string>& rootId) {
    // A null binding is accepted so that a failed lookup can be passed straight in. Callers that
    // get a non-null result read "path" and "rootId" with at(), relying on the checks made here.
    if (!binding) return nullptr;
    const std::string boundRoot = DesktopWorkspaceBindings::field(*binding, "rootId");
    if (boundRoot.empty() || DesktopWorkspaceBindings::field(*binding, "path").empty()) return nullptr;
    // A request without a root id is refused as well: knowing the conversation id alone is not
    // enough to reach its folder.
    if (!rootId || *rootId != boundRoot) return nullptr;
    return binding;
}

}  // namespace

void DesktopWorkspaces::openWorkspaceFile(const std::string& id, const Json& arguments) {
    auto host = host_.lock();
    if (!host) return;
    const std::string mode = json::string(arguments, "mode").value_or("");
    const auto bindings = bindingsOf(*host);
    const auto* binding = matching(bindings.binding(json::string(arguments, "conversationId").value_or("")),
                                   json::string(arguments, "rootId"));
    // A missing mode became an empty string above and is refused here with the unknown ones. Past
    // this line the mode is "open" or "reveal", so a single bool can carry it to openProjectFile.
    if ((mode != "open" && mode != "reveal") || !binding) return host->reject(id, chooseProjectFolderFirst());
    const std::string root = binding->at("path");

    std::string relativePath;
    if (auto localPath = json::string(arguments, "localPath")) {
        // A reference by absolute path must lie inside this project's folder
        // (the folder itself, or below it: a sibling whose name merely begins
        // with the folder's name is outside).
        const auto below = files::pathBelow(files::standardPath(*localPath), files::standardPath(root));
        if (!below) {
            return host->reject(id, DesktopBridgeError{"PATH_DENIED",
                                                       "This reference needs its own project folder authorization."});
        }
        // With the root /home/u/app, a local path of /home/u/app/src/a.txt becomes "src/a.txt";
        // the root itself leaves an empty remainder, which is sent on as ".".
        relativePath = below->empty() ? "." : *below;
    } else {
        relativePath = json::string(arguments, "path").value_or("");
    }

    std::weak_ptr<DesktopWorkspacesHost> weakHost = host;
    openProjectFile(*host, root, relativePath, mode == "reveal", [weakHost, id](HostResult<bool> opened) {
        auto host = weakHost.lock();
        if (!host) return;
        // Two outcomes are kept apart: a path that could not be resolved rejects the request,
        // while a launch that was not accepted still resolves it, with "opened" set to false.
        if (!opened) return host->reject(id, opened.error());
        host->resolve(id, Json{{"opened", *opened}});
    });
}

void DesktopWorkspaces::openProjectFile(DesktopWorkspacesHost& host, const std::string& root,
                                        const std::string& relativePath, bool reveal,
                                        std::function<void(HostResult<bool>)> completion) {
    // A reference given by "path" has not been checked by openWorkspaceFile, so its refusal can
    // only come from here; the error is passed on unchanged.
    auto action = DesktopWorkspaceFileAccess::resolve(root, relativePath, reveal);
    if (!action) return completion(Failure<HostError>{action.error()});
    platform::ExternalOpener* opener = host.shellServices().opener;
    // Without an opener nothing can be opened; that is a refusal, not an error.
    if (!opener) return completion(false);
    using Kind = DesktopWorkspaceFileAccess::Kind;
    switch (action->kind) {
    case Kind::openFolder:
    case Kind::openWithDefault: return completion(opener->openPath(action->path));
    case Kind::openInWebBrowser: return completion(opener->openInWebBrowser(action->path));
    case Kind::reveal:
        // Unlike the other kinds, which answer before this function returns, reveal answers later.
        // The completion is therefore moved into the callback, and callers must not capture
        // references to their own locals in it.
        opener->reveal(action->path, [completion = std::move(completion)](bool accepted) { completion(accepted); });
        return;
    }
}

void DesktopWorkspaces::browseWorkspace(const std::string& id, const Json& arguments) {
    auto host = host_.lock();
    if (!host) return;
    const std::string operation = json::string(arguments, "operation").value_or("");
    const std::string conversationId = json::string(arguments, "conversationId").value_or("");
    const std::optional<std::string> rootId = json::string(arguments, "rootId");
    // The mutation history belongs to the folder, whichever conversation
    // bound it; everything else to the conversation's own binding.
    const auto bindings = bindingsOf(*host);
    // An absent root id is looked up as an empty string here, but matching() gets the optional
    // itself and refuses it whatever this lookup finds.
    const auto* found = operation == "mutation-history" ? bindings.firstWithRootId(rootId.value_or(""))
                                                        : bindings.binding(conversationId);
    const bool known = std::find(kBrowseOperations.begin(), kBrowseOperations.end(), operation) !=
                       kBrowseOperations.end();
    const auto* binding = matching(found, rootId);
    if (!host->session().authenticatedUserId() || !known || !binding) {
        return host->reject(id, chooseProjectFolderFirst());
    }

    const std::string path = binding->at("path");
    Json hints = Json::array();
    // Hints are taken all or nothing: ["a", 3] is dropped whole and an empty array is sent,
    // without rejecting the request.
    if (const Json* given = json::array(arguments, "hints");
        given && std::all_of(given->begin(), given->end(), [](const Json& hint) { return hint.is_string(); })) {
        hints = *given;
    }
    // Browsing reads only: the authority is read-only whatever the host's mode.
    Json payload{
        {"authority", host->session().authority(DesktopMode::workspaceReadonly, std::filesystem::path(path),
                                                binding->at("rootId"))},
        {"conversationId", conversationId},
        {"projectDisplayName", DesktopWorkspacesSeam::projectDisplayName(*binding)},
        {"operation", operation},
        {"path", json::string(arguments, "path").value_or(".")},
        {"directory", json::boolean(arguments, "directory").value_or(false)},
        {"hints", std::move(hints)},
    };
    const bool preview = operation == "preview";
    // Previews get their own time limit and response size limit; the other operations share one
    // pair.
    host->sidecarRequests().handleSidecarValue(id, "workspace.browse", std::move(payload),
                             preview ? kPreviewTimeoutSeconds : kBrowseTimeoutSeconds,
                             preview ? kPreviewMaxResponseBytes : kBrowseMaxResponseBytes);
}

}  // namespace velmora
