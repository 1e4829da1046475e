/*
 * Tests the private file helpers on real files in temporary folders: owner-only checks, atomic
 * replacement, bounded reads, exact comparison, private folder creation, removal and textual path
 * containment. A test builds the starting state with plain filesystem calls, runs the helper, then
 * looks at the outcome through slurp, namesIn and modeOf, so a helper does not vouch for its own
 * work. Where the kind of failure matters, the error code is compared. The umask, the file size
 * limit and the SIGXFSZ handler belong to the whole process, so tests that change them here put
 * them back before going on.
 */
#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/PrivateFiles.h"
#include "support/TempDir.h"

namespace velmora::files {
namespace {

using velmora::testing::TempDir;
using velmora::testing::modeOf;

// Must differ from the uid that runs the tests, or the foreign-owner cases would be accepted.
// Giving a file to another user takes privilege, so those cases fail for an ordinary user.
constexpr uid_t kOtherUid = 12345;

// The mode is set with chmod because a stream creates its file with 0666 cut down by the umask,
// which could not give an exact mode such as 0620 or 0601.
void writePlain(const fs::path& p, const std::string& bytes, mode_t mode = 0600) {
    {
        // The inner scope closes the stream, so the bytes are written out before the mode is
        // changed.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ::chmod(p.c_str(), mode);
}

// Reads without the helpers under test. It follows links, and a file that cannot be opened gives
// an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory iteration has no fixed order. Names that begin with a dot are listed
// too, so a forgotten temporary file shows up; subfolders are not entered.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Restores the file size limit and SIGXFSZ handling of the test process.
class FileSizeLimit {
public:
    // Lowers the limit on how large a file this process may write, for the lifetime of the object.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ kills the process. Once it is ignored, a write beyond the limit fails
        // with EFBIG instead and the code under test gets to handle the error.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved_;
        // Changes the soft limit alone. Lowering the hard limit too would keep an unprivileged
        // process from raising it again in the destructor.
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    // Raises the limit first and brings the signal handler back second, so the default action is
    // not in force while the low limit still holds.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

// The verdict depends on the kind asked for as well as on mode and owner: a 0700 folder passes as
// a Directory and is refused as a File, and a 0600 file the other way round.
TEST(OwnerOnly, RefusesAnythingNotPrivateToTheUser) {
    struct Case {
        const char* name;
        // Called with a path where nothing stands yet; it creates whatever the case is about, or
        // nothing for the missing one.
        std::function<void(const fs::path&)> make;
        Kind kind;
        const char* expected;  // nullptr when accepted
    };
    const Case cases[] = {
        {"private file", [](const fs::path& p) { writePlain(p, "x", 0600); }, Kind::File, nullptr},
        {"read-only private file", [](const fs::path& p) { writePlain(p, "x", 0400); }, Kind::File, nullptr},
        {"group readable", [](const fs::path& p) { writePlain(p, "x", 0640); }, Kind::File, "FILE_NOT_PRIVATE"},
        {"group writable", [](const fs::path& p) { writePlain(p, "x", 0620); }, Kind::File, "FILE_NOT_PRIVATE"},
        {"other readable", [](const fs::path& p) { writePlain(p, "x", 0604); }, Kind::File, "FILE_NOT_PRIVATE"},
        {"other executable", [](const fs::path& p) { writePlain(p, "x", 0601); }, Kind::File, "FILE_NOT_PRIVATE"},
        {"another owner",
         [](const fs::path& p) {
             // The mode stays 0600, so the owner is the one thing left to refuse.
             writePlain(p, "x", 0600);
             ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
         },
         Kind::File, "FILE_NOT_PRIVATE"},
        {"link to a private file",
         [](const fs::path& p) {
             // The target would pass on its own, so the refusal has to come from the link. For
             // this case, number 7, the target is case7.target beside case7.
             writePlain(p.string() + ".target", "x", 0600);
             fs::create_symlink(p.string() + ".target", p);
         },
         Kind::File, "FILE_NOT_PRIVATE"},
        {"dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".none", p); }, Kind::File,
         "FILE_NOT_PRIVATE"},
        {"folder asked as file",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
         },
         Kind::File, "FILE_NOT_PRIVATE"},
        {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, Kind::File, "FILE_NOT_PRIVATE"},
        {"missing", [](const fs::path&) {}, Kind::File, "FILE_NOT_FOUND"},
        {"private folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
         },
         Kind::Directory, nullptr},
        {"group-open folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0750);
         },
         Kind::Directory, "FILE_NOT_PRIVATE"},
        {"folder of another owner",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
             ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
         },
         Kind::Directory, "FILE_NOT_PRIVATE"},
        {"link to a private folder",
         [](const fs::path& p) {
             // As with the file link, the target folder is private itself and the link alone
             // causes the refusal.
             fs::create_directory(p.string() + ".target");
             ::chmod((p.string() + ".target").c_str(), 0700);
             fs::create_directory_symlink(p.string() + ".target", p);
         },
         Kind::Directory, "FILE_NOT_PRIVATE"},
        {"file asked as folder", [](const fs::path& p) { writePlain(p, "x", 0600); }, Kind::Directory,
         "FILE_NOT_PRIVATE"},
    };
    TempDir tmp;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one temporary folder, so the counter gives each its own name: case0,
        // case1 and so on.
        fs::path p = tmp / ("case" + std::to_string(n++));
        c.make(p);

