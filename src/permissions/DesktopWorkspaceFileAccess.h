// What opening a file of a project folder may do: the path checks that keep
// the page inside the folder, and the choice of how the file is opened.
//
// A file is opened only inside the bound folder, never through a symbolic
// link (neither the folder nor any item on the way), and only when its type
// is one of a short list; folders can only be revealed. Web pages open in
// the user's web browser rather than in whatever edits them.
//
// Reads the file system (lstat and realpath); any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "interfaces/HostError.h"

namespace velmora {

class DesktopWorkspaceFileAccess {
public:
    static constexpr std::size_t kMaxRelativePathBytes = 4096;

    enum class Kind {
        openFolder,        // the project folder itself, with its default application
        reveal,            // selected in the file manager
        openInWebBrowser,  // a web page
        openWithDefault,   // the application the desktop chooses for its type
    };
    struct Action {
        Kind kind;
        std::filesystem::path path;
        bool operator==(const Action&) const = default;
    };

    // What to do for `relativePath` inside the folder `root` (a binding's
    // path); `reveal` shows it in the file manager instead of opening it.
    // "." with `reveal` is the folder itself. Refusals are bridge errors:
    // "PATH_DENIED" (a linked folder, a path that leaves the folder, a link
    // on the way), "FILE_NOT_FOUND" (nothing there, or a folder to open),
    // "FILE_TYPE_DENIED" (a type that is not opened).
    static HostResult<Action> resolve(const std::string& root, std::string_view relativePath, bool reveal);

    // Whether a lower-case extension (without its dot) is one that opens.
    static bool isOpenableExtension(std::string_view extension);
};

}  // namespace velmora
