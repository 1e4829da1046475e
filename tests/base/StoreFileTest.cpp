// Reading a store's file at start: a read that fails on a file that is there
// is tried again and, while it fails, leaves the file untouched and the store
// unwritable; only bytes the store refuses, or something that is not a
// regular file, are set aside. And the temporary files of writes cut off
// before their rename are removed, nothing else.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/PrivateFiles.h"
#include "base/StoreFile.h"
#include "support/StoreFileFaults.h"
#include "support/TempDir.h"

namespace velmora::store_file_test {

using velmora::testing::TempDir;
namespace fs = std::filesystem;
using State = files::StoreLoad::State;

std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

// The check of a store of JSON-ish text: "{...}" is taken, anything else is
// damage.
struct Taken {
    std::optional<std::string> bytes;
    files::StoreCheck check() {
        return [this](std::string_view read) -> std::optional<std::string> {
            if (read.empty() || read.front() != '{') return "is not an object";
            bytes = std::string(read);
            return std::nullopt;
        };
    }
};

TEST(StoreFile, AReadThatFailsOnARegularFileIsTriedAgainAndNeverSetAside) {
    // The system errors of the first reads (0: the read goes through).
    struct Case {
        const char* name;
        std::vector<int> errors;
        State state;
        std::size_t reads;
    };
    const Case cases[] = {
        {"too many open files once", {EMFILE}, State::loaded, 2},
        {"an I/O error, then an interrupted call", {EIO, EINTR}, State::loaded, 3},
        {"no memory every time", {ENOMEM, ENOMEM, ENOMEM, ENOMEM, ENOMEM}, State::unavailable, 4},
        {"no permission every time", {EACCES, EACCES, EACCES, EACCES}, State::unavailable, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path file = tmp / "store.json";
        write(file, "{\"kept\":1}");
        std::size_t reads = 0;
        std::vector<std::chrono::milliseconds> pauses;
        files::StoreReadOptions options;
        options.maxBytes = 1024;
        options.read = [&](const fs::path& path, std::size_t maxBytes, bool ownerOnly,
                           int* systemError) -> Result<std::string> {
            const std::size_t n = reads++;
            if (n < c.errors.size()) {
                *systemError = c.errors[n];
                return fail("FILE_IO_FAILED", "Could not open the file: " + std::string(std::strerror(c.errors[n])));
            }
            return files::readBounded(path, maxBytes, ownerOnly, systemError);
        };
        options.pause = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); };
        Taken taken;
        const files::StoreLoad load = files::loadStoreFile(file, options, taken.check());
        EXPECT_EQ(load.state, c.state);
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(pauses.size(), c.reads - 1);
        EXPECT_EQ(contents(file), "{\"kept\":1}");
        EXPECT_FALSE(fs::exists(tmp / "store.json.unreadable"));
        if (c.state == State::loaded) {
            EXPECT_EQ(taken.bytes, "{\"kept\":1}");
            EXPECT_TRUE(load.writable());
            EXPECT_FALSE(load.unwritableReason("store"));
            EXPECT_FALSE(load.notice("STORE"));
        } else {
            EXPECT_FALSE(taken.bytes);
            EXPECT_FALSE(load.writable());
            EXPECT_EQ(load.unwritableReason("store"), "The store file could not be read; it is kept for the next start.");
            EXPECT_EQ(load.notice("STORE"), (files::StoreNotice{"STORE_FILE_UNAVAILABLE", std::nullopt}));
        }
    }
}

