// The user's standard folders: home, the Application Support root and the
// configuration root.
#pragma once

#include <filesystem>

namespace velmora {

// $HOME when it is an absolute path, else the password database's entry for
// this user, else "/".
std::filesystem::path homeFolder();
// $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path applicationSupportRoot();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path configRoot();

}  // namespace velmora
