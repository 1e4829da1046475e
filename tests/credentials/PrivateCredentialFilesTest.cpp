/*
 * Runs the private-file credential store against real temporary folders and checks what ends up on
 * disk: file names, modes, inodes, contents and leftover temporary files. Store calls go through
 * short-lived objects built on the same root, so no test relies on one object remembering
 * anything. The refusal tests first write a good key, then spoil the file or the folder, try read,
 * write and clear, and compare the disk with its earlier state. Some tests change process-wide
 * settings (umask, file size limit, signal handler) and put them back before judging the result.
 */
#include <algorithm>
#include <csignal>
#include <functional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/PrivateFiles.h"
#include "credentials/CredentialTestSupport.h"
#include "sidecar/DesktopPrivateCredentialFiles.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::modeOf;
using testing::readFile;
using testing::writeFile;

constexpr char kService[] = "app.velmora.provider.openai";
constexpr char kAccount[] = "local";
constexpr char kFakeKey[] = "fake-key-for-tests-0001";
// SHA-256 of "app.velmora.provider.openai", NUL, "local".
constexpr char kExpectedName[] = "85dea8fe03074d35929c8c9c81b38d6ee2129f02c834ba72631c4b39214c14dd.secret";

// All three fields must match, so a raw file system error, such as the "posix" one in the folder
// creation test, does not count as the store's own refusal.
bool isStoreFailure(const DesktopPrivateCredentialFilesError& e) {
    return e.domain == "VelmoraPrivateCredentials" && e.code == 1 &&
           e.description == "本机凭据文件不可用；原凭据未改动。";
}

// Lists entries of whatever type whose name starts with the temporary-file prefix. A missing or
// unreadable folder gives an empty list, because the error goes into ec. The order is whatever the
// directory yields, so callers that compare names must sort.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        auto name = entry.path().filename().string();
        // With position 0, rfind can match only at the very start, so "write-not-ours" is not
        // picked up.
        if (name.rfind(".write-", 0) == 0) names.push_back(name);
    }
    return names;
}

class PrivateCredentialFilesTest : public ::testing::Test {
protected:
    // Three levels below the scratch folder, so the first write has two parents to create as well
    // as the folder itself.
    fs::path root() const { return scratch.path() / "support" / "Velmora" / "private-credentials"; }
    fs::path keyFile() const { return root() / kExpectedName; }
    DesktopPrivateCredentialFiles files() const { return DesktopPrivateCredentialFiles(root()); }

    // A fatal assertion here ends only this helper. The calling test is marked as failed but runs
    // on.
    void writeKey(std::string_view value = kFakeKey) {
        auto written = files().write(kService, kAccount, value);
        ASSERT_TRUE(written.ok());
    }

    TempDir scratch;
};

TEST_F(PrivateCredentialFilesTest, FirstWriteCreatesOwnerOnlyFoldersAndFileNamedByHash) {
    writeKey();
    EXPECT_EQ(modeOf(scratch.path() / "support"), 0700u);
    EXPECT_EQ(modeOf(scratch.path() / "support" / "Velmora"), 0700u);
    EXPECT_EQ(modeOf(root()), 0700u);
    EXPECT_EQ(modeOf(keyFile()), 0600u);
    EXPECT_EQ(readFile(keyFile()), kFakeKey);
    EXPECT_TRUE(leftovers(root()).empty());

    auto read = files().read(kService, kAccount);
    ASSERT_TRUE(read.ok());
    // There are two layers to check: ok() says the store could be used, and the optional says
    // whether a key was there.
    ASSERT_TRUE(read.value().has_value());
    EXPECT_EQ(*read.value(), kFakeKey);

    // A umask that also takes the owner's write access does not leave a new
    // parent unusable for the folder inside it.
    const auto strictRoot = scratch.path() / "strict" / "Velmora" / "private-credentials";
    // A folder requested as 0700 under this mask comes out as 0700 & ~0277 = 0500, in which an
    // ordinary owner cannot create anything. The 0700 expected below therefore cannot come from
    // mkdir alone. The mask belongs to the whole process, so the result is kept in a bool and the
    // mask restored before an assertion can leave the test.
    const mode_t previous = ::umask(0277);
    const bool writtenUnderStrictMask =
        DesktopPrivateCredentialFiles(strictRoot).write(kService, kAccount, kFakeKey).ok();
    ::umask(previous);
    ASSERT_TRUE(writtenUnderStrictMask);
    EXPECT_EQ(modeOf(scratch.path() / "strict"), 0700u);
    EXPECT_EQ(modeOf(strictRoot), 0700u);
}