        Status path = checkOwnerOnly(p, c.kind);
        EXPECT_EQ(path.ok(), c.expected == nullptr);
        if (c.expected) {
            EXPECT_EQ(path.error().code, c.expected);
        }

        // The descriptor check and the owner-only read agree with the path check.
        int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        // O_NOFOLLOW makes the open fail on links, and a missing path cannot be opened either, so
        // those cases skip the descriptor check. O_NONBLOCK lets the FIFO open at once instead of
        // waiting for a writer.
        if (fd >= 0) {
            EXPECT_EQ(checkOwnerOnlyFd(fd, c.kind).ok(), c.expected == nullptr);
            ::close(fd);
        }
        // The files hold one byte at most, far below the limit of 100, so size cannot be what
        // refuses the read.
        if (c.kind == Kind::File) {
            auto read = readBounded(p, 100, /*ownerOnly=*/true);
            EXPECT_EQ(read.ok(), c.expected == nullptr);
            if (c.expected) {
                EXPECT_EQ(read.error().code, c.expected);
            }
        }
    }
}

// The first write creates the file and the second replaces it. The folder listing shows that
// neither left its temporary file behind.
TEST(AtomicWrite, CreatesAPrivateFileAndLeavesNothingElse) {
    TempDir tmp;
    auto store = tmp / "store.json";
    ASSERT_TRUE(writeAtomically(store, "{\"v\":1}"));
    ASSERT_TRUE(writeAtomically(store, "{\"v\":2}"));
    EXPECT_EQ(slurp(store), "{\"v\":2}");
    EXPECT_EQ(modeOf(store), 0600u);
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"store.json"});
    EXPECT_TRUE(checkOwnerOnly(store, Kind::File));
}

TEST(AtomicWrite, ACrashBeforeTheRenameKeepsTheOldContents) {
    TempDir tmp;
    auto store = tmp / "store.json";
    writePlain(store, "old");
    // 65,536 bytes, well over the 1,000 the child may write, so the child cannot finish its
    // temporary file.
    const std::string payload(64 * 1024, 'n');

    // The child is killed by SIGXFSZ in the middle of writing the temporary
    // file, exactly like a crash between write and rename.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An ignored signal stays ignored across fork, so the default action is set again to be
        // sure the child dies.
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit r{};
        ::getrlimit(RLIMIT_FSIZE, &r);
        // A write that crosses the limit can be cut short at byte 1,000; the next one, starting at
        // the limit, raises the signal.
        r.rlim_cur = 1000;
        ::setrlimit(RLIMIT_FSIZE, &r);
        (void)writeAtomically(store, payload);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Had the write returned, the child would have reached _exit(0) and this would be false, so it
    // also proves that the crash happened.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    EXPECT_EQ(slurp(store), "old");
    auto names = namesIn(tmp.path());
    ASSERT_EQ(names.size(), 2u);  // the store and the abandoned temporary file
    auto read = readBounded(store, 1 << 20);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "old");

    // The leftover does not stand in the way of the next write.
    ASSERT_TRUE(writeAtomically(store, "new"));
    EXPECT_EQ(slurp(store), "new");
}

TEST(AtomicWrite, AFailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
    TempDir tmp;
    auto store = tmp / "store.json";
    writePlain(store, "old");
    {
        // The same oversized payload as in the crash test, but with the signal ignored the write
        // returns an error and the cleanup code runs. The scope ends before the checks below,
        // which then run under the normal limit.
        FileSizeLimit limit(1000);
        AtomicWrite s = writeAtomically(store, std::string(64 * 1024, 'n'));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, "FILE_IO_FAILED");
    }
    EXPECT_EQ(slurp(store), "old");
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"store.json"});
}

