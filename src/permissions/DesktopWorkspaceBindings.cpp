/*
 * Looks up, checks and extends a map of conversation bindings that the caller owns and this code
 * holds by reference. A binding counts as usable only when it has both a root id and a path, and
 * its folder still resolves to exactly that path. Binding a conversation to the default folder
 * works on a copy of the map, which goes to commit. There the copy is serialized, written to the
 * file and only then moved over the live map, so a failure at any step leaves the live map
 * unchanged.
 */
#include "permissions/DesktopWorkspaceBindings.h"

#include <sys/stat.h>

#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "base/Uuid.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

DesktopBridgeError bridgeError(const char* code, const char* message) { return DesktopBridgeError{code, message}; }

// The storage error the page sees, as every store's: the code and why.
DesktopBridgeError saveFailed(const std::string& why) {
    return DesktopBridgeError{std::string(DesktopWorkspaceBindings::kSaveFailed), "The workspace could not be saved. " + why};
}

}  // namespace

DesktopWorkspaceBindings::DesktopWorkspaceBindings(Map& map, fs::path file, fs::path defaultFolder,
                                                   std::optional<std::string> unwritable)
    : map_(map), file_(std::move(file)), defaultFolder_(std::move(defaultFolder)), unwritable_(std::move(unwritable)) {}

const DesktopWorkspaceBindings::Binding* DesktopWorkspaceBindings::binding(const std::string& conversationId) const {
    // The result points into the shared map, so it must not be kept across a successful commit,
    // which replaces the map's content.
    auto it = map_.find(conversationId);
    return it == map_.end() ? nullptr : &it->second;
}

const DesktopWorkspaceBindings::Binding* DesktopWorkspaceBindings::firstWithRootId(std::string_view rootId) const {
    // The map iterates in ascending order of conversation id, so the answer is stable: when "a"
    // and "b" carry the same root id, the binding of "a" is returned.
    for (const auto& [conversation, candidate] : map_) {
        auto it = candidate.find("rootId");
        if (it != candidate.end() && it->second == rootId) return &candidate;
    }
    return nullptr;
}

const DesktopWorkspaceBindings::Binding* DesktopWorkspaceBindings::firstWithPath(std::string_view path) const {
    for (const auto& [conversation, candidate] : map_) {
        auto it = candidate.find("path");
        if (it != candidate.end() && it->second == path) return &candidate;
    }
    return nullptr;
}

std::string DesktopWorkspaceBindings::rootIdForPath(std::string_view path) const {
    for (const auto& [conversation, candidate] : map_) {
        auto boundPath = candidate.find("path");
        // A binding of this path without a root id does not end the search. If "a" has the path
        // but no id and "b" has the path with id R, the result is R.
        if (boundPath == candidate.end() || boundPath->second != path) continue;
        std::string rootId = field(candidate, "rootId");
        if (!rootId.empty()) return rootId;
    }
    // The new id is not recorded here. Until a binding that carries it is committed, another call
    // for the same path makes a different one.
    return uuid::make();
}

std::string DesktopWorkspaceBindings::defaultFolderPath() const { return files::standardPath(defaultFolder_); }

std::string DesktopWorkspaceBindings::field(const Binding& binding, const std::string& key) {
    auto it = binding.find(key);
    return it == binding.end() ? std::string() : it->second;
}

