// A small file system that only the application sees, which the test can
// fill to the last byte and free again: what a full disk does to the real
// application.
//
// A tmpfs of a given size is mounted at `mountPoint` inside a private mount
// namespace that a helper process of the test holds for the fixture's life
// (the test process itself has threads, and a process with threads cannot
// leave its mount namespace). Outside the namespace `mountPoint` stays an
// ordinary empty folder. The application is started in the namespace through
// `enter()` (set it as AppTest::launcher_) and keeps its data there when
// XDG_DATA_HOME / XDG_CONFIG_HOME point below `mountPoint`; the test reads,
// writes, fills and frees the same files through `outside()` (the helper's
// /proc/<pid>/root). The namespace, and the tmpfs with it, ends once the
// helper and every process started in it have ended.
//
// Making the namespace needs the right to mount (root, or CAP_SYS_ADMIN) and
// nsenter (util-linux). Where either is missing, `ready()` is false and
// `whyNot()` says why, for the test to skip with.
//
//     SmallDisk disk(temp_ / "disk", 32u << 20);
//     if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
//     launcher_ = disk.enter();
//     environment_["XDG_DATA_HOME"] = (disk.mountPoint() / "data").string();
//     ...
//     ASSERT_TRUE(disk.fill());   // the application's writes now fail: ENOSPC
//     disk.free();
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::e2e {

class SmallDisk {
public:
    // Mounts a tmpfs of `bytes` at `mountPoint` (made when missing) in a new
    // private mount namespace.
    SmallDisk(std::filesystem::path mountPoint, std::size_t bytes);
    // Ends the helper.
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ready() const { return holder_ > 0; }
    // Why the file system could not be made ("" when ready).
    const std::string& whyNot() const { return whyNot_; }
    const std::filesystem::path& mountPoint() const { return mountPoint_; }

    // The command, to be followed by the program and its arguments, that runs
    // a program in the namespace.
    std::vector<std::string> enter() const;
    // The path by which the test reaches `inside` (an absolute path as the
    // namespace sees it, usually below `mountPoint`).
    std::filesystem::path outside(const std::filesystem::path& inside) const;

    // Takes every free byte with a filler file; false when the file system
    // could not be filled.
    bool fill();
    // Removes the filler file.
    void free();

private:
    std::filesystem::path mountPoint_;
    std::string whyNot_;
    pid_t holder_ = -1;
    int hold_ = -1;  // the helper lives while this end of its pipe is open
};

}  // namespace velmora::e2e
