// The engine's session folders in the temporary folder: one per start of
// Chromium ("velmora-browser-session-<UUID>", 0700), Chromium's user data
// folder and log, gone when that Chromium is.
//
// Contract
// - A session folder is held by an exclusive `flock` on the folder itself for
//   as long as its runtime uses it; a process that ends, however it ends,
//   lets go of it.
// - Chromium keeps one temporary folder of its own outside the session
//   folder ("org.chromium.Chromium.<random>" beside it, holding its
//   singleton socket), named by the link "SingletonSocket" in the session
//   folder. Removing a session folder removes that folder too, when it is a
//   folder of this user with that name; a link that names anything else is
//   only removed itself.
// - A stale session folder is one of this user, in the given temporary
//   folder, whose owner is gone: nobody holds its lock and no running
//   Chromium is named by its "SingletonLock" (a Chromium that ended but was
//   not reaped yet does not count). Its age does not matter: a run killed a
//   moment ago leaves a stale folder at once, and a folder of a running
//   instance is never stale.
// - A folder is made and then locked; a clean-up that comes between may take
//   it away. Its maker then tries another name, so a folder it returns is
//   always the one it holds.
// - Thread-safe: nothing here touches shared state; removals may run on any
//   thread.
#pragma once

#include <filesystem>
#include <optional>

#include "base/PrivateFiles.h"

namespace velmora::chromium {

struct VNSessionFolder {
    std::filesystem::path path;
    files::UniqueFd lock;
};

inline constexpr char kSessionFolderPrefix[] = "velmora-browser-session-";

// Makes and locks a new session folder in `temporaryFolder`; nothing (errno
// set) when it cannot.
std::optional<VNSessionFolder> makeSessionFolder(const std::filesystem::path& temporaryFolder);

// Removes a session folder with Chromium's own temporary folder.
void removeSessionFolder(const std::filesystem::path& path);

// Removes every stale session folder of `temporaryFolder` (see above).
void removeStaleSessionFolders(const std::filesystem::path& temporaryFolder);

}  // namespace velmora::chromium
