#include "platform/linux/FileAccess.h"

#include <algorithm>
#include <filesystem>

#include "base/Url.h"

namespace velmora::platform {

bool pathIsInside(std::string_view path, std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (folder.empty() || folder.front() != '/' || path.empty() || path.front() != '/') return false;
    if (folder == "/") return path.size() > 1;
    return path.size() > folder.size() + 1 && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

bool fileUrlAllowed(std::string_view url, const std::vector<std::string>& folders, PathResolver resolve) {
    if (!Url::isFileUrl(url)) return true;
    auto lexical = Url::filePath(url);
    if (!lexical) return false;
    std::string path = resolve ? resolve(*lexical) : lexical->string();
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return pathIsInside(path, folder); });
}

}  // namespace velmora::platform
