// Construction, reading the bindings file, the binding checks and the hidden
// project paths.
#include "permissions/DesktopWorkspaces.h"

#include "base/PrivateFiles.h"
#include "base/SystemLog.h"
#include "base/Unicode.h"
#include "interfaces/DesktopWorkspacesHost.h"
#include "interfaces/DesktopWorkspacesSeam.h"

namespace velmora {

std::shared_ptr<DesktopWorkspaces> DesktopWorkspaces::make(std::weak_ptr<DesktopWorkspacesHost> host,
                                                           UserDefaults& defaults) {
    auto made = std::make_shared<DesktopWorkspaces>(ConstructionKey{}, host, defaults);
    if (auto held = host.lock()) made->loadBindings(held->workspaceBindingsURL());
    return made;
}

DesktopWorkspaces::DesktopWorkspaces(ConstructionKey, std::weak_ptr<DesktopWorkspacesHost> host, UserDefaults& defaults)
    : host_(std::move(host)), defaults_(defaults) {}

void DesktopWorkspaces::loadBindings(const std::filesystem::path& file) {
    // What cannot be read is never overwritten by the next save: the file is
    // set aside whole, the bindings that could be read are kept, and the log
    // says so (never the file's contents).
    std::size_t unreadable = 0;
    const auto setAside = [&](const std::string& why) {
        const std::string name = file.filename().string();
        auto moved = files::setAside(file, "unreadable");
        systemLog(LogLevel::Warning,
                  name + " " + why + "; " + std::to_string(state_.conversationWorkspaces.size()) +
                      " bindings kept; " +
                      (moved ? "the file was set aside as " + moved->filename().string()
                             : "the file could not be set aside (" + moved.error().message + ")") +
                      ".");
    };
    auto bytes = files::readBounded(file, kMaxBindingsFileBytes);
    if (!bytes) {
        if (bytes.error().code != "FILE_NOT_FOUND") setAside("could not be read (" + bytes.error().message + ")");
        return;
    }
    auto value = json::parse(*bytes);
    if (!value || !value->is_object()) return setAside("is not a JSON object");
    std::map<std::string, std::map<std::string, std::string>> bindings;
    for (const auto& [conversation, binding] : value->items()) {
        std::map<std::string, std::string> fields;
        bool valid = binding.is_object();
        if (valid) {
            for (const auto& [key, field] : binding.items()) {
                valid = valid && field.is_string();
                if (valid) fields.emplace(key, field.get<std::string>());
            }
        }
        if (!valid) {
            ++unreadable;
            continue;
        }
        bindings.emplace(conversation, std::move(fields));
    }
    state_.conversationWorkspaces = std::move(bindings);
    if (unreadable > 0) setAside("holds " + std::to_string(unreadable) + " malformed bindings");
}

DesktopWorkspaceBindings DesktopWorkspaces::bindingsOf(DesktopWorkspacesHost& host) {
    return DesktopWorkspaceBindings(state_.conversationWorkspaces, host.workspaceBindingsURL(),
                                    host.defaultWorkspaceURL());
}

bool DesktopWorkspaces::validConversationId(const std::string& conversationId) {
    if (conversationId.empty()) return false;
    return unicode::graphemeCount(conversationId) <= kMaxConversationIdCharacters;
}

HostResult<std::optional<DesktopWorkspacesSeam::Binding>> DesktopWorkspaces::permissionWorkspaceBinding(
    const std::string& conversationId, const std::optional<std::string>& requestedRootId, bool requireWorkspace) {
    auto host = host_.lock();
    if (!host) return Failure<HostError>{notAvailableError("Workspaces")};
    return bindingsOf(*host).permissionWorkspaceBinding(conversationId, requestedRootId, requireWorkspace);
}

HostResult<void> DesktopWorkspaces::ensureDefaultWorkspaceBinding(const std::string& conversationId) {
    auto host = host_.lock();
    if (!host) return Failure<HostError>{notAvailableError("Workspaces")};
    auto bindings = bindingsOf(*host);
    return bindings.ensureDefaultWorkspaceBinding(conversationId);
}

std::vector<std::string> DesktopWorkspaces::hiddenPaths() const {
    std::vector<std::string> paths;
    auto stored = defaults_.value(kHiddenPathsKey);
    if (!stored || !stored->is_array()) return paths;
    for (const Json& entry : *stored) {
        if (!entry.is_string()) return {};
        paths.push_back(entry.get<std::string>());
    }
    return paths;
}

Status DesktopWorkspaces::storeHiddenPaths(const std::vector<std::string>& paths) {
    return defaults_.set(kHiddenPathsKey, Json(paths));
}

}  // namespace velmora
