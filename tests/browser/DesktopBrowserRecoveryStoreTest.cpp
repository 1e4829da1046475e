// The tab recovery store on real files: the address classification, the
// strict reading of the file, the lock against a second store (also one in
// another process), saving with its revision check, and the publication
// token and folder sync around the rename.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Unicode.h"
#include "base/Uuid.h"
#include "browser/DesktopBrowserRecoveryStore.h"
#include "support/StoreFileFaults.h"
#include "support/TempDir.h"
#include "support/WaitBound.h"

// POSIX leaves it to the program to declare environ; the lock test passes it to posix_spawnp, so
// that flock and the shell it starts run with this process's environment.
extern char** environ;

namespace velmora::browser {
namespace {

namespace fs = std::filesystem;
using Store = DesktopBrowserRecoveryStore;
using Entry = Store::Entry;

// Serves both as the account's hash and as the name of its folder. Lower case matters: the same
// string with one 'A' in it is refused at opening.
const std::string kOwner(64, 'a');
// Upper case on purpose: an entry must keep the identifier as given, and the corruption table puts
// its lower-case spelling beside it to show that the two count as the same identifier.
constexpr const char* kTab = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
constexpr const char* kTab2 = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
constexpr const char* kSessionId = "7d444840-9dc0-41d1-90c4-00c04fd430c8";

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content and follows a symbolic link. The stream is a temporary, closed at the
// end of the statement, so the bytes can be read back by the next one.
void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Directory iteration has no fixed order; sorting lets the tests compare the result with a literal
// list.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RecoveryAddress, ClassifiesEveryKindOfAddress) {
    struct Case {
        std::optional<std::string> url;
        std::string status, reason, origin, title;
        // The address the entry keeps for opening the tab again. In the table only pending rows
        // have one; blank and blocked rows expect none.
        std::optional<std::string> reopened;
    };
    const std::vector<Case> cases{
        {std::nullopt, "blank", "", "", "", std::nullopt},
        {"", "blank", "", "", "", std::nullopt},
        {"about:blank", "blank", "", "", "", std::nullopt},
        {"https://Example.COM:8443/", "pending", "", "https://example.com:8443", "example.com",
         "https://Example.COM:8443/"},
        {"https://example.com:443", "pending", "", "https://example.com:443", "example.com", "https://example.com:443"},
        {"http://example.com", "pending", "", "http://example.com", "example.com", "http://example.com"},
        {"https://example.com/?", "blocked", "sensitive-address", "https://example.com", "example.com", std::nullopt},
        {"https://example.com/#", "blocked", "sensitive-address", "https://example.com", "example.com", std::nullopt},
        {"https://user@example.com/", "blocked", "unsupported-address", "https://example.com", "example.com",
         std::nullopt},
        {"https://printer.local/", "blocked", "temporary-address", "https://printer.local", "printer.local",
         std::nullopt},
        {"http://localhost:3000/", "blocked", "temporary-address", "http://localhost:3000", "localhost",
         std::nullopt},
        {"http://app.localhost/", "blocked", "temporary-address", "http://app.localhost", "app.localhost",
         std::nullopt},
        {"http://127.0.0.1/", "blocked", "temporary-address", "http://127.0.0.1", "127.0.0.1", std::nullopt},
        {"http://169.254.1.1/", "blocked", "temporary-address", "http://169.254.1.1", "169.254.1.1", std::nullopt},
        {"http://[::1]/", "blocked", "temporary-address", "http://[::1]", "[::1]", std::nullopt},
        {"https://example.com/docs", "blocked", "path-address", "https://example.com", "example.com", std::nullopt},
        {"ftp://example.com/", "blocked", "unsupported-address", "", "", std::nullopt},
        {"file:///etc/passwd", "blocked", "unsupported-address", "", "", std::nullopt},
        {"https://exa mple.com/", "blocked", "unsupported-address", "", "", std::nullopt},
        {"https://example.com/\n", "blocked", "unsupported-address", "", "", std::nullopt},
        {"not a url", "blocked", "unsupported-address", "", "", std::nullopt},
        {"https://example.com/" + std::string(8200, 'a'), "blocked", "unsupported-address", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const Entry e = Store::entry(c.url, kTab);
        // Cut to 60 characters, or a failure in the row with 8200 letters would print the whole
        // address.
        const std::string label = c.url.value_or("(none)").substr(0, 60);
        EXPECT_EQ(e.id, kTab) << label;
        EXPECT_EQ(e.status, c.status) << label;
        EXPECT_EQ(e.reason, c.reason) << label;
        EXPECT_EQ(e.origin, c.origin) << label;
        EXPECT_EQ(e.title, c.title) << label;
        // Compares optionals, so no url and an empty url differ: the row with "" must come back
        // with none.
        EXPECT_EQ(e.url, c.reopened) << label;
    }
    // A new entry gets an identifier of its own.
    EXPECT_TRUE(uuid::isValid(Store::entry(std::nullopt).id));
}

// Gives each test a temporary folder of its own, with the store's folder inside it. That folder is
// not made here: opening the store or writeFile creates it, which leaves a test free to put
// something else in its place first.
class RecoveryStoreTest : public ::testing::Test {
protected:
    fs::path folder() const { return tmp.path() / kOwner; }
    fs::path file() const { return folder() / "tabs-recovery.json"; }

