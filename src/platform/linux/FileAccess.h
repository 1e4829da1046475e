// Which "file:" URLs a web view may load: only those inside the folders its
// file loads granted. Used by the UI process (navigations) and by the
// web-process extension (every request, sub-resources included), which
// compiles this file, base/Url.cpp and base/PathInside.cpp into itself. A
// URL's path is read as everywhere else (`Url::filePath`).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// Turns a path into the one the file system names (links resolved); empty
// when it cannot.
using PathResolver = std::string (*)(const std::filesystem::path& path);

// True for every URL that is not a "file:" URL, and for a "file:" URL whose
// path lies strictly inside one of `folders` (`files::isInside`: the folder
// itself is outside). Without `resolve` the check is lexical; callers that
// can see the file system pass one, and the path it gives is the one checked.
bool fileUrlAllowed(std::string_view url, const std::vector<std::string>& folders, PathResolver resolve = nullptr);

}  // namespace velmora::platform
