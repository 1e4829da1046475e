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
//   folder, that nobody holds (no lock, no live Chromium named by its
//   "SingletonLock") and that has not changed for a minute (so that a folder
//   made a moment ago, before its maker locked it, is never taken).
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
