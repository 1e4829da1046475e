// Whether a path lies inside a folder, compared as text.
//
// Depends on the standard library only: the web-process extension compiles
// this file into itself to check the files a page may load.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::files {

// Where a path stands against a folder, compared as text without touching the
// file system: both must be absolute and free of "." and ".." parts (as
// `standardPath` or `resolvedPath` of base/PrivateFiles.h leave them), else
// the path counts as outside; trailing separators are ignored. A sibling whose name merely
// begins with the folder's name ("/a/bc" against "/a/b") is outside. Links
// are not followed: a caller that must not be led out by one resolves both
// first.
// The part of `path` below `folder` ("" when it is the folder itself), or
// nothing when it lies outside.
std::optional<std::string> pathBelow(std::string_view path, std::string_view folder);
enum class Inside {
    below,        // strictly below: the folder itself is not inside
    belowOrSame,  // the folder itself counts as inside too
};
bool isInside(std::string_view path, std::string_view folder, Inside rule = Inside::below);

}  // namespace velmora::files