// The rename decides what became of a write: a failure before it leaves the
// old file (did not take effect); a failed folder flush after it leaves the
// new file, and the write took effect without being known durable.
TEST(AtomicWrite, TheRenameDecidesWhetherTheWriteTookEffect) {
    struct Case {
        const char* what;
        // Replaces the step that puts the new file in place. An empty function, as in the first
        // two cases, leaves the normal step in use.
        std::function<Status(const std::function<Status()>&)> publish;
        // What the folder flush reports: 0 for success, otherwise an errno value.
        int folderSync;
        bool tookEffect;
        bool durable;
        const char* file;
    };
    // Never calls the function it is handed, so the rename does not happen and the old file stays.
    const auto refuse = [](const std::function<Status()>&) -> Status {
        return fail("FILE_IO_FAILED", "Could not replace the file: Input/output error.");
    };
    const Case cases[] = {
        {"success", {}, 0, true, true, "new"},
        {"the folder's flush fails", {}, EIO, true, false, "new"},
        {"the rename fails", refuse, 0, false, false, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        auto store = tmp / "store.json";
        writePlain(store, "old");
        AtomicWriteOptions options;
        options.publish = c.publish;
        // Capturing the case by reference is enough, as the options do not outlive this pass of
        // the loop.
        options.folderSync = [&c](int) { return c.folderSync; };
        const AtomicWrite written = writeAtomically(store, "new", options);
        EXPECT_EQ(written.tookEffect(), c.tookEffect);
        // Converting to bool answers whether the new contents are in place, not whether they are
        // durable. With EIO from the folder flush the result is true, yet durable() is false.
        EXPECT_EQ(static_cast<bool>(written), c.tookEffect);
        EXPECT_EQ(written.durable(), c.durable);
        EXPECT_EQ(written.status().ok(), c.tookEffect);
        // An error can be present on a write that took effect: the EIO case converts to true and
        // still carries FILE_IO_FAILED. Callers that need durability must ask for it separately.
        if (!c.durable) {
            EXPECT_EQ(written.error().code, "FILE_IO_FAILED");
        }
        EXPECT_EQ(slurp(store), c.file);
        EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"store.json"});
    }
}

// A rename swaps the directory entry itself, so the link is replaced and the file it pointed to is
// not opened for writing.
TEST(AtomicWrite, ReplacesALinkAtTheNameInsteadOfWritingThroughIt) {
    TempDir tmp;
    auto target = tmp / "elsewhere";
    writePlain(target, "untouched");
    fs::create_symlink(target, tmp / "store.json");
    ASSERT_TRUE(writeAtomically(tmp / "store.json", "mine"));
    EXPECT_EQ(slurp(target), "untouched");
    EXPECT_FALSE(fs::is_symlink(tmp / "store.json"));
    EXPECT_EQ(slurp(tmp / "store.json"), "mine");
}

TEST(AtomicWrite, TheTemporaryNameCanBeGivenAndIsCreatedExclusively) {
    TempDir tmp;
    auto store = tmp / "store.json";
    AtomicWriteOptions options;
    // A plain name, created in the same folder as the store; after a successful write it is gone,
    // having been renamed to store.json.
    options.tempName = ".store-given.tmp";
    ASSERT_TRUE(writeAtomically(store, "one", options));
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"store.json"});

    // A file already under that name is neither used nor removed.
    writePlain(tmp / ".store-given.tmp", "someone else's");
    AtomicWrite taken = writeAtomically(store, "two", options);
    ASSERT_FALSE(taken);
    EXPECT_EQ(slurp(store), "one");
    EXPECT_EQ(slurp(tmp / ".store-given.tmp"), "someone else's");

    // The first three are not plain names inside the folder, and the last is the store itself,
    // which would be overwritten in place rather than replaced.
    for (const char* bad : {".", "..", "a/b", "store.json"}) {
        options.tempName = bad;
        EXPECT_FALSE(writeAtomically(store, "three", options)) << bad;
    }
    EXPECT_EQ(slurp(store), "one");
}

TEST(AtomicWrite, TheFileIsPrivateWhateverTheUmask) {
    TempDir tmp;
    // This mask leaves the owner's read bit alone: 0600 & ~0377 is 0400. Ending up with 0600
    // therefore takes setting the mode explicitly after creation.
    const mode_t previous = ::umask(0377);
    AtomicWrite s = writeAtomically(tmp / "store.json", "x");
    ::umask(previous);
    // Checked after the umask is back, because a failing ASSERT returns from the test and would
    // leave the mask on for later tests.
    ASSERT_TRUE(s);
    EXPECT_EQ(modeOf(tmp / "store.json"), 0600u);
}

