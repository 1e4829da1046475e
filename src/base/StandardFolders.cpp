#include "base/StandardFolders.h"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace velmora {

namespace {

// An XDG base folder: the variable when it holds an absolute path (relative
// values are ignored, as the XDG rules ask), else the fallback under home.
std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    if (v && v[0] == '/') return v;
    return homeFolder() / fallback;
}

}  // namespace

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

std::filesystem::path applicationSupportRoot() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path configRoot() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

}  // namespace velmora
