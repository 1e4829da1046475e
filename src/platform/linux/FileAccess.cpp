/*
 * Settles a URL by its scheme first, then by one path checked against the granted folders.
 */
#include "platform/linux/FileAccess.h"

#include <algorithm>
#include <filesystem>

#include "base/PathInside.h"
#include "base/Url.h"

namespace velmora::platform {

bool fileUrlAllowed(std::string_view url, const std::vector<std::string>& folders, PathResolver resolve) {
    if (!Url::isFileUrl(url)) return true;
    auto lexical = Url::filePath(url);
    if (!lexical) return false;
    // With a resolver, a link inside a granted folder is judged by its target.
    std::string path = resolve ? resolve(*lexical) : lexical->string();
    // An empty folder list gives false, refusing every file URL.
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return files::isInside(path, folder); });
}

}  // namespace velmora::platform