TEST(StoreFile, OnlyRefusedBytesAndWhatIsNotARegularFileAreSetAside) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        State state;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, State::missing},
        {"taken", [](const fs::path& f) { write(f, "{}"); }, State::loaded},
        {"refused", [](const fs::path& f) { write(f, "[]"); }, State::setAside},
        {"too large", [](const fs::path& f) { write(f, "{" + std::string(2000, ' ') + "}"); }, State::setAside},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, State::setAside},
        {"a link", [](const fs::path& f) { fs::create_symlink("/etc/hostname", f); }, State::setAside},
        {"a dangling link", [](const fs::path& f) { fs::create_symlink(f.string() + ".nowhere", f); }, State::setAside},
        {"a socket",
         [](const fs::path& f) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", f.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         State::setAside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path file = tmp / "store.json";
        c.make(file);
        const auto kind = fs::symlink_status(file).type();
        files::StoreReadOptions options;
        options.maxBytes = 1024;
        options.pause = [](std::chrono::milliseconds) { ADD_FAILURE() << "damage is not tried again"; };
        // A store whose damage the user puts right himself leaves it where it
        // is, and may not write over it.
        {
            TempDir kept;
            const fs::path left = kept / "store.json";
            c.make(left);
            files::StoreReadOptions leave = options;
            leave.setAsideDamage = false;
            Taken untaken;
            const files::StoreLoad load = files::loadStoreFile(left, leave, untaken.check());
            const bool damage = c.state == State::setAside;
            EXPECT_EQ(load.state, damage ? State::unusable : c.state);
            EXPECT_EQ(load.writable(), !damage);
            EXPECT_EQ(fs::symlink_status(left).type(), kind);
            EXPECT_FALSE(fs::exists(fs::symlink_status(kept / "store.json.unreadable")));
        }
        Taken taken;
        const files::StoreLoad load = files::loadStoreFile(file, options, taken.check());
        EXPECT_EQ(load.state, c.state);
        EXPECT_TRUE(load.writable());
        EXPECT_FALSE(load.unwritableReason("store"));
        if (c.state != State::setAside) {
            EXPECT_FALSE(load.notice("STORE"));
            continue;
        }
        EXPECT_EQ(load.notice("STORE"), (files::StoreNotice{"STORE_FILE_SET_ASIDE", "store.json.unreadable"}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        EXPECT_EQ(fs::symlink_status(tmp / "store.json.unreadable").type(), kind);
    }
}

// The one rule every store applies to a failed call, whatever the errno:
// it failed on the system when what stands there is of the kind the store
// wants, or cannot be looked at; on anything else it is the store's refusal.
TEST(StoreFile, ACallFailedOnTheSystemWhenWhatIsThereIsOfTheKindWanted) {
    TempDir tmp;
    write(tmp / "file", "{}");
    fs::create_directory(tmp / "folder");
    fs::create_symlink(tmp / "file", tmp / "link-to-file");
    fs::create_symlink(tmp / "folder", tmp / "link-to-folder");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool passingForAFile;
        bool passingForAFolder;
    };
    const Case cases[] = {
        {"file", true, false},          {"folder", false, true},          {"link-to-file", false, false},
        {"link-to-folder", false, false}, {"fifo", false, false},
        // Gone between the failed call and the look (or never there).
        {"nothing", true, true},
    };
    const int error = velmora::testing::anyReadError();
    SCOPED_TRACE(std::strerror(error));
    const files::UniqueFd folder(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files::callFailedOnTheSystemAt(folder.get(), c.name, files::Kind::File, error), c.passingForAFile);
        EXPECT_EQ(files::callFailedOnTheSystemAt(AT_FDCWD, (tmp / c.name).c_str(), files::Kind::Directory, error),
                  c.passingForAFolder);
        // A refused check (no errno), or nothing there, is never the system's.
        for (const int none : {0, ENOENT}) {
            EXPECT_FALSE(files::callFailedOnTheSystemAt(folder.get(), c.name, files::Kind::File, none));
        }
        const DesktopBridgeError failed{"FILE_IO_FAILED", "Could not open the file."};
        EXPECT_EQ(files::readFailureIsPassing(tmp / c.name, failed, error), c.passingForAFile);
        // A refused check is never passing, nor is a file that is not there.
        EXPECT_FALSE(files::readFailureIsPassing(tmp / c.name, {"FILE_NOT_PRIVATE", "Not private."}, 0));
        EXPECT_FALSE(files::readFailureIsPassing(tmp / c.name, {"FILE_NOT_FOUND", "Not there."}, ENOENT));
    }
}