TEST_F(PrivateCredentialFilesTest, NamesAreStableAndOrderSensitive) {
    EXPECT_EQ(DesktopPrivateCredentialFiles::name(kService, kAccount), std::optional<std::string>(kExpectedName));
    EXPECT_NE(DesktopPrivateCredentialFiles::name("a", "b"), DesktopPrivateCredentialFiles::name("b", "a"));
    // The separator keeps ("ab", "c") apart from ("a", "bc").
    EXPECT_NE(DesktopPrivateCredentialFiles::name("ab", "c"), DesktopPrivateCredentialFiles::name("a", "bc"));
}

TEST_F(PrivateCredentialFilesTest, ServiceAndAccountLimits) {
    // The limit applies to service and account separately: 256 bytes pass for both at once, and
    // 257 in either one is refused.
    const std::string longest(256, 's');
    const std::string tooLong(257, 's');
    // The explicit length matters: without it the string would end at the NUL and become the valid
    // account "ac". NUL separates the two parts in the hashed name, so allowing it inside a part
    // would let different pairs hash the same bytes.
    const std::string withNul("ac\0count", 8);
    EXPECT_TRUE(files().write(longest, longest, kFakeKey).ok());
    for (const auto& [service, account] : std::vector<std::pair<std::string, std::string>>{
             {tooLong, kAccount}, {kService, tooLong}, {withNul, kAccount}, {kService, withNul}, {"", kAccount},
             {kService, ""}}) {
        auto written = files().write(service, account, kFakeKey);
        ASSERT_FALSE(written.ok());
        EXPECT_TRUE(isStoreFailure(written.error()));
        // Read and clear apply the same limits, so a bad name is an error and not merely a missing
        // key.
        EXPECT_FALSE(files().read(service, account).ok());
        EXPECT_FALSE(files().clear(service, account).ok());
    }
}

TEST_F(PrivateCredentialFilesTest, DataSizeLimitsAreCheckedBeforeTheDisk) {
    // One size below the smallest allowed and one byte above the largest.
    for (std::size_t size : {std::size_t{0}, DesktopPrivateCredentialFiles::kMaxKeyBytes + 1}) {
        auto written = files().write(kService, kAccount, std::string(size, 'k'));
        ASSERT_FALSE(written.ok()) << size;
        EXPECT_TRUE(isStoreFailure(written.error()));
    }
    // Not even the topmost parent exists, which shows that the size was refused before folders
    // were created.
    EXPECT_FALSE(fs::exists(scratch.path() / "support"));

    const std::string largest(DesktopPrivateCredentialFiles::kMaxKeyBytes, 'k');
    ASSERT_TRUE(files().write(kService, kAccount, largest).ok());
    auto read = files().read(kService, kAccount);
    ASSERT_TRUE(read.ok() && read.value());
    EXPECT_EQ(read.value()->size(), largest.size());
}

TEST_F(PrivateCredentialFilesTest, MissingKeyReadsAsNothingAndClearsFine) {
    auto read = files().read(kService, kAccount);
    ASSERT_TRUE(read.ok());
    // A missing key is a success with an empty optional. At this point the folder is missing too.
    EXPECT_FALSE(read.value().has_value());
    EXPECT_TRUE(files().clear(kService, kAccount).ok());

    writeKey();
    EXPECT_TRUE(files().clear(kService, kAccount).ok());
    EXPECT_FALSE(fs::exists(keyFile()));
    // This time the folder exists and only the file is gone, a different path from the clear
    // before the first write.
    EXPECT_TRUE(files().clear(kService, kAccount).ok());
}

// A key file in a state the store must never trust. Each case fails read,
// write and clear, and leaves the file as it found it.
struct RefusedFile {
    const char* name;
    // Puts the bad entry at `file`. `outside` is a free path in a separate temporary folder, for
    // cases that need a second location.
    std::function<void(const fs::path& file, const fs::path& outside)> make;
    // Giving a file to another user takes root, so these cases are skipped for ordinary users.
    bool needsRoot = false;
};