    // A failed opening is recorded as a test failure and returned as null, so callers assert the
    // pointer before using it. The store holds its lock for as long as the returned pointer lives.
    std::unique_ptr<Store> open(Store::Writer writer = nullptr) {
        auto store = Store::open(file(), kOwner, std::move(writer));
        EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().domain);
        return store.ok() ? std::move(*store) : nullptr;
    }
    // One pending entry and one blocked for its path, with the blocked one selected. The fixed
    // identifiers make two calls give equal sessions, which later comparisons with the file rely
    // on.
    static std::vector<Store::Session> oneSession() {
        Store::Session session;
        session.id = "default";
        session.entries = {Store::entry("https://example.com/", kTab), Store::entry("https://a.test/path", kTab2)};
        session.selectedEntry = kTab2;
        return {session};
    }
    // A valid file of the given sessions, written by hand.
    void writeFile(const std::vector<Store::Session>& sessions, std::string selected = "default",
                   std::int64_t revision = 1) {
        // Goes around the store: no lock, no revision check and no rename, so a test can change
        // the file behind the back of an open store.
        Store::Snapshot s;
        s.ownerHash = kOwner;
        s.revision = revision;
        s.selectedSession = std::move(selected);
        s.sessions = sessions;
        fs::create_directories(folder());
        spit(file(), Store::encode(s));
    }

    testing::TempDir tmp;
};

TEST_F(RecoveryStoreTest, AMissingFileReadsEmptyAndTheFirstSaveIsRevisionOne) {
    auto store = open();
    ASSERT_TRUE(store);
    // Opening alone creates the folder, before any save, and only the owner may enter it. The mask
    // drops the set-id and sticky bits from the comparison.
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    auto empty = store->read();
    ASSERT_TRUE(empty.ok());
    // Revision 0 stands for no file yet. The first save has to name it as the revision it expects,
    // and writes 0 + 1 = 1.
    EXPECT_EQ(empty->revision, 0);
    EXPECT_EQ(empty->selectedSession, "default");
    EXPECT_TRUE(empty->sessions.empty());

    auto saved = store->save(oneSession(), "default", 0);
    ASSERT_TRUE(saved.ok()) << saved.error().domain;
    EXPECT_EQ(saved->revision, 1);
    auto again = store->read();
    ASSERT_TRUE(again.ok());
    // What save returns is what a fresh read gives, so a caller can go on from the result without
    // reading again.
    EXPECT_EQ(*again, *saved);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Sorted keys, no indentation.
    EXPECT_EQ(slurp(file()).find('\n'), std::string::npos);
    // ownerHash sorts before revision, so its position in the text shows the key order.
    EXPECT_LT(slurp(file()).find("\"ownerHash\""), slurp(file()).find("\"revision\""));

    // A stale revision writes nothing.
    const std::string before = slurp(file());
    // The file is at revision 1 by now and the caller still names 0.
    auto stale = store->save({}, "default", 0);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().domain, "browser_recovery_conflict");
    EXPECT_EQ(slurp(file()), before);
    // The lock file stays beside the data file; a temporary file left by either save would show up
    // here as a third name.
    EXPECT_EQ(namesIn(folder()), (std::vector<std::string>{"tabs-recovery.json", "tabs-recovery.json.lock"}));
}

