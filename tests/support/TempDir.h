// A scratch folder for one test, removed with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace velmora::testing {

class TempDir {
public:
    // Under $TMPDIR, else /tmp.
    TempDir() : TempDir(defaultParent()) {}
    // Under `parent`; "/tmp" keeps the path short where a Unix socket address
    // must fit inside it.
    explicit TempDir(const std::filesystem::path& parent) {
        std::string pattern = (parent / "velmora-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a scratch folder in " + parent.string());
        std::error_code ec;
        path_ = std::filesystem::weakly_canonical(pattern, ec);
        if (ec) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // Restore permissions a test may have narrowed so removal succeeds.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes `bytes` to `name` inside the folder, creating its parent folders.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        auto file = path_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

private:
    static std::filesystem::path defaultParent() {
        const char* base = std::getenv("TMPDIR");
        return base && base[0] ? base : "/tmp";
    }

    std::filesystem::path path_;
};

// The permission bits of `path` itself (a link is not followed); 0 when it
// cannot be inspected.
inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace velmora::testing
