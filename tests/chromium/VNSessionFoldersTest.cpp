// Session folders of earlier runs: what a start may take away from the
// temporary folder, and what it must leave to runs that still use theirs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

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
    // Last changed two minutes ago, as a folder left by a run that ended.
    static void age(const fs::path& path) {
        const time_t then = ::time(nullptr) - 120;
        struct utimbuf times {then, then};
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
    }
    static std::string host() {
        char name[HOST_NAME_MAX + 1] = {0};
        ::gethostname(name, sizeof name - 1);
        return name;
    }

    velmora::testing::TempDir temp_;
};

TEST_F(SessionFoldersTest, OnlyFoldersNobodyHoldsGo) {
    // Chromium's own temporary folder, named by the session folder it served.
    const fs::path own = folder("org.chromium.Chromium.abc123");
    std::ofstream(own / "SingletonCookie") << "x";
    const fs::path stale = folder("velmora-browser-session-STALE");
    fs::create_directories(stale / "Default" / "Cache");
    fs::create_symlink(own / "SingletonSocket", stale / "SingletonSocket");
    age(stale);

    // A folder whose link names anything else: only the link goes with it.
    const fs::path elsewhere = folder("keep-me");
    const fs::path oddLink = folder("velmora-browser-session-ODDLINK");
    fs::create_symlink(elsewhere / "SingletonSocket", oddLink / "SingletonSocket");
    age(oddLink);

    // Held by a runtime of a running process.
    const fs::path locked = folder("velmora-browser-session-LOCKED");
    age(locked);
    const int lock = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    // Used by a live Chromium (its singleton names a live process here).
    const fs::path live = folder("velmora-browser-session-LIVE");
    fs::create_symlink(host() + "-" + std::to_string(::getpid()), live / "SingletonLock");
    age(live);
    // One whose Chromium is gone.
    const fs::path gone = folder("velmora-browser-session-GONE");
    fs::create_symlink(host() + "-999999999", gone / "SingletonLock");
    age(gone);

    // Just made, not locked yet by its maker.
    const fs::path young = folder("velmora-browser-session-YOUNG");
    // Not ours to judge.
    const fs::path other = folder("other-session-OLD");
    age(other);
    const fs::path link = temp_.path() / "velmora-browser-session-LINK";
    fs::create_directory_symlink(elsewhere, link);

    removeStaleSessionFolders(temp_.path());

    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(own)) << "Chromium's folder goes with its session folder";
    EXPECT_FALSE(fs::exists(oddLink));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(elsewhere)) << "a link is never followed out";
    EXPECT_TRUE(fs::exists(locked));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::is_symlink(link));
    ::close(lock);
}

TEST_F(SessionFoldersTest, AMadeFolderIsPrivateAndHeld) {
    auto made = makeSessionFolder(temp_.path());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path.parent_path(), temp_.path());
    struct stat info {};
    ASSERT_EQ(::stat(made->path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    age(made->path);
    removeStaleSessionFolders(temp_.path());
    EXPECT_TRUE(fs::exists(made->path)) << "held while its maker lives";

    made->lock = files::UniqueFd();
    removeStaleSessionFolders(temp_.path());
    EXPECT_FALSE(fs::exists(made->path)) << "let go, it is stale";
}

}  // namespace
}  // namespace velmora::chromium
