// Construction, reading the bindings file, the binding checks and the hidden
// project paths.
#include "permissions/DesktopWorkspaces.h"

#include "base/PrivateFiles.h"
#include "base/StoreFile.h"
#include "base/Unicode.h"
#include "interfaces/DesktopWorkspacesHost.h"
#include "interfaces/DesktopWorkspacesSeam.h"

namespace velmora {

std::shared_ptr<DesktopWorkspaces> DesktopWorkspaces::make(std::weak_ptr<DesktopWorkspacesHost> host,
                                                           UserDefaults& defaults) {
    auto made = std::make_shared<DesktopWorkspaces>(ConstructionKey{}, host, defaults);
    // The host is held only long enough to ask for the file's location. If it is already gone,
    // nothing is read and the component starts with no bindings.
    if (auto held = host.lock()) made->loadBindings(held->workspaceBindingsURL());
    return made;
}

DesktopWorkspaces::DesktopWorkspaces(ConstructionKey, std::weak_ptr<DesktopWorkspacesHost> host, UserDefaults& defaults)
    : host_(std::move(host)), defaults_(defaults) {}

void DesktopWorkspaces::loadBindings(const std::filesystem::path& file) {
    // Read as every store reads its file (base/StoreFile.h): a file with
    // malformed bindings keeps the bindings that could be read and is set
    // aside whole, so that the next save does not overwrite bytes the user
    // may still need; a file that could not be read is kept untouched and
    // nothing is written over it.
    files::StoreReadOptions options;
    options.maxBytes = kMaxBindingsFileBytes;
    // The callback's answer tells the loader how the content fared: nothing when it was sound,
    // otherwise a phrase saying what is wrong with it.
    state_.bindingsStorage = files::loadStoreFile(file, options, [this](std::string_view bytes) -> std::optional<std::string> {
        auto value = json::parse(bytes);
        // Returns before the state is touched, so the conversation map stays as it was.
        if (!value || !value->is_object()) return "is not a JSON object";
        std::map<std::string, std::map<std::string, std::string>> bindings;
        std::size_t malformed = 0;
        for (const auto& [conversation, binding] : value->items()) {
            std::map<std::string, std::string> fields;
            bool valid = binding.is_object();
            if (valid) {
                for (const auto& [key, field] : binding.items()) {
                    // Once one field is not a string, valid stays false for the rest, and the
                    // binding is dropped whole rather than kept with some fields missing. {"path":
                    // "/p", "rootId": 5} is therefore counted as malformed.
                    valid = valid && field.is_string();
                    if (valid) fields.emplace(key, field.get<std::string>());
                }
            }
            if (!valid) {
                ++malformed;
                continue;
            }
            bindings.emplace(conversation, std::move(fields));
        }
        // Happens even when some bindings were malformed, so the good ones stay in use. The count
        // below reads the state because the local map has been moved from: of three bindings with
        // one malformed, it says "holds 1 malformed bindings (2 kept)".
        state_.conversationWorkspaces = std::move(bindings);
        if (malformed == 0) return std::nullopt;
        return "holds " + std::to_string(malformed) + " malformed bindings (" +
               std::to_string(state_.conversationWorkspaces.size()) + " kept)";
    });
}

std::optional<files::StoreNotice> DesktopWorkspaces::bindingsNotice() const {
    return state_.bindingsStorage.notice(kNoticePrefix);
}

// Builds a short-lived view for each operation. It refers to the state's own map, so a commit
// through it shows in the state at once, and it carries over the reason, if loading left one, why
// the file may not be written.
DesktopWorkspaceBindings DesktopWorkspaces::bindingsOf(DesktopWorkspacesHost& host) {
    return DesktopWorkspaceBindings(state_.conversationWorkspaces, host.workspaceBindingsURL(),
                                    host.defaultWorkspaceURL(), state_.bindingsStorage.unwritableReason("workspace"));
}

bool DesktopWorkspaces::validConversationId(const std::string& conversationId) {
    if (conversationId.empty()) return false;
    // Counts graphemes rather than bytes, so an emoji made of several code points counts as one,
    // and the byte length is not bounded here.
    return unicode::graphemeCount(conversationId) <= kMaxConversationIdCharacters;
}

HostResult<std::optional<DesktopWorkspacesSeam::Binding>> DesktopWorkspaces::permissionWorkspaceBinding(
    const std::string& conversationId, const std::optional<std::string>& requestedRootId, bool requireWorkspace) {
    // The locked pointer keeps the host alive until the check returns. With the host gone, the
    // answer is an error, not an empty binding.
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
        // One entry that is not a string discards the whole list, including the paths already
        // collected, so a damaged default hides nothing.
        if (!entry.is_string()) return {};
        paths.push_back(entry.get<std::string>());
    }
    return paths;
}

Status DesktopWorkspaces::storeHiddenPaths(const std::vector<std::string>& paths) {
    // Replaces the stored list as a whole, so a caller adding one path has to pass the existing
    // ones along with it.
    return defaults_.set(kHiddenPathsKey, Json(paths));
}

}  // namespace velmora
