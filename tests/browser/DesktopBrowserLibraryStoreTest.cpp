#include "browser/DesktopBrowserLibraryStore.h"

#include <gtest/gtest.h>

#include "base/PrivateFiles.h"
#include "base/Uuid.h"
#include "support/StoreFileFaults.h"
#include "support/TempDir.h"

namespace velmora::browser {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One user-perceived character of 18 bytes (a family joined by ZWJs).
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

std::string idOf(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
}

Json bookmark(int n, const std::string& url = "") {
    return Json{{"id", idOf(n)}, {"name", "Site " + std::to_string(n)},
                {"url", url.empty() ? "https://example.com/" + std::to_string(n) : url}};
}

Json fileWith(const Json& bookmarks, const Json& workflows = Json::array(), const Json& sessions = Json())
{
    return Json{{"library", {{"bookmarks", bookmarks}, {"workflows", workflows}}},
                {"sessions", sessions.is_null() ? Json::array({{{"id", "default"}, {"name", "Default"}}}) : sessions},
                {"revision", 4}};
}

class LibraryStoreTest : public ::testing::Test {
protected:
    fs::path file() const { return temp_ / "account/library.json"; }
    void put(const Json& value) { temp_.write("account/library.json", value.dump()); }
    void putText(const std::string& text) { temp_.write("account/library.json", text); }
    std::string contents() const {
        auto bytes = files::readBounded(file(), 1u << 22);
        return bytes ? *bytes : std::string();
    }
    DesktopBrowserLibraryStore store() const { return DesktopBrowserLibraryStore(file()); }
    mode_t modeOfFile() const { return testing::modeOf(file()); }
    static std::string codeOf(const BrowserResult<DesktopBrowserLibraryStore::Snapshot>& result) {
        return result ? std::string("ok") : result.error().domain;
    }

    TempDir temp_;
};

TEST(DesktopBrowserLibraryStoreRules, SafeURLTakesHttpAddressesWithAHostAndNothingHidden) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"https://example.com/path?q=1#top", true},
        {"HTTP://Example.com", true},
        {"http://127.0.0.1:8080/", true},
        {"http://[::1]/", true},
        {"https://user@example.com/", false},
        {"https://user:secret@example.com/", false},
        {"https://:secret@example.com/", false},
        {"https://exa mple.com/", false},
        {"https://example.com/\tx", false},
        {"https://example.com/\n", false},
        {" https://example.com/", false},
        {"https:///path", false},
        {"https:example.com", false},
        {"ftp://example.com/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://example.com/\xC2\xA0", false},  // no-break space
        {"https://example.com/\xE2\x80\x8B", false},  // zero-width space
        {"", false},
        {"https://example.com/" + std::string(8192 - 20, 'a'), true},
        {"https://example.com/" + std::string(8193 - 20, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const auto safe = DesktopBrowserLibraryStore::safeURL(c.text);
        EXPECT_EQ(safe.has_value(), c.accepted);
        if (safe) {
            EXPECT_EQ(*safe, c.text);  // returned as written, scheme case kept
        }
    }
    EXPECT_EQ(DesktopBrowserLibraryStore::safeURL(std::optional<std::string>()), std::nullopt);
}