TEST_F(RecoveryStoreTest, OpeningRefusesABadOwnerHashAndALinkedFolder) {
    std::string upper = kOwner;
    upper[10] = 'A';
    auto bad = Store::open(tmp.path() / upper / "tabs-recovery.json", upper);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().domain, "browser_recovery_invalid");
    // The hash is checked before anything is created, so a refused name leaves no folder behind.
    EXPECT_FALSE(fs::exists(tmp.path() / upper));

    fs::create_directories(tmp.path() / "elsewhere");
    // The link has the right name for the account but leads elsewhere. Its target must stay empty:
    // not even a lock file may be created through it.
    fs::create_symlink(tmp.path() / "elsewhere", folder());
    auto linked = Store::open(file(), kOwner);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().domain, "browser_recovery_unavailable");
    EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

TEST_F(RecoveryStoreTest, OneStoreAtATimeInThisProcessOrAnother) {
    {
        auto first = open();
        ASSERT_TRUE(first);
        // The lock has to clash inside one process too, which fcntl record locks alone would not
        // do.
        auto second = Store::open(file(), kOwner);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().domain, "browser_recovery_locked");
    }
    // Released with the first store.
    ASSERT_TRUE(open());

    // Another process holds the lock file.
    const std::string lockFile = (folder() / "tabs-recovery.json.lock").string();
    const std::string ready = (tmp.path() / "held").string();
    // flock starts the command only once it has the lock, so the file made by touch proves that
    // the lock is held. With exec, sleep takes the shell's place and keeps the inherited lock
    // descriptor open.
    const std::string script = "touch '" + ready + "'; exec sleep 30";
    // With -n flock gives up at once instead of waiting. The array holds bare pointers into
    // lockFile and script, which therefore have to be named strings that outlive the spawn.
    const char* argv[] = {"flock", "-n", lockFile.c_str(), "sh", "-c", script.c_str(), nullptr};
    // flock runs the shell as its child: both go in a process group of their
    // own, so that the kill below ends the holder too and nothing keeps the
    // test's output open for the sleep's 30 s.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    // Returns an error number instead of setting errno. As the group was requested as 0, the
    // child's pid is also the number of its process group, which the kill uses in negative form.
    const int spawned = ::posix_spawnp(&pid, "flock", nullptr, &attr, const_cast<char* const*>(argv), environ);
    ::posix_spawnattr_destroy(&attr);
    ASSERT_EQ(spawned, 0);
    // A bound on the wait, so that a child which never gets the lock fails the test instead of
    // hanging it.
    const auto until = std::chrono::steady_clock::now() + testing::kWaitBound;
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(ready));
    // Tried while the lock is held but checked only after the kill and the wait: an assertion
    // returning from here would leave the child running.
    auto held = Store::open(file(), kOwner);
    ::kill(-pid, SIGKILL);
    // Waiting for the killed child collects it, so no zombie remains.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().domain, "browser_recovery_locked");
}

