/*
 * Picks the display name for a workspace binding from its stored strings, using no component
 * state.
 */
#include "interfaces/DesktopWorkspacesSeam.h"

#include "base/PrivateFiles.h"

namespace velmora {

// A "projectName" entry wins even when empty; "/" is returned whole because its filename() would
// be empty.
std::string DesktopWorkspacesSeam::projectDisplayName(const std::map<std::string, std::string>& binding) {
    if (auto name = binding.find("projectName"); name != binding.end()) return name->second;
    auto path = binding.find("path");
    if (path == binding.end()) return "";
    const std::string standard = files::standardPath(path->second);
    if (standard == "/") return standard;
    return std::filesystem::path(standard).filename().string();
}

}  // namespace velmora
