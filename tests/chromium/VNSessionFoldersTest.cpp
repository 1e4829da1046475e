// Session folders of earlier runs: what a start may take away from the
// temporary folder, and what it must leave to runs that still use theirs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <climits>
#include <fstream>

#include "chromium/VNSessionFolders.h"
#include "support/TempDir.h"

namespace velmora::chromium {
namespace {

namespace fs = std::filesystem;

class SessionFoldersTest : public ::testing::Test {
protected:
    fs::path folder(const std::string& name) {
        const fs::path path = temp_.path() / name;
        fs::create_directories(path);
        return path;
    }
    // Waits (real time, bounded) until `pid` has ended and is left unreaped.
    static bool eventuallyZombie(pid_t pid) {
        for (int i = 0; i < 1000; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
            ::usleep(10000);
        }
        return false;
    }
    static std::string host() {
        char name[HOST_NAME_MAX + 1] = {0};
        ::gethostname(name, sizeof name - 1);
        return name;
    }

    velmora::testing::TempDir temp_;
};

// Whether a folder goes depends on its owner alone, never on its age: every
// folder here was changed a moment ago.
TEST_F(SessionFoldersTest, OnlyFoldersNobodyHoldsGo) {
    // Chromium's own temporary folder, named by the session folder it served.
    const fs::path own = folder("org.chromium.Chromium.abc123");
    std::ofstream(own / "SingletonCookie") << "x";
    const fs::path stale = folder("velmora-browser-session-STALE");
    fs::create_directories(stale / "Default" / "Cache");
    fs::create_symlink(own / "SingletonSocket", stale / "SingletonSocket");

    // A folder whose link names anything else: only the link goes with it.
    const fs::path elsewhere = folder("keep-me");
    const fs::path oddLink = folder("velmora-browser-session-ODDLINK");
    fs::create_symlink(elsewhere / "SingletonSocket", oddLink / "SingletonSocket");

    // Held by a runtime of a running process.
    const fs::path locked = folder("velmora-browser-session-LOCKED");
    const int lock = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    // Used by a live Chromium (its singleton names a live process here).
    const fs::path live = folder("velmora-browser-session-LIVE");
    fs::create_symlink(host() + "-" + std::to_string(::getpid()), live / "SingletonLock");
    // One whose Chromium is gone.
    const fs::path gone = folder("velmora-browser-session-GONE");
    fs::create_symlink(host() + "-999999999", gone / "SingletonLock");
    // One whose Chromium ended and was not reaped yet (killed with its
    // application a moment ago).
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    ASSERT_TRUE(eventuallyZombie(zombie));
    const fs::path ended = folder("velmora-browser-session-ENDED");
    fs::create_symlink(host() + "-" + std::to_string(zombie), ended / "SingletonLock");
    // Its application killed the moment it was made, before Chromium ran.
    const fs::path bare = folder("velmora-browser-session-BARE");
    // Not ours to judge.
    const fs::path other = folder("other-session-OLD");
    const fs::path link = temp_.path() / "velmora-browser-session-LINK";
    fs::create_directory_symlink(elsewhere, link);

    removeStaleSessionFolders(temp_.path());

    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(own)) << "Chromium's folder goes with its session folder";
    EXPECT_FALSE(fs::exists(oddLink));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(ended)) << "a Chromium that ended runs no more, reaped or not";
    EXPECT_FALSE(fs::exists(bare));
    EXPECT_TRUE(fs::exists(elsewhere)) << "a link is never followed out";
    EXPECT_TRUE(fs::exists(locked));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::is_symlink(link));
    ::close(lock);
    ::waitpid(zombie, nullptr, 0);
}

TEST_F(SessionFoldersTest, AMadeFolderIsPrivateAndHeld) {
    auto made = makeSessionFolder(temp_.path());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path.parent_path(), temp_.path());
    struct stat info {};
    ASSERT_EQ(::stat(made->path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    removeStaleSessionFolders(temp_.path());
    EXPECT_TRUE(fs::exists(made->path)) << "held while its maker lives";

    made->lock = files::UniqueFd();
    removeStaleSessionFolders(temp_.path());
    EXPECT_FALSE(fs::exists(made->path)) << "let go, it is stale";
}

}  // namespace
}  // namespace velmora::chromium