TEST_F(RecoveryStoreTest, AFileBreakingARuleIsCorruptAndStaysAsItWas) {
    const auto sessions = oneSession();
    Store::Session other;
    other.id = kSessionId;
    // Needs an identifier different from both entries of the first session, since an identifier
    // shared between sessions is itself one of the broken rules below.
    other.entries = {Store::entry("https://b.test/", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9")};

    struct Case {
        const char* name;
        std::function<std::string()> bytes;
    };
    // Builds a valid snapshot of two sessions at revision 3, applies one change and encodes it;
    // encode writes a rule-breaking snapshot as it is. The returned function copies what it
    // captures, because the change parameter is gone by the time the loop calls it.
    auto encoded = [&](std::function<void(Store::Snapshot&)> change) {
        return [this, sessions, other, change] {
            Store::Snapshot s;
            s.ownerHash = kOwner;
            s.revision = 3;
            s.sessions = {sessions[0], other};
            change(s);
            return Store::encode(s);
        };
    };
    const std::vector<Case> cases{
        {"not JSON", [] { return std::string("{\"schemaVersion\":1"); }},
        {"another account", encoded([](Store::Snapshot& s) { s.ownerHash = std::string(64, 'b'); })},
        {"schema 2", encoded([](Store::Snapshot& s) { s.schemaVersion = 2; })},
        {"revision over 2^53-1", encoded([](Store::Snapshot& s) { s.revision = Store::kMaxRevision + 1; })},
        {"selected session missing", encoded([](Store::Snapshot& s) { s.selectedSession = kTab; })},
        {"selected entry of another session",
         encoded([](Store::Snapshot& s) { s.sessions[1].selectedEntry = kTab; })},
        {"entry id shared by two sessions", encoded([](Store::Snapshot& s) { s.sessions[1].entries[0].id = kTab; })},
        {"entry id in another letter case",
         encoded([](Store::Snapshot& s) { s.sessions[1].entries[0].id = unicode::toLowerAscii(kTab); })},
        {"session id not a UUID", encoded([](Store::Snapshot& s) { s.sessions[1].id = "work"; })},
        {"pending entry with a path",
         encoded([](Store::Snapshot& s) {
             // Only the url changes; origin and title still fit it. So the path alone makes the
             // file corrupt, as entry() would have blocked this address.
             auto& e = s.sessions[0].entries[0];
             e.url = "https://example.com/one";
         })},
        {"blocked entry with a url", encoded([](Store::Snapshot& s) { s.sessions[0].entries[1].url = "https://a.test/"; })},
        {"unknown reason", encoded([](Store::Snapshot& s) { s.sessions[0].entries[1].reason = "other"; })},
        {"blocked title not its origin's host",
         encoded([](Store::Snapshot& s) { s.sessions[0].entries[1].title = "b.test"; })},
        {"unknown status",
         [&] {
             // Edits the encoded text: 9 is the length of "pending" with its quotes. If the text
             // were not found, replace would throw, so the row cannot pass by testing an unchanged
             // file.
             std::string text = encoded([](Store::Snapshot&) {})();
             return text.replace(text.find("\"pending\""), 9, "\"waiting\"");
         }},
        {"revision as text",
         [&] {
             // A snapshot holds the revision as a number, so the wrong type can only be put into
             // the text. 12 characters cover the quoted key (10), the colon and the digit 3.
             std::string text = encoded([](Store::Snapshot&) {})();
             return text.replace(text.find("\"revision\":3"), 12, "\"revision\":\"3\"");
         }},
    };
    for (const auto& c : cases) {
        // spit creates no folders, and on the first round no store has been opened yet to make
        // this one.
        fs::create_directories(folder());
        const std::string bytes = c.bytes();
        spit(file(), bytes);
        // Opening succeeds on a corrupt file; its content is judged at read and save. The store
        // goes at the end of the round, which frees the lock for the next one.
        auto store = open();
        ASSERT_TRUE(store) << c.name;
        auto read = store->read();
        ASSERT_FALSE(read.ok()) << c.name;
        EXPECT_EQ(read.error().domain, "browser_recovery_corrupt") << c.name;
        // 3 is the revision the table's snapshot starts from, so the refusal comes from the damage
        // and not from a stale number. Even a save that would replace everything must not
        // overwrite a file the store cannot understand.
        auto saved = store->save({}, "default", 3);
        ASSERT_FALSE(saved.ok()) << c.name;
        EXPECT_EQ(saved.error().domain, "browser_recovery_corrupt") << c.name;
        EXPECT_EQ(slurp(file()), bytes) << c.name;
    }
    // The untouched snapshot of the table reads.
    spit(file(), encoded([](Store::Snapshot&) {})());
    // The control for the table: without it, a mistake in the shared snapshot could make every row
    // corrupt for the wrong reason.
    EXPECT_TRUE(open()->read().ok());
}

TEST_F(RecoveryStoreTest, TheFileMayBeOneMebibyteAndNoMore) {
    // Padding with white space keeps the JSON valid; the size alone decides.
    writeFile(oneSession());
    std::string bytes = slurp(file());
    // Fills the file to exactly the limit, which still has to read.
    bytes.append(Store::kMaximumBytes - bytes.size(), ' ');
    spit(file(), bytes);
    auto store = open();
    EXPECT_TRUE(store->read().ok());
    // One byte more, still valid JSON. The same open store notices it, so a read goes to the file
    // and does not answer from the earlier result.
    spit(file(), bytes + " ");
    auto over = store->read();
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().domain, "browser_recovery_corrupt");
}

TEST_F(RecoveryStoreTest, AFileNotOwnedOrNotRegularIsRefused) {
    auto store = open();
    // The store is already open, so these reads meet a path that changed after opening.
    fs::create_directory(file());
    auto folderRead = store->read();
    ASSERT_FALSE(folderRead.ok());
    EXPECT_EQ(folderRead.error().domain, "browser_recovery_corrupt");
    fs::remove(file());

    // The link dangles until writeFile writes through it and creates a valid target.json. The read
    // is then refused for the link, not for what it leads to.
    fs::create_symlink(tmp.path() / "target.json", file());
    writeFile({});
    auto linked = store->read();
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().domain, "browser_recovery_unavailable");
    fs::remove(file());

    // Comes last because skipping ends the test here; the checks above have run for any user by
    // then.
    if (::getuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    writeFile(oneSession());
    ASSERT_EQ(::chown(file().c_str(), 4242, 4242), 0);
    auto foreign = store->read();
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().domain, "browser_recovery_corrupt");
}