TEST(AtomicWrite, MissingFolderIsReported) {
    TempDir tmp;
    // The parent "no" does not exist, and a write does not create it.
    AtomicWrite s = writeAtomically(tmp / "no" / "store.json", "x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "FILE_NOT_FOUND");
}

TEST(BoundedRead, EnforcesTheLimitAndTheFileKind) {
    TempDir tmp;
    writePlain(tmp / "ten", "0123456789");
    // The limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9.
    EXPECT_EQ(readBounded(tmp / "ten", 10).value(), "0123456789");
    EXPECT_EQ(readBounded(tmp / "ten", 9).error().code, "FILE_TOO_LARGE");
    writePlain(tmp / "empty", "");
    // A limit of 0 still accepts an empty file.
    EXPECT_EQ(readBounded(tmp / "empty", 0).value(), "");

    // A file whose size says nothing about its contents (like one growing
    // while it is read) is still cut off at the limit.
    EXPECT_EQ(readBounded("/proc/self/status", 10).error().code, "FILE_TOO_LARGE");
    EXPECT_GT(readBounded("/proc/self/status", 1 << 20).value().size(), 10u);

    // Links, FIFOs and folders are refused even though these calls do not ask for an owner-only
    // file.
    fs::create_symlink(tmp / "ten", tmp / "link");
    EXPECT_FALSE(readBounded(tmp / "link", 100));
    ::mkfifo((tmp / "fifo").c_str(), 0600);
    EXPECT_FALSE(readBounded(tmp / "fifo", 100));  // refused, not blocked
    EXPECT_FALSE(readBounded(tmp.path(), 100));
    EXPECT_EQ(readBounded(tmp / "none", 100).error().code, "FILE_NOT_FOUND");
}

// Reading from a descriptor checks the limit after every chunk, so more data
// than the file claimed, across chunks, is refused; the errno of a failed
// open is reported.
TEST(BoundedRead, ChecksEveryChunkAndReportsTheSystemError) {
    // Sends exactly 100,000 bytes, then 100,001, to pin down both sides of the limit.
    for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const std::size_t limit = 100'000;  // two chunks
        // The data is larger than a pipe holds by default on Linux, so writing it from this thread
        // before reading would block forever. Closing the write end afterwards is what lets the
        // reader see the end of the data.
        std::thread writer([&] {
            std::string data(limit + extra, 'x');
            std::size_t done = 0;
            while (done < data.size()) {
                ssize_t n = ::write(pipeFds[1], data.data() + done, data.size() - done);
                if (n <= 0) break;
                // A pipe may take part of the data at a time, so the loop goes on from where the
                // last write stopped.
                done += static_cast<std::size_t>(n);
            }
            ::close(pipeFds[1]);
        });
        // The hint of 10 is far below what arrives; it must neither cut the result short nor
        // loosen the limit.
        auto read = files::readBoundedFrom(pipeFds[0], limit, /*sizeHint=*/10);
        writer.join();
        ::close(pipeFds[0]);
        if (extra == 0) {
            ASSERT_TRUE(read.ok());
            EXPECT_EQ(read->size(), limit);
        } else {
            EXPECT_EQ(read.error().code, "FILE_TOO_LARGE");
        }
    }
    TempDir tmp;
    writePlain(tmp / "file", "x");
    fs::create_symlink(tmp / "file", tmp / "link");
    // Starts as a value no outcome below produces, so the first check proves that the call wrote
    // to it.
    int error = -1;
    EXPECT_FALSE(readBounded(tmp / "missing", 10, false, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(readBounded(tmp / "link", 10, false, &error));
    EXPECT_EQ(error, ELOOP);
    // One byte against a limit of 0. The previous call left ELOOP in the variable, so finding 0
    // afterwards shows that it is reset.
    EXPECT_FALSE(readBounded(tmp / "file", 0, false, &error));
    EXPECT_EQ(error, 0);  // a check, not a system call, failed
}

// Told that it reads a regular file of a known size, a read ends at the first
// short read that reaches that size; the bytes are the file's whatever its
// real size and whichever chunks it spans.
TEST(BoundedRead, ARegularFileOfAKnownSizeGivesTheSameBytes) {
    struct Case {
        const char* name;
        std::size_t bytes;     // the file's size
        std::size_t sizeHint;  // what fstat said before the file changed
        std::size_t maxBytes;
        const char* error;     // nullptr: the whole file
    };
    // With a hint of 10, a read that returns 12 bytes has reached the size and may stop, while one
    // that returns 8 has not and must go on until the end of the file. The sizes around 65,536 put
    // the end just before, on and just after a chunk boundary.
    const std::vector<Case> cases{
        {"OneByte", 1, 1, 1, nullptr},
        {"JustUnderAChunk", 65535, 65535, 65535, nullptr},
        {"OneChunk", 65536, 65536, 65536, nullptr},
        {"JustOverAChunk", 65537, 65537, 65537, nullptr},
        {"SeveralChunks", 200'000, 200'000, 200'000, nullptr},
        {"GrewPastItsSize", 12, 10, 100, nullptr},
        {"ShrankBelowItsSize", 8, 10, 100, nullptr},
        {"GrewPastTheLimit", 12, 10, 10, "FILE_TOO_LARGE"},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes(c.bytes, 'a');
        // Marks every 997th byte with a letter from 'b' to 'u': index 0 gives 'b', 997 gives 's',
        // 1994 gives 'p'. As 997 does not divide 65,536, the marks fall at different offsets in
        // each chunk, so a lost, repeated or swapped chunk changes the comparison.
        for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>('b' + i % 20);
        writePlain(tmp / "file", bytes);
        const int fd = ::open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The file does not change during the read. A hint that differs from the real size gives
        // the reader the same view as a file that changed after fstat.
        auto read = readBoundedFrom(fd, c.maxBytes, c.sizeHint, nullptr, /*regularFile=*/true);
        ::close(fd);
        if (c.error) {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().code, c.error);
        } else {
            ASSERT_TRUE(read.ok()) << read.error().code;
            EXPECT_EQ(*read, bytes);
        }
    }
}

// A read-back compares the file with what it should hold, across chunks,
// and refuses what a bounded read refuses.
TEST(BoundedRead, AComparisonFindsAnyDifferenceAndRefusesTheSameFiles) {
    TempDir tmp;
    std::string big(200'000, 'a');  // several chunks
    writePlain(tmp / "big", big);
    writePlain(tmp / "shared", "abc", 0644);
    fs::create_symlink(tmp / "big", tmp / "link");
    ::mkfifo((tmp / "fifo").c_str(), 0600);
    // Same length, with the difference in the final byte, so comparing sizes or the first chunk
    // alone would miss it.
    std::string lastDiffers = big;
    lastDiffers.back() = 'b';

    struct Case {
        const char* name;
        fs::path path;
        std::string expected;
        bool ownerOnly;
        std::optional<bool> same;  // nothing: the error below
        const char* error;
    };
    // The file is all 'a', so big.substr(1) and big + "a" differ from it in length alone: one
    // expected text is a prefix of the file, the other has the file as its prefix.
    const std::vector<Case> cases{
        {"the same bytes", tmp / "big", big, true, true, ""},
        {"the last byte differs", tmp / "big", lastDiffers, true, false, ""},
        {"shorter than the file", tmp / "big", big.substr(1), true, false, ""},
        {"longer than the file", tmp / "big", big + "a", true, false, ""},
        {"shared, not asked to be private", tmp / "shared", "abc", false, true, ""},
        {"shared, asked to be private", tmp / "shared", "abc", true, std::nullopt, "FILE_NOT_PRIVATE"},
        {"a link", tmp / "link", big, true, std::nullopt, "FILE_NOT_PRIVATE"},
        {"a FIFO", tmp / "fifo", "", true, std::nullopt, "FILE_NOT_PRIVATE"},
        {"missing", tmp / "none", "", true, std::nullopt, "FILE_NOT_FOUND"},
    };
    for (const auto& c : cases) {
        auto same = holdsExactly(c.path, c.expected, c.ownerOnly);
        // A mismatch is a successful answer of false, whereas a file that may not be read is an
        // error. Callers have to tell the two apart.
        if (c.same) {
            ASSERT_TRUE(same.ok()) << c.name << ": " << same.error().code;
            EXPECT_EQ(*same, *c.same) << c.name;
        } else {
            ASSERT_FALSE(same.ok()) << c.name;
            EXPECT_EQ(same.error().code, c.error) << c.name;
        }
    }
}

TEST(PrivateDirectory, CreatesTightensAndRefuses) {
    TempDir tmp;
    auto nested = tmp / "a" / "b" / "c";
    ASSERT_TRUE(ensurePrivateDirectory(nested));
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_EQ(modeOf(tmp / "a"), 0700u);  // parents it made are private too
    EXPECT_EQ(modeOf(tmp / "a" / "b"), 0700u);
    EXPECT_TRUE(checkOwnerOnly(nested, Kind::Directory));

    // A umask that also takes the owner's write access does not leave the
    // parents unusable.
    const mode_t previous = ::umask(0277);
    auto underStrictMask = tmp / "m1" / "m2" / "m3";
    // Kept in a variable so that the umask is restored before an assertion can leave the test.
    const bool madeUnderStrictMask = static_cast<bool>(ensurePrivateDirectory(underStrictMask));
    ::umask(previous);
    ASSERT_TRUE(madeUnderStrictMask);
    EXPECT_EQ(modeOf(tmp / "m1"), 0700u);
    EXPECT_EQ(modeOf(tmp / "m1" / "m2"), 0700u);
    EXPECT_EQ(modeOf(underStrictMask), 0700u);

    // A folder that already exists and belongs to the user is tightened from 0755 to 0700 rather
    // than refused.
    auto open = tmp / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    ASSERT_TRUE(ensurePrivateDirectory(open));
    EXPECT_EQ(modeOf(open), 0700u);

    // The link leads to a folder that is private already, and is still refused.
    fs::create_directory_symlink(nested, tmp / "link");
    EXPECT_EQ(ensurePrivateDirectory(tmp / "link").error().code, "FILE_NOT_PRIVATE");

    // Ownership is not taken over: a folder of another user is refused, even though a process able
    // to run this chown could change it.
    auto foreign = tmp / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), kOtherUid, kOtherUid), 0);
    EXPECT_EQ(ensurePrivateDirectory(foreign).error().code, "FILE_NOT_PRIVATE");

    writePlain(tmp / "file", "x");
    EXPECT_EQ(ensurePrivateDirectory(tmp / "file").error().code, "FILE_NOT_PRIVATE");
}