TEST_F(PrivateCredentialFilesTest, RefusedKeyFiles) {
    const std::vector<RefusedFile> cases = {
        {"symbolic link",
         [](const fs::path& file, const fs::path& outside) {
             // The target holds the normal key, so a store that followed the link would return
             // believable data instead of failing.
             writeFile(outside, kFakeKey);
             fs::create_symlink(outside, file);
         }},
        {"second hard link",
         [](const fs::path& file, const fs::path& outside) {
             // Both names lead to one inode, giving it a link count of 2, so the key could also be
             // reached through a path outside the private folder.
             writeFile(file, kFakeKey);
             fs::create_hard_link(file, outside);
         }},
        {"group read bit", [](const fs::path& file, const fs::path&) { writeFile(file, kFakeKey, 0640); }},
        {"other read bit", [](const fs::path& file, const fs::path&) { writeFile(file, kFakeKey, 0604); }},
        {"wrong owner",
         [](const fs::path& file, const fs::path&) {
             writeFile(file, kFakeKey);
             ASSERT_EQ(::chown(file.c_str(), 54321, 54321), 0);
         },
         true},
        {"empty", [](const fs::path& file, const fs::path&) { writeFile(file, ""); }},
        {"over 65536 bytes",
         [](const fs::path& file, const fs::path&) {
             writeFile(file, std::string(DesktopPrivateCredentialFiles::kMaxKeyBytes + 1, 'k'));
         }},
        {"folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }},
        {"fifo", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::getuid() != 0) continue;
        TempDir outsideDir;
        // Starts each case from nothing. Otherwise the entry left by the previous case would make
        // the next writeKey fail.
        fs::remove_all(root());
        writeKey();  // creates the folder
        // Leaves an empty folder that the store itself made, so the entry created next is the only
        // thing wrong.
        fs::remove(keyFile());
        c.make(keyFile(), outsideDir.path() / "elsewhere");
        struct stat before {};
        // lstat describes the entry itself, so in the symbolic link case it is the link that gets
        // compared and not its target.
        ASSERT_EQ(::lstat(keyFile().c_str(), &before), 0);

        auto read = files().read(kService, kAccount);
        ASSERT_FALSE(read.ok());
        EXPECT_TRUE(isStoreFailure(read.error()));
        auto written = files().write(kService, kAccount, "fake-replacement-key");
        ASSERT_FALSE(written.ok());
        EXPECT_TRUE(isStoreFailure(written.error()));
        auto cleared = files().clear(kService, kAccount);
        ASSERT_FALSE(cleared.ok());
        EXPECT_TRUE(isStoreFailure(cleared.error()));

        struct stat after {};
        ASSERT_EQ(::lstat(keyFile().c_str(), &after), 0);
        // An unchanged inode rules out a replacement, an unchanged mode a repair by chmod, and an
        // unchanged size a truncation.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_TRUE(leftovers(root()).empty());
    }
}

// The key file stays good here and only its folder is wrong, so a refusal has to come from the
// check of the folder.
TEST_F(PrivateCredentialFilesTest, RefusedFolders) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& outside)> make;
        bool needsRoot = false;
    };
    const std::vector<Case> cases = {
        {"mode 0755", [](const fs::path& r, const fs::path&) { ::chmod(r.c_str(), 0755); }},
        {"other user",
         [](const fs::path& r, const fs::path&) { ASSERT_EQ(::chown(r.c_str(), 54321, 54321), 0); }, true},
        {"symbolic link to a private folder",
         [](const fs::path& r, const fs::path& outside) {
             // The moved folder keeps its mode and its key, which leaves the link as the only
             // defect. A rename works only within one file system, so both temporary folders must
             // be on the same one.
             fs::rename(r, outside);
             fs::create_symlink(outside, r);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::getuid() != 0) continue;
        TempDir outsideDir;
        fs::remove_all(root());
        writeKey();
        c.make(root(), outsideDir.path() / "moved");
        // In the link case the key and the mode to compare belong to the moved folder, whose path
        // is the text of the link.
        const fs::path realFolder = fs::is_symlink(root()) ? fs::read_symlink(root()) : root();
        // Taken after the damage, so the first case expects 0755 to still be there at the end.
        const mode_t folderMode = modeOf(realFolder);

        EXPECT_FALSE(files().read(kService, kAccount).ok());
        EXPECT_FALSE(files().write(kService, kAccount, "fake-replacement-key").ok());
        EXPECT_FALSE(files().clear(kService, kAccount).ok());
        EXPECT_EQ(readFile(realFolder / kExpectedName), kFakeKey);
        EXPECT_EQ(modeOf(realFolder), folderMode);  // never repaired
    }
}