// A file the system fails to read (too many open files, an I/O error...) is
// no damage: the read is tried again; a call whose tries all fail is refused
// as unavailable, writes nothing, and the next call reads the file again.
TEST_F(RecoveryStoreTest, AFileThatCannotBeReadNowIsTriedAgainAndReadAtTheNextCall) {
    for (const testing::EveryCallReadCase& c : testing::everyCallReadCases()) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder());
        std::vector<Store::Session> sessions = oneSession();
        // A new host in each round, so the final comparison can only succeed with the file written
        // in this round.
        sessions[0].entries[0] = Store::entry("https://" + uuid::make() + ".example/", kTab);
        writeFile(sessions, "default", 3);
        const std::string before = slurp(file());
        // The options bring in the read failures of the case; the null writer is the same default
        // that open() uses.
        auto opened = Store::open(file(), kOwner, nullptr, c.reads.options());
        ASSERT_TRUE(opened.ok());
        auto& store = *opened;
        // The first failing call reads, any later one saves: neither goes
        // through nor writes.
        for (std::size_t call = 0; call < c.failingCalls; ++call) {
            // A save is refused as well because it must know the revision on disk before it may
            // write. The empty session list would show in the file if one got through.
            auto refused = call == 0 ? store->read() : store->save({}, "default", 3);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().domain, "browser_recovery_unavailable");
        }
        EXPECT_EQ(slurp(file()), before);
        auto again = store->read();
        ASSERT_TRUE(again.ok()) << again.error().domain;
        EXPECT_EQ(again->revision, 3);
        EXPECT_EQ(again->sessions, sessions);
    }
}

// The leftovers of writes cut off before their rename go when the store is
// opened: under the name every store's write gives them, and under the name
// this store gave them before.
TEST_F(RecoveryStoreTest, LeftoversOfCutOffWritesGoWhenTheStoreIsOpened) {
    writeFile(oneSession());
    const std::string before = slurp(file());
    // Must be set up before the store opens, since the cleaning happens at opening. The function
    // supplies the older name pattern, a dot file ending in .tmp around the upper-case identifier.
    const testing::StoreLeftovers leftovers(folder(), "tabs-recovery.json",
                                            [](const std::string& upper, const std::string&) {
                                                return ".tabs-recovery-" + upper + ".tmp";
                                            });
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->read().ok());
    leftovers.expectOnlyLeftoversRemoved();
    EXPECT_EQ(slurp(file()), before);
}

TEST_F(RecoveryStoreTest, AWithdrawnTokenRenamesNothingAndLeavesNoTemporaryFile) {
    // The account binding is withdrawn once the save has passed its own
    // check, while the temporary file is being written: the rename is refused.
    auto binding = std::make_shared<DesktopBrowserRecoveryActivity>();
    // Off for the first save, which has to succeed and leave a file to compare with. The writer
    // reads it by reference at each call.
    bool withdraw = false;
    auto store = open([&](const std::string& bytes, const fs::path& target, DesktopBrowserRecoveryActivity& token) {
        if (withdraw) binding->invalidate();
        return Store::atomicWrite(bytes, target, token, [](int fd) { return ::fsync(fd); });
    });
    // The token is a child of the binding, so invalidating the binding withdraws it without
    // touching the token itself.
    ASSERT_TRUE(store->save(oneSession(), "default", 0, std::make_shared<DesktopBrowserRecoveryActivity>(binding)).ok());
    const std::string before = slurp(file());

    withdraw = true;
    // Names the right revision, so only the withdrawn token can refuse this save.
    auto late = store->save({}, "default", 1, std::make_shared<DesktopBrowserRecoveryActivity>(binding));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().domain, "browser_context_changed");
    EXPECT_EQ(slurp(file()), before);
    EXPECT_EQ(namesIn(folder()), (std::vector<std::string>{"tabs-recovery.json", "tabs-recovery.json.lock"}));
    // Nothing was renamed, so there is nothing to confirm. This sets the case apart from a folder
    // sync that fails after the rename.
    EXPECT_FALSE(store->publicationUnconfirmed());

    // A token withdrawn before the save starts writes nothing at all.
    auto early = store->save({}, "default", 1, std::make_shared<DesktopBrowserRecoveryActivity>(binding));
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().domain, "browser_context_changed");
    EXPECT_EQ(slurp(file()), before);
}