TEST(DesktopBrowserLibraryStoreRules, SessionListsAreOneToEightUniqueNamedSessions) {
    auto session = [](const std::string& id, const std::string& name) { return Json{{"id", id}, {"name", name}}; };
    Json nine = Json::array();
    for (int i = 0; i < 9; ++i) nine.push_back(session(idOf(i), "S"));
    struct Case {
        const char* name;
        Json list;
        bool accepted;
    };
    const Case cases[] = {
        {"default", Json::array({session("default", "Default")}), true},
        {"upper and lower UUIDs", Json::array({session("default", "D"), session("6F9619FF-8B86-D011-B42D-00CF4FC964FF", "U"),
                                               session("6f9619ff-8b86-d011-b42d-00cf4fc964fe", "L")}),
         true},
        {"extra keys kept", Json::array({Json{{"id", "default"}, {"name", "D"}, {"color", "red"}}}), true},
        {"80 characters of 18 bytes", Json::array({session("default", repeat(kFamily, 80))}), true},
        {"81 characters", Json::array({session("default", repeat("a", 81))}), false},
        {"81 emoji characters", Json::array({session("default", repeat(kFamily, 81))}), false},
        {"empty name", Json::array({session("default", "")}), false},
        {"no name", Json::array({Json{{"id", "default"}}}), false},
        {"none", Json::array(), false},
        {"nine", nine, false},
        {"same id twice", Json::array({session(idOf(1), "A"), session(idOf(1), "B")}), false},
        {"Default is no id", Json::array({session("Default", "D")}), false},
        {"a number as name", Json::array({Json{{"id", "default"}, {"name", 5}}}), false},
        {"not a list", Json{{"id", "default"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = DesktopBrowserLibraryStore::validatedSessions(c.list);
        EXPECT_EQ(checked.ok(), c.accepted);
        if (!checked) {
            EXPECT_EQ(checked.error().domain, "browser_library_invalid");
        }
    }
}

TEST_F(LibraryStoreTest, ANewAccountReadsTheDefaultsAndWritesNothing) {
    auto snapshot = store().read();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->sessions, Json::array({Json{{"id", "default"}, {"name", "Default"}}}));
    EXPECT_EQ(snapshot->library, (Json{{"bookmarks", Json::array()}, {"workflows", Json::array()}}));
    EXPECT_EQ(snapshot->revision, 0);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LibraryStoreTest, FilesThatBreakARuleAreRefusedAndNeverRewritten) {
    Json twice = Json::array({bookmark(1), bookmark(1, "https://other.example/")});
    Json fiftyOne = Json::array();
    for (int i = 0; i < 51; ++i) fiftyOne.push_back(bookmark(i));
    auto withRevision = [](Json revision) {
        Json file = fileWith(Json::array());
        file["revision"] = std::move(revision);
        return file.dump();
    };
    struct Case {
        const char* name;
        std::string text;
        std::string code;
    };
    const Case cases[] = {
        {"revision true", withRevision(true), "browser_library_invalid"},
        {"revision 1.5", withRevision(1.5), "browser_library_invalid"},
        {"revision -1", withRevision(-1), "browser_library_invalid"},
        {"revision 2^53", withRevision(9007199254740992.0), "browser_library_invalid"},
        {"revision 1e300", withRevision(1e300), "browser_library_invalid"},
        {"revision as text", withRevision("3"), "browser_library_invalid"},
        {"revision null", withRevision(nullptr), "browser_library_invalid"},
        {"duplicate bookmark ids", fileWith(twice).dump(), "browser_library_invalid"},
        {"51 bookmarks", fileWith(fiftyOne).dump(), "browser_library_invalid"},
        {"a bookmark to ftp", fileWith(Json::array({bookmark(1, "ftp://example.com/")})).dump(),
         "browser_library_invalid"},
        {"a workflow without prompt", fileWith(Json::array(), Json::array({bookmark(2)})).dump(),
         "browser_library_invalid"},
        {"an empty item", fileWith(Json::array({Json::object()})).dump(), "browser_library_invalid"},
        {"a number in an item", fileWith(Json::array({Json{{"id", idOf(1)}, {"name", 5}}})).dump(),
         "browser_library_invalid"},
        {"no workflows", Json{{"library", {{"bookmarks", Json::array()}}}, {"sessions", Json::array({{{"id", "default"}, {"name", "D"}}})}}.dump(),
         "browser_library_invalid"},
        {"no sessions", Json{{"library", {{"bookmarks", Json::array()}, {"workflows", Json::array()}}}}.dump(),
         "browser_library_invalid"},
        {"top level array", "[]", "browser_library_invalid"},
        {"512000 bytes", std::string(512000, ' '), "browser_library_invalid"},
        {"not JSON", "{\"library\":", kSystemErrorDomain},
        {"invalid UTF-8", std::string("{\"a\":\"\xFF\"}"), kSystemErrorDomain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        putText(c.text);
        auto s = store();
        EXPECT_EQ(codeOf(s.read()), c.code);
        EXPECT_EQ(codeOf(s.mutate(Json{{"kind", "bookmarks"}, {"operation", "upsert"}, {"record", bookmark(9)}})),
                  c.code);
        EXPECT_EQ(codeOf(s.saveSessions(Json::array({{{"id", "default"}, {"name", "X"}}}))), c.code);
        EXPECT_EQ(contents(), c.text);
    }
}

// A file the system fails to read (too many open files, an I/O error...) is
// no damage: the read is tried again; a call whose tries all fail is refused,
// writes nothing, and the next call reads the file again. The leftovers of
// cut-off writes go when the store is made.
TEST_F(LibraryStoreTest, AFileThatCannotBeReadNowIsTriedAgainAndReadAtTheNextCall) {
    for (const testing::EveryCallReadCase& c : testing::everyCallReadCases()) {
        SCOPED_TRACE(c.label);
        const Json saved = fileWith(Json::array({bookmark(1, "https://" + uuid::make() + ".example/")}));
        put(saved);
        const testing::StoreLeftovers leftovers(file().parent_path(), "library.json");
        DesktopBrowserLibraryStore s(file(), nullptr, c.reads.options());
        leftovers.expectOnlyLeftoversRemoved();
        for (std::size_t call = 0; call < c.failingCalls; ++call) {
            EXPECT_EQ(codeOf(s.mutate(Json{{"kind", "bookmarks"}, {"operation", "upsert"}, {"record", bookmark(9)}})),
                      kSystemErrorDomain);
            EXPECT_EQ(contents(), saved.dump());
        }
        auto read = s.read();
        ASSERT_TRUE(read) << read.error().domain;
        EXPECT_EQ(read->library["bookmarks"], saved["library"]["bookmarks"]);
        EXPECT_EQ(read->revision, 4);
    }
}

// Another store's write of the file may be under way at any read: its
// temporary file stays until that write renames it.
TEST_F(LibraryStoreTest, AReadLeavesTheTemporaryFileOfAWriteUnderWay) {
    put(fileWith(Json::array({bookmark(1)})));
    DesktopBrowserLibraryStore s(file());
    const fs::path underWay = file().parent_path() / files::temporaryNameFor("library.json");
    std::ofstream(underWay) << "{\"half";
    ASSERT_TRUE(s.read());
    ASSERT_TRUE(s.mutate(Json{{"kind", "bookmarks"}, {"operation", "upsert"}, {"record", bookmark(9)}}));
    EXPECT_TRUE(fs::is_regular_file(underWay));
}

TEST_F(LibraryStoreTest, ReadingCleansItemsButKeepsTheFile) {
    Json item = bookmark(1);
    item["icon"] = "star";
    const Json workflow = Json{{"id", idOf(1)}, {"name", "Same id, other kind"}, {"url", "https://w.example/"},
                               {"prompt", "Summarise"}};
    Json value = fileWith(Json::array({item}), Json::array({workflow}));
    value["revision"] = 9007199254740991.0;
    value["extra"] = true;
    put(value);
    const std::string before = contents();
    auto snapshot = store().read();
    ASSERT_TRUE(snapshot) << snapshot.error().domain;
    EXPECT_EQ(snapshot->library["bookmarks"][0], bookmark(1));
    EXPECT_EQ(snapshot->library["workflows"][0], workflow);
    EXPECT_EQ(snapshot->revision, 9007199254740991);
    EXPECT_EQ(contents(), before);
    // At the largest revision no change can be stored.
    auto changed = store().mutate(Json{{"kind", "bookmarks"}, {"operation", "remove"}, {"id", idOf(1)}});
    EXPECT_EQ(codeOf(changed), "browser_library_invalid");
    EXPECT_EQ(contents(), before);
}

TEST_F(LibraryStoreTest, MutationsChangeOneRecordAndRaiseTheRevisionOnlyWhenSomethingChanged) {
    auto s = store();
    auto upsert = [&](const Json& record, const char* kind = "bookmarks") {
        return s.mutate(Json{{"kind", kind}, {"operation", "upsert"}, {"record", record}, {"contextToken", "x"}});
    };
    auto first = upsert(bookmark(1));
    ASSERT_TRUE(first) << first.error().domain;
    EXPECT_EQ(first->revision, 1);
    EXPECT_EQ(modeOfFile(), 0600u);
    EXPECT_EQ(testing::modeOf(file().parent_path()), 0700u);

    // The same record, the same address under another id, an unknown id to
    // remove: nothing is written.
    const std::string stored = contents();
    EXPECT_EQ(upsert(bookmark(1))->revision, 1);
    EXPECT_EQ(upsert(bookmark(2, "https://example.com/1"))->revision, 1);
    EXPECT_EQ(s.mutate(Json{{"kind", "bookmarks"}, {"operation", "remove"}, {"id", idOf(77)}})->revision, 1);
    EXPECT_EQ(contents(), stored);

    // A changed record replaces the old one in place; extra keys are dropped.
    Json renamed = bookmark(1);
    renamed["name"] = "Renamed";
    renamed["icon"] = "x";
    auto replaced = upsert(renamed);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->revision, 2);
    EXPECT_EQ(replaced->library["bookmarks"], Json::array({Json{{"id", idOf(1)}, {"name", "Renamed"}, {"url", "https://example.com/1"}}}));

    for (int i = 2; i <= 50; ++i) ASSERT_TRUE(upsert(bookmark(i)));
    EXPECT_EQ(codeOf(upsert(bookmark(51))), "browser_library_full");
    Json update = bookmark(50);
    update["name"] = "Updated";
    EXPECT_TRUE(upsert(update));
    // Workflows are a kind of their own.
    Json flow = bookmark(51);
    flow["prompt"] = "Do it";
    EXPECT_TRUE(upsert(flow, "workflows"));

    struct Bad {
        const char* name;
        Json request;
    };
    const Bad bad[] = {
        {"unknown kind", Json{{"kind", "tabs"}, {"operation", "upsert"}, {"record", bookmark(60)}}},
        {"unknown operation", Json{{"kind", "bookmarks"}, {"operation", "replace"}, {"record", bookmark(60)}}},
        {"remove without UUID", Json{{"kind", "bookmarks"}, {"operation", "remove"}, {"id", "abc"}}},
        {"record not strings", Json{{"kind", "bookmarks"}, {"operation", "upsert"}, {"record", {{"id", 1}}}}},
        {"record unsafe url", Json{{"kind", "bookmarks"}, {"operation", "upsert"}, {"record", bookmark(60, "https://a:b@c.d/")}}},
        {"name of 121", Json{{"kind", "bookmarks"}, {"operation", "upsert"},
                             {"record", {{"id", idOf(60)}, {"name", repeat("n", 121)}, {"url", "https://n.example/"}}}}},
    };
    const std::string before = contents();
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(codeOf(s.mutate(b.request)), "browser_library_invalid");
    }
    EXPECT_EQ(contents(), before);
}

TEST_F(LibraryStoreTest, AFileThatWouldReachTheLimitIsNotWritten) {
    auto s = store();
    std::string prompt = repeat("p", 12000);
    int stored = 0;
    BrowserResult<DesktopBrowserLibraryStore::Snapshot> last = s.read();
    for (int i = 0; i < 50 && last; ++i) {
        Json flow = bookmark(i);
        flow["prompt"] = prompt;
        // Each workflow adds about 12 kB; the 43rd no longer fits.
        last = s.mutate(Json{{"kind", "workflows"}, {"operation", "upsert"}, {"record", flow}});
        if (last) ++stored;
    }
    EXPECT_EQ(codeOf(last), "browser_library_full");
    EXPECT_GT(stored, 30);
    EXPECT_LT(contents().size(), DesktopBrowserLibraryStore::kMaxFileBytes);
    EXPECT_EQ(s.read()->revision, stored);
}

TEST_F(LibraryStoreTest, SessionsAreStoredWithTheLibraryAndWriterFailuresLeaveTheFile) {
    auto s = store();
    ASSERT_TRUE(s.mutate(Json{{"kind", "bookmarks"}, {"operation", "upsert"}, {"record", bookmark(1)}}));
    const Json two = Json::array({{{"id", "default"}, {"name", "Default"}}, {{"id", idOf(5)}, {"name", "Work"}}});
    auto saved = s.saveSessions(two);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->revision, 2);
    EXPECT_EQ(saved->library["bookmarks"].size(), 1u);
    // The same list, members in another order, changes nothing.
    const Json reordered = Json::array({{{"name", "Default"}, {"id", "default"}}, {{"name", "Work"}, {"id", idOf(5)}}});
    EXPECT_EQ(s.saveSessions(reordered)->revision, 2);
    EXPECT_EQ(codeOf(s.saveSessions(Json::array())), "browser_library_invalid");

    const std::string before = contents();
    DesktopBrowserLibraryStore failing(file(), [](const std::string&, const fs::path&) -> BrowserResult<void> {
        return systemFailure(kFileWriteFailed);
    });
    EXPECT_EQ(codeOf(failing.saveSessions(Json::array({{{"id", "default"}, {"name", "Only"}}}))), kSystemErrorDomain);
    EXPECT_EQ(contents(), before);
    // Another store of the same file sees what this one wrote: nothing is cached.
    EXPECT_EQ(store().read()->sessions, two);
}

}  // namespace
}  // namespace velmora::browser
