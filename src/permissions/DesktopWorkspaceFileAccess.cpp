/*
 * Decides whether an item of a project folder may be opened and in which way, without launching
 * anything itself. The folder must first be its own resolved path; then the relative path is
 * vetted as text, walked item by item to refuse links, and finally resolved and required to exist
 * inside the folder. Revealing needs no more than that, while opening also depends on the file
 * type, which picks the web browser or the default application.
 */
#include "permissions/DesktopWorkspaceFileAccess.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/PrivateFiles.h"
#include "base/Unicode.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Matched exactly, so entries must be lower case and without a dot. A further web page type would
// also need adding to the browser test in resolve.
constexpr std::array<std::string_view, 14> kOpenableExtensions = {
    "html", "htm", "svg", "png", "jpg", "jpeg", "gif", "webp", "pdf", "md", "txt", "css", "json", "csv"};

Failure<HostError> refuse(const char* code, const char* message) {
    return Failure<HostError>{DesktopBridgeError{code, message}};
}

Failure<HostError> outside() { return refuse("PATH_DENIED", "The path is outside the project folder."); }
Failure<HostError> gone() { return refuse("FILE_NOT_FOUND", "The file is no longer in the project folder."); }

// The parts of a relative path, a backslash counting as a separator;
// nothing when any part is empty, "." or "..".
std::optional<std::vector<std::string>> partsOf(std::string_view relativePath) {
    std::string text(relativePath);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty part comes from "", "a//b", a trailing slash or a leading backslash. Since
        // backslashes are already replaced, "docs\..\x" is caught here as well.
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.push_back(std::move(part));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

}  // namespace

bool DesktopWorkspaceFileAccess::isOpenableExtension(std::string_view extension) {
    return std::find(kOpenableExtensions.begin(), kOpenableExtensions.end(), extension) != kOpenableExtensions.end();
}

HostResult<DesktopWorkspaceFileAccess::Action> DesktopWorkspaceFileAccess::resolve(const std::string& root,
                                                                                   std::string_view relativePath,
                                                                                   bool reveal) {
    const std::string rootPath = files::standardPath(root);
    const auto resolvedRoot = files::resolvedPath(rootPath);
    if (!resolvedRoot || resolvedRoot->string() != rootPath) {
        return refuse("PATH_DENIED", "Symlink roots are not opened.");
    }
    // Has to come before the split into parts, which refuses ".". Without reveal, "." falls
    // through to that refusal.
    if (relativePath == "." && reveal) return Action{Kind::openFolder, fs::path(rootPath)};

    if (relativePath.empty() || relativePath.size() > kMaxRelativePathBytes) return outside();
    // A NUL would end the string early in the C calls below, so they would look at a shorter path
    // than the one given.
    if (relativePath.front() == '/' || relativePath.find('\0') != std::string_view::npos) return outside();
    auto parts = partsOf(relativePath);
    if (!parts) return outside();

    // Every item on the way, the last one included, is looked at without
    // following it; an item that cannot be looked at (not there) is passed.
    fs::path walked = *resolvedRoot;
    for (const std::string& part : *parts) {
        walked /= part;
        struct stat st {};
        // Uses lstat because stat would follow the link and report its target instead.
        if (::lstat(walked.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return refuse("PATH_DENIED", "Symlink references are not opened.");
        }
    }

    const auto target = files::resolvedPath(walked);
    struct stat st {};
    // Items the walk passed over because they do not exist end here as not found.
    if (!target || !files::isInside(target->string(), resolvedRoot->string()) || ::stat(target->c_str(), &st) != 0) {
        return gone();
    }

    // Returns before the folder and type checks, so folders and files of any type can be revealed.
    if (reveal) return Action{Kind::reveal, *target};
    if (S_ISDIR(st.st_mode)) return gone();

    // "Report.HTML" gives ".HTML", then "HTML", then "html", and opens in the browser. "Makefile"
    // and a dot file such as ".json" have no extension, so the empty string is refused by the type
    // list.
    const std::string extension = target->has_extension()
                                      ? unicode::toLowerAscii(target->extension().string().substr(1))
                                      : std::string();
    if (!isOpenableExtension(extension)) {
        return refuse("FILE_TYPE_DENIED", "This kind of file is not opened from Velmora.");
    }
    if (extension == "html" || extension == "htm") return Action{Kind::openInWebBrowser, *target};
    return Action{Kind::openWithDefault, *target};
}

}  // namespace velmora