TEST_F(RecoveryStoreTest, AFailedFolderSyncAfterTheRenameIsUnconfirmedUntilConfirmed) {
    bool failSync = true;
    auto store = open([&](const std::string& bytes, const fs::path& target, DesktopBrowserRecoveryActivity& token) {
        // Replaces only the sync step. The file is written and renamed as usual, and then -1
        // reports the folder sync as failed.
        return Store::atomicWrite(bytes, target, token, [&](int fd) { return failSync ? -1 : ::fsync(fd); });
    });
    auto saved = store->save(oneSession(), "default", 0);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().domain, "browser_recovery_published_unconfirmed");
    EXPECT_TRUE(store->publicationUnconfirmed());
    // The new file stands (never reported lost), and no temporary is left.
    auto onDisk = store->read();
    ASSERT_TRUE(onDisk.ok());
    EXPECT_EQ(onDisk->revision, 1);
    EXPECT_EQ(onDisk->sessions, oneSession());
    EXPECT_EQ(namesIn(folder()), (std::vector<std::string>{"tabs-recovery.json", "tabs-recovery.json.lock"}));

    // Saves wait for the confirmation.
    failSync = false;
    // The sync would work now and the revision is right, yet the save is refused: the doubt ends
    // through confirmPublished, not by itself.
    auto refused = store->save({}, "default", 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().domain, "browser_recovery_published_unconfirmed");

    DesktopBrowserRecoveryActivity token;
    // Confirms the revision already on disk and does not count it up; the save after it goes from
    // 1 to 2.
    auto confirmed = store->confirmPublished(token);
    ASSERT_TRUE(confirmed.ok()) << confirmed.error().domain;
    EXPECT_EQ(confirmed->revision, 1);
    EXPECT_FALSE(store->publicationUnconfirmed());
    auto next = store->save({}, "default", 1);
    ASSERT_TRUE(next.ok()) << next.error().domain;
    EXPECT_EQ(next->revision, 2);
}

TEST_F(RecoveryStoreTest, AConfirmationOfAFileChangedSinceIsAConflict) {
    auto store = open([](const std::string& bytes, const fs::path& target, DesktopBrowserRecoveryActivity& token) {
        return Store::atomicWrite(bytes, target, token, [](int) { return -1; });
    });
    ASSERT_FALSE(store->save(oneSession(), "default", 0).ok());
    ASSERT_TRUE(store->publicationUnconfirmed());
    // Replaces the unconfirmed revision 1 with another content at revision 5, while the store
    // still waits for its own publication to be confirmed.
    writeFile({}, "default", 5);
    DesktopBrowserRecoveryActivity token;
    auto confirmed = store->confirmPublished(token);
    ASSERT_FALSE(confirmed.ok());
    EXPECT_EQ(confirmed.error().domain, "browser_recovery_conflict");
    // A refused confirmation clears nothing: the store stays unconfirmed.
    EXPECT_TRUE(store->publicationUnconfirmed());
}

TEST(RecoveryActivity, PublishRunsOnlyWhileTheWholeChainIsActive) {
    auto binding = std::make_shared<DesktopBrowserRecoveryActivity>();
    DesktopBrowserRecoveryActivity save(binding);
    int runs = 0;
    EXPECT_TRUE(save.publish([&] { ++runs; }));
    EXPECT_TRUE(save.current());
    binding->invalidate();
    EXPECT_FALSE(save.current());
    // publish reports by its result whether the function ran; the count of 1 below shows that the
    // second one was not called.
    EXPECT_FALSE(save.publish([&] { ++runs; }));
    EXPECT_EQ(runs, 1);

    // An invalidation racing a publication waits for it to finish.
    auto parent = std::make_shared<DesktopBrowserRecoveryActivity>();
    DesktopBrowserRecoveryActivity child(parent);
    std::atomic<bool> inside{false}, invalidated{false};
    // Declared outside the callback because the thread has to outlive it. Joining it inside would
    // deadlock: the thread waits in invalidate for the publication, which would be waiting for the
    // thread.
    std::thread racer;
    child.publish([&] {
        inside = true;
        racer = std::thread([&] {
            parent->invalidate();
            invalidated = true;
        });
        // Gives the thread time to reach invalidate and, if that did not wait, to set the flag. A
        // thread that starts late cannot make the check fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(invalidated.load());
    });
    racer.join();
    EXPECT_TRUE(invalidated.load());
    EXPECT_FALSE(child.current());
}

}  // namespace
}  // namespace velmora::browser
