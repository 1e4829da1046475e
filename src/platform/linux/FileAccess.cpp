#include "platform/linux/FileAccess.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace velmora::platform {

bool isFileUrl(std::string_view url) {
    constexpr std::string_view kScheme = "file:";
    if (url.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    }
    return true;
}

std::optional<std::string> filePathOfUrl(std::string_view url) {
    if (!isFileUrl(url)) return std::nullopt;
    std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return std::nullopt;
    std::optional<std::string> result;
    const char* host = g_uri_get_host(uri);
    const char* path = g_uri_get_path(uri);
    const bool localHost = !host || !*host || g_ascii_strcasecmp(host, "localhost") == 0;
    if (localHost && path && path[0] == '/') {
        // An encoded "/" would let a path look like another; NUL is refused
        // by the decoder itself.
        if (char* decoded = g_uri_unescape_string(path, "/")) {
            std::string normal = std::filesystem::path(decoded).lexically_normal().string();
            g_free(decoded);
            if (!normal.empty() && normal[0] == '/') result = std::move(normal);
        }
    }
    g_uri_unref(uri);
    return result;
}

bool pathIsInside(std::string_view path, std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (folder.empty() || folder.front() != '/' || path.empty() || path.front() != '/') return false;
    if (folder == "/") return path.size() > 1;
    return path.size() > folder.size() + 1 && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

bool fileUrlAllowed(std::string_view url, const std::vector<std::string>& folders, PathResolver resolve) {
    if (!isFileUrl(url)) return true;
    auto path = filePathOfUrl(url);
    if (!path) return false;
    if (resolve) path = resolve(*path);
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return pathIsInside(*path, folder); });
}

}  // namespace velmora::platform
