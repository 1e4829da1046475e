// URLs that the web process asks to load: every request of a page, its
// sub-resources included, passes the file-access check in the extension, and
// every navigation passes it in the UI process. A "file:" URL is only allowed
// when the path it names lies inside a granted folder; the path read from it
// must be absolute and lexically normal, so that no dot segment is left to
// lead out of the folder later.
//
// Input: byte 0 picks the granted folder; the rest is the URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/Url.h"
#include "platform/linux/FileAccess.h"

using namespace velmora::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kFolders[] = {"/srv/app/web", "/srv/app/web/", "/"};
    const std::string folder = kFolders[data[0] % 3];
    const std::string url(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto filePath = velmora::Url::filePath(url);
    const auto path = filePath ? std::optional<std::string>(filePath->string()) : std::nullopt;
    if (path) {
        if (!velmora::Url::isFileUrl(url) || path->empty() || path->front() != '/') std::abort();
        if (std::filesystem::path(*path).lexically_normal().string() != *path) std::abort();
        for (const auto& part : std::filesystem::path(*path)) {
            if (part == "." || part == "..") std::abort();
        }
    }

    const bool allowed = fileUrlAllowed(url, {folder});
    if (!velmora::Url::isFileUrl(url)) {
        if (!allowed) std::abort();
        return 0;
    }
    if (allowed != (path && pathIsInside(*path, folder))) std::abort();
    if (allowed) {
        std::string prefix = folder;
        if (prefix.back() != '/') prefix += '/';
        if (path->compare(0, prefix.size(), prefix) != 0 || path->size() == prefix.size()) std::abort();
    }
    return 0;
}