TEST_F(PrivateCredentialFilesTest, ReplaceIsAtomic) {
    writeKey("fake-key-version-1");
    struct stat first {};
    ASSERT_EQ(::stat(keyFile().c_str(), &first), 0);
    // An open handle keeps the old inode alive after its name is taken over, so its number cannot
    // be reused and its bytes can still be read below.
    files::UniqueFd oldHandle(::open(keyFile().c_str(), O_RDONLY));
    ASSERT_TRUE(oldHandle.valid());

    writeKey("fake-key-version-2-longer");
    struct stat second {};
    ASSERT_EQ(::stat(keyFile().c_str(), &second), 0);
    // A new file took the name; the old one was never rewritten in place.
    EXPECT_NE(first.st_ino, second.st_ino);
    // A second name left on the new file would make the store refuse it, as the hard link case
    // shows.
    EXPECT_EQ(second.st_nlink, 1u);
    EXPECT_EQ(modeOf(keyFile()), 0600u);
    EXPECT_EQ(readFile(keyFile()), "fake-key-version-2-longer");
    // Zero-filled and longer than the 18-byte old key, so the bytes read are followed by a NUL and
    // can be compared as a C string.
    char buf[64] = {};
    ASSERT_GT(::read(oldHandle.get(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "fake-key-version-1");
    EXPECT_TRUE(leftovers(root()).empty());
}

TEST_F(PrivateCredentialFilesTest, FailedWriteKeepsThePreviousKeyAndRemovesItsTemporaryFile) {
    writeKey("fake-key-version-1");
    // Let the kernel refuse the bytes of the new file (EFBIG) half-way.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. When it is ignored, the write returns EFBIG
    // and the store gets to handle it.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit drops, since an unprivileged process can raise it again up to the
    // unchanged hard limit. Of the 41-byte key, 8 bytes fit before the kernel refuses the rest.
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = files().write(kService, kAccount, "fake-key-version-2-too-long-for-the-limit");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler are restored before the assertions, which could leave the test early with
    // both still changed.
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(isStoreFailure(written.error()));
    EXPECT_EQ(readFile(keyFile()), "fake-key-version-1");
    EXPECT_TRUE(leftovers(root()).empty());
}

TEST_F(PrivateCredentialFilesTest, TemporaryFilesLeftByACrashGoBeforeTheFirstWrite) {
    // What a process that died half-way through writes left behind.
    ASSERT_TRUE(files::ensurePrivateDirectory(root()));
    const fs::path outside = scratch.path() / "outside.secret";
    writeFile(outside, "fake-key-elsewhere");
    writeFile(root() / ".write-4b1c0e44-crashed", "fake-key-left-by-a-crash");
    // The bare prefix with nothing after it counts as a temporary name too.
    writeFile(root() / ".write-", "fake-key-left-too");
    // The link and the folder below carry the prefix but are not regular files, so both are
    // expected to stay.
    fs::create_symlink(outside, root() / ".write-link");
    fs::create_directory(root() / ".write-folder");
    writeFile(root() / "write-not-ours", "kept");
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        // The right name and type but a different owner, so it must survive even a clean-up run as
        // root.
        writeFile(root() / ".write-of-another-user", "kept");
        ASSERT_EQ(::chown((root() / ".write-of-another-user").c_str(), 4321, 4321), 0);
    }

    writeKey();
    std::vector<std::string> left = leftovers(root());
    // Directory order is not fixed. The expected list is already in sorted order, with the
    // root-only name last.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {".write-folder", ".write-link"};
    if (asRoot) expected.push_back(".write-of-another-user");
    EXPECT_EQ(left, expected);
    EXPECT_EQ(readFile(outside), "fake-key-elsewhere");  // a link is never followed
    EXPECT_EQ(readFile(root() / "write-not-ours"), "kept");
    EXPECT_EQ(readFile(keyFile()), kFakeKey);

    // Once a process: a temporary file that appears later may be another
    // write's, in flight.
    writeFile(root() / ".write-in-flight", "fake-key-in-flight");
    writeKey("fake-key-version-2");
    EXPECT_EQ(readFile(root() / ".write-in-flight"), "fake-key-in-flight");
}

TEST_F(PrivateCredentialFilesTest, FolderCreationFailureReportsTheFileSystemError) {
    // A regular file where a parent folder should be.
    writeFile(scratch.path() / "support", "not a folder");
    // Creating "Velmora" beneath a regular file fails with ENOTDIR, and that errno is expected to
    // reach the caller unchanged.
    auto written = files().write(kService, kAccount, kFakeKey);
    ASSERT_FALSE(written.ok());
    // Nothing exists at the root path, so this is the creation's own error.
    EXPECT_FALSE(isStoreFailure(written.error()));
    EXPECT_EQ(written.error().domain, "posix");
    EXPECT_EQ(written.error().code, ENOTDIR);
}

}  // namespace
}  // namespace velmora
