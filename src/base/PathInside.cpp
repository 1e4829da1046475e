/*
 * Decides by text alone what part of a path lies under a folder: both inputs are vetted, the
 * folder's prefix is cut off, and the yes-or-no test builds on what remains.
 */
#include "base/PathInside.h"

namespace velmora::files {

namespace {

// Absolute, with no "." or ".." part.
bool comparablePath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> pathBelow(std::string_view path, std::string_view folder) {
    if (!comparablePath(path) || !comparablePath(folder)) return std::nullopt;
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    std::string_view rest = path;
    // The root already ends in the separator: cutting it from "/a" would leave "a", which the
    // boundary check below refuses.
    if (folder != "/") {
        // Repeated separators inside a path are not merged, so "/a//b/c" is outside "/a/b".
        if (!path.starts_with(folder)) return std::nullopt;
        rest = path.substr(folder.size());
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return std::string(rest);
}

bool isInside(std::string_view path, std::string_view folder, Inside rule) {
    const auto rest = pathBelow(path, folder);
    // "/a/" against "/a" leaves "", which only `belowOrSame` accepts.
    return rest && (rule == Inside::belowOrSame || !rest->empty());
}

}  // namespace velmora::files