TEST(RemoveFile, MissingIsNotAnError) {
    TempDir tmp;
    writePlain(tmp / "f", "x");
    EXPECT_TRUE(removeFile(tmp / "f"));
    EXPECT_FALSE(fs::exists(tmp / "f"));
    // The second removal finds nothing and still succeeds, so callers need not check for the file
    // first.
    EXPECT_TRUE(removeFile(tmp / "f"));
}

TEST(PathInside, ComparesWholePartsOfAbsoluteStandardPaths) {
    // No value means the path is not below the folder. An empty string means something else: the
    // path is the folder itself.
    const std::optional<std::string> outside;
    const struct {
        const char* path;
        const char* folder;
        std::optional<std::string> below;
    } cases[] = {
        {"/a/b/c", "/a/b", "c"},
        {"/a/b/c/d.txt", "/a/b", "c/d.txt"},
        {"/a/bc", "/a/b", outside},  // a sibling sharing the folder's name as a prefix
        {"/a/bc/d", "/a/b", outside},
        {"/a", "/a/b", outside},
        {"/a/b", "/a/b", ""},
        {"/a/b/", "/a/b", ""},
        {"/a/b/c", "/a/b/", "c"},
        {"/a/b/c/", "/a/b", "c"},
        {"/a/b//c", "/a/b", "c"},
        {"/a/b/../c", "/a/b", outside},  // dot parts are never taken on trust
        {"/a/b/../b/c", "/a/b", outside},
        {"/a/b/./c", "/a/b", outside},
        {"/a/b/c", "/a/b/..", outside},
        {"/a/b/..c", "/a/b", "..c"},  // a name that begins with dots is a name
        {"a/b/c", "a/b", outside},  // relative
        {"b/c", "/a/b", outside},
        {"/a/b/c", "a/b", outside},
        {"", "/a", outside},
        {"/a", "", outside},
        {"/a/b", "/", "a/b"},
        {"/", "/", ""},
        {"/", "/a", outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        // Works on the text alone; the paths need not exist and no links are resolved.
        EXPECT_EQ(pathBelow(c.path, c.folder), c.below);
        // By default the folder does not count as inside itself. For "/a/b" in "/a/b" the
        // remainder is "", so this is false, while belowOrSame gives true.
        EXPECT_EQ(isInside(c.path, c.folder), c.below && !c.below->empty());
        EXPECT_EQ(isInside(c.path, c.folder, Inside::belowOrSame), c.below.has_value());
    }
}

}  // namespace
}  // namespace velmora::files