bool DesktopWorkspaceBindings::isCanonicalFolder(const std::string& path) {
    if (path.empty()) return false;
    auto resolved = files::resolvedPath(files::standardPath(path));
    // The comparison is with the string as given, not with its standard form, since bindings are
    // matched as plain strings. A link /a/link to /a/real resolves to /a/real, differs from its
    // own spelling and fails.
    if (!resolved || resolved->string() != path) return false;
    struct stat st {};
    // A regular file can also resolve to itself, so the type is checked separately.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

HostResult<std::optional<DesktopWorkspacesSeam::Binding>> DesktopWorkspaceBindings::permissionWorkspaceBinding(
    const std::string& conversationId, const std::optional<std::string>& requestedRootId,
    bool requireWorkspace) const {
    const Binding* bound = binding(conversationId);
    const std::string rootId = bound ? field(*bound, "rootId") : std::string();
    const std::string path = bound ? field(*bound, "path") : std::string();
    // No binding, a binding without a path and one without a root id are treated alike. Unless a
    // workspace is required, that is a success holding no binding, which callers must tell apart
    // from an error.
    if (rootId.empty() || path.empty()) {
        if (requireWorkspace) {
            return Failure<HostError>{
                bridgeError("PERMISSION_WORKSPACE_REQUIRED", "Choose a workspace before changing tool access.")};
        }
        return std::optional<DesktopWorkspacesSeam::Binding>();
    }
    // A missing or empty requested id skips this check, so only a caller that names a root id is
    // held to it.
    if (requestedRootId && !requestedRootId->empty() && *requestedRootId != rootId) {
        return Failure<HostError>{bridgeError("PERMISSION_SCOPE_MISMATCH",
                                              "The permission scope no longer matches this conversation's workspace.")};
    }
    // Checked on every call, because the folder may have been moved, deleted or replaced by a link
    // since it was bound.
    if (!isCanonicalFolder(path)) {
        return Failure<HostError>{
            bridgeError("WORKSPACE_DENIED", "The selected workspace is unavailable. Select it again.")};
    }
    return std::optional<DesktopWorkspacesSeam::Binding>(DesktopWorkspacesSeam::Binding{rootId, fs::path(path)});
}

HostResult<void> DesktopWorkspaceBindings::ensureDefaultWorkspaceBinding(const std::string& conversationId) {
    // An existing entry is enough to stop here, even an unusable one: its error is returned and
    // the default folder is not substituted.
    if (binding(conversationId)) {
        auto checked = permissionWorkspaceBinding(conversationId, std::nullopt, true);
        if (!checked) return Failure<HostError>{checked.error()};
        return {};
    }
    const std::string folder = defaultFolderPath();
    if (!isCanonicalFolder(folder)) {
        return Failure<HostError>{
            bridgeError("WORKSPACE_DENIED", "The app workspace is unavailable. Select another workspace.")};
    }
    Map candidate = map_;
    // The root id is looked up in the live map, so conversations already bound to the default
    // folder pass their id on to this one.
    candidate[conversationId] = Binding{
        {"path", folder},
        {"rootId", rootIdForPath(folder)},
        {"mode", std::string(kAgentMode)},
    };
    return commit(std::move(candidate));
}

HostResult<void> DesktopWorkspaceBindings::commit(Map candidate) {
    // Keys are unique already: members are appended, not looked up (an
    // ordered object's lookup is linear, which a long map would feel).
    Json document(Json::value_t::object);
    auto& members = document.get_ref<Json::object_t&>();
    members.reserve(candidate.size());
    for (const auto& [conversation, fields] : candidate) {
        Json object(Json::value_t::object);
        auto& values = object.get_ref<Json::object_t&>();
        values.reserve(fields.size());
        for (const auto& [key, value] : fields) values.emplace_back(key, value);
        members.emplace_back(conversation, std::move(object));
    }
    auto bytes = json::write(document);
    if (!bytes) {
        return Failure<HostError>{
            HostError(ErrorSource::Other, "FILE_IO_FAILED", "The workspace bindings cannot be written.")};
    }
    // Tested after serialization, so bindings that cannot be serialized report FILE_IO_FAILED even
    // when the file may not be written.
    if (unwritable_) return Failure<HostError>{saveFailed(*unwritable_)};
    if (auto written = files::writeAtomically(file_, *bytes); !written) {
        return Failure<HostError>{saveFailed(written.error().message)};
    }
    // Must stay last: adopting the map before the write succeeded would let memory and file
    // disagree after a failure.
    map_ = std::move(candidate);
    return {};
}

}  // namespace velmora