TEST(StoreFile, TheLeftoversOfCutOffWritesAreRemovedAndNothingElse) {
    TempDir tmp;
    const fs::path file = tmp / "store.json";
    write(file, "{}");
    // A write of this store that stops before its rename leaves one of these.
    const std::string leftover = files::temporaryNameFor("store.json");
    ASSERT_TRUE(files::isTemporaryNameFor(leftover, "store.json"));
    write(tmp / leftover, "{\"half");
    write(tmp / ".store.json.tmp-00112233aabbccdd", "{");
    const std::vector<std::string> kept = {
        ".store.json.tmp-00112233AABBCCDD",   // not this writer's digits
        ".store.json.tmp-00112233aabbcc",     // too short
        ".store.json.tmp-00112233aabbccdd0",  // too long
        "store.json.tmp-00112233aabbccdd",    // not hidden
        ".other.json.tmp-00112233aabbccdd",   // another store's
        ".store.json.unreadable",
    };
    for (const std::string& name : kept) write(tmp / name, "kept");
    // A folder under a leftover's name is not the writer's.
    fs::create_directory(tmp / ".store.json.tmp-ffffffffffffffff");

    Taken taken;
    files::StoreReadOptions options;
    options.maxBytes = 1024;
    EXPECT_EQ(files::loadStoreFile(file, options, taken.check()).state, State::loaded);
    EXPECT_FALSE(fs::exists(tmp / leftover));
    EXPECT_FALSE(fs::exists(tmp / ".store.json.tmp-00112233aabbccdd"));
    for (const std::string& name : kept) EXPECT_EQ(contents(tmp / name), "kept") << name;
    EXPECT_TRUE(fs::is_directory(tmp / ".store.json.tmp-ffffffffffffffff"));
    EXPECT_EQ(contents(file), "{}");
}

// A document the user saves: what cut-off writes of it left goes, and saves
// of one place at the same time each take effect whole, none removing the
// temporary file of another, also when they name its folder differently (a
// link to it).
TEST(StoreFile, AUserDocumentSaveRemovesItsLeftoversAndSavesSideBySideAllLand) {
    TempDir tmp;
    const fs::path file = tmp / "Plan.pdf";
    write(tmp / ".Plan.pdf.tmp-00112233aabbccdd", "%PDF half");
    write(tmp / ".Other.pdf.tmp-00112233aabbccdd", "kept");
    ASSERT_TRUE(files::writeUserDocument(file, "%PDF first"));
    EXPECT_EQ(contents(file), "%PDF first");
    EXPECT_FALSE(fs::exists(tmp / ".Plan.pdf.tmp-00112233aabbccdd"));
    EXPECT_EQ(contents(tmp / ".Other.pdf.tmp-00112233aabbccdd"), "kept");

    const fs::path alias = tmp / "alias";  // the same folder
    fs::create_directory_symlink(tmp.path(), alias);
    constexpr int kSavers = 8;
    std::vector<std::string> texts;
    for (int i = 0; i < kSavers; ++i) texts.push_back("%PDF " + std::string(64 * 1024, char('a' + i)));
    std::atomic<int> saved = 0;
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i) {
        savers.emplace_back([&, i] {
            const fs::path spelled = i % 2 == 0 ? file : alias / "Plan.pdf";
            for (int round = 0; round < 20; ++round) saved += files::writeUserDocument(spelled, texts[i]) ? 1 : 0;
        });
    }
    for (auto& saver : savers) saver.join();
    EXPECT_EQ(saved.load(), kSavers * 20) << "a save was answered not saved";
    EXPECT_NE(std::find(texts.begin(), texts.end(), contents(file)), texts.end());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".Other.pdf.tmp-00112233aabbccdd", "Plan.pdf", "alias"}));
}

}  // namespace velmora::store_file_test
