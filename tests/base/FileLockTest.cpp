/*
 * Runs FileLock against real files, each test in its own temporary directory. tryAcquire gives
 * back at once either a held lock or an error with a code, while acquire waits for the current
 * holder. A lock is released by resetting the held value, after which the same path can be taken
 * again.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/FileLock.h"
#include "support/TempDir.h"

namespace velmora::files {
namespace {

using velmora::testing::TempDir;

TEST(FileLock, ASecondHolderIsRefusedUntilRelease) {
    TempDir tmp;
    auto path = tmp / "store.lock";
    auto first = FileLock::tryAcquire(path);
    ASSERT_TRUE(first);

    // A second open of the same file is a separate holder, even in this process.
    auto second = FileLock::tryAcquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, "FILE_LOCKED");

    first.value().reset();
    auto third = FileLock::tryAcquire(path);
    EXPECT_TRUE(third);
}

TEST(FileLock, BlockingAcquireWaitsForTheHolder) {
    TempDir tmp;
    auto path = tmp / "journal.lock";
    auto held = FileLock::tryAcquire(path);
    ASSERT_TRUE(held);

    std::atomic<bool> acquired{false};
    // std::launch::async forces a second thread; a deferred task would make wait_for return
    // deferred instead of timeout.
    auto waiter = std::async(std::launch::async, [&] {
        auto lock = FileLock::acquire(path);
        acquired = lock.ok();
        return lock.ok();
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(acquired);

    held.value().reset();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(FileLock, ANewLockFileIsPrivateWhateverTheUmask) {
    TempDir tmp;
    // With umask 0277 a plain create with 0600 would end up as 0400, so a result of 0600 cannot
    // come from the create mode alone. The umask belongs to the whole process and is restored
    // before an assertion can leave the test.
    const mode_t previous = ::umask(0277);
    auto lock = FileLock::tryAcquire(tmp / "store.lock");
    ::umask(previous);
    ASSERT_TRUE(lock);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "store.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // An existing lock file is opened as it is.
    lock.value().reset();
    ASSERT_EQ(::chmod((tmp / "store.lock").c_str(), 0640), 0);
    ASSERT_TRUE(FileLock::tryAcquire(tmp / "store.lock"));
    ASSERT_EQ(::stat((tmp / "store.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FileLock, RefusesALinkAsTheLockFile) {
    TempDir tmp;
    std::filesystem::create_symlink(tmp / "target", tmp / "store.lock");
    auto lock = FileLock::tryAcquire(tmp / "store.lock");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code, "FILE_NOT_PRIVATE");
    // The target never existed, so its absence shows that the link was not followed to create it.
    EXPECT_FALSE(std::filesystem::exists(tmp / "target"));
}

}  // namespace
}  // namespace velmora::files
