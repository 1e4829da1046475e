// The MCP connection store on real temporary folders: the entry rules, the
// file states it refuses, the Quelt entry, limits and a writer in another
// process.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Uuid.h"
#include "skills/DesktopMCPConfigurationStore.h"
#include "skills/SkillTestSupport.h"
#include "support/DescriptorLimit.h"
#include "support/StoreFileFaults.h"

namespace velmora::testing {
namespace {

using Store = DesktopMCPConfigurationStore;
using Error = DesktopMCPConfigurationError;

const Error kInvalid{std::string(Store::kInvalidCode), std::string(Store::kInvalidMessage)};
const Error kUnavailable{std::string(Store::kUnavailableCode), std::string(Store::kUnavailableMessage)};

std::string upperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class McpStoreTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(support()); }

    fs::path support() const { return root_.path() / "Support"; }
    fs::path folder() const { return support() / "desktop-agent"; }
    fs::path file() const { return folder() / "mcp-connections.json"; }

    // The folder as the store keeps it, with `bytes` as the file.
    void writeStoreFile(const std::string& bytes, mode_t mode = 0600) {
        fs::create_directories(folder());
        ::chmod(folder().c_str(), 0700);
        writeSkillFile(file(), bytes, mode);
    }
    static std::string fileOf(const std::vector<std::pair<std::string, std::string>>& entries) {
        Json servers = Json::array();
        for (const auto& [name, url] : entries) servers.push_back(Json{{"id", uuid::make()}, {"name", name}, {"url", url}});
        return json::write(Json{{"schemaVersion", 1}, {"servers", servers}}).value();
    }
    Json saved(const Json& input) {
        auto result = store.saveMcpConfiguration(input);
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message) << " " << input.dump();
        return result.ok() ? *result : Json();
    }
    static Json lastServer(const Json& catalog) { return catalog["servers"].back(); }
    std::set<std::string> folderContents() const { return folderNames(folder()); }

    TempDir root_;
    Store store{support()};
};

TEST_F(McpStoreTest, AddressesAndNamesFollowTheEntryRules) {
    struct Case {
        std::string name;
        std::string url;
        bool accepted;
    };
    const std::string emoji = "\U0001F600";  // four UTF-8 bytes, one character
    const Case cases[] = {
        {"Docs", "https://mcp.example.com/mcp", true},
        {"Docs", "HTTPS://MCP.EXAMPLE.COM:8443/Path", true},
        {"Docs", "https://xn--fsqu00a.xn--55qx5d/mcp", true},
        {"Docs", "https://a-b.example.co.uk", true},
        {"Docs", "https://example.com:65535/", true},
        {"Docs", "https://example.com/" + std::string(2048 - 20, 'a'), true},
        {"Docs", "http://mcp.example.com/", false},
        {"Docs", "https://localhost/mcp", false},
        {"Docs", "https://mcp.local/", false},
        {"Docs", "https://svc.internal/", false},
        {"Docs", "https://api.test/", false},
        {"Docs", "https://relay.onion/", false},
        {"Docs", "https://1.2.3.4/", false},
        {"Docs", "https://example.123/", false},
        {"Docs", "https://[::1]/mcp", false},
        {"Docs", "https://example.com./", false},
        {"Docs", "https://user@example.com/", false},
        {"Docs", "https://user:secret@example.com/", false},
        {"Docs", "https://@example.com/", false},
        {"Docs", "https://example.com/?", false},
        {"Docs", "https://example.com/#", false},
        {"Docs", "https://example.com/?token=1", false},
        {"Docs", "https://example.com:0/", false},
        {"Docs", "https://example.com:65536/", false},
        {"Docs", "https://example.com:+1/", false},
        {"Docs", "https://ex_ample.com/", false},
        {"Docs", "https://example..com/", false},
        {"Docs", "https://-example.com/", false},
        {"Docs", "https://" + std::string(64, 'a') + ".com/", false},
        {"Docs", "https://exa mple.com/", false},
        {"Docs", "https://example.com/a b", false},
        {"Docs", "https://example.com/\u200B", false},
        {"Docs", "https://\u4F8B\u5B50.com/", false},
        {"Docs", "https:example.com", false},
        {"Docs", "https://example.com/" + std::string(2048 - 19, 'a'), false},
        {"Docs", "", false},
        {"Docs", "QUELT://local", false},
        {"Docs", "quelt://local/", false},
        {"  Docs \u3000", "https://mcp.example.com/", true},
        {repeated(emoji, 80), "https://mcp.example.com/", true},
        {repeated(emoji, 81), "https://mcp.example.com/", false},
        {repeated(emoji, 79) + "e\u0301\u0301", "https://mcp.example.com/", false},  // 80 characters, 321 bytes
        {"   ", "https://mcp.example.com/", false},
        {"", "https://mcp.example.com/", false},
        {"a\u200Bb", "https://mcp.example.com/", false},
        {"\tDocs", "https://mcp.example.com/", false},
    };
    for (const Case& c : cases) {
        TempDir scratch;
        fs::create_directory(scratch.path() / "Support");
        Store fresh(scratch.path() / "Support");
        auto result = fresh.saveMcpConfiguration(Json{{"name", c.name}, {"url", c.url}});
        EXPECT_EQ(result.ok(), c.accepted) << c.name << " " << c.url;
        if (!result.ok()) {
            EXPECT_EQ(result.error(), kInvalid) << c.url;
            EXPECT_FALSE(fs::exists(scratch.path() / "Support" / "desktop-agent")) << c.url;
            continue;
        }
        const Json entry = lastServer(*result);
        EXPECT_EQ(entry["url"], c.url) << "stored exactly as given";
        EXPECT_EQ(entry["status"], "configured");
    }
}

TEST_F(McpStoreTest, TheFirstSaveMakesThePrivateFolderAndWritesTheCanonicalFile) {
    EXPECT_EQ(*store.listMcpConfigurations(), (Json{{"servers", Json::array()}}));
    EXPECT_FALSE(fs::exists(folder())) << "listing touches nothing";

    const Json catalog = saved(Json{{"url", "HTTPS://Docs.Example.com:8443/a/b"}, {"name", " \u6587\u6863 "}});
    const Json entry = lastServer(catalog);
    const std::string id = entry["id"];
    EXPECT_EQ(uuid::parse(id), id) << "a lower-case UUID";
    EXPECT_EQ(entry, (Json{{"id", id}, {"name", "\u6587\u6863"}, {"url", "HTTPS://Docs.Example.com:8443/a/b"},
                           {"status", "configured"}}));
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(readWholeFile(file()), R"({"schemaVersion":1,"servers":[{"id":")" + id +
                                         "\",\"name\":\"\u6587\u6863\",\"url\":\"HTTPS:\\/\\/Docs.Example.com:8443\\/a\\/b\"}]}");
    EXPECT_EQ(folderContents(), (std::set<std::string>{"mcp-connections.json"}));
    EXPECT_EQ(*store.listMcpConfigurations(), catalog);
}

TEST_F(McpStoreTest, AnUnusualUmaskStillLeavesAFileTheNextOperationAccepts) {
    const mode_t previous = ::umask(0277);
    const bool first = store.saveMcpConfiguration(Json{{"url", "https://a.example/mcp"}, {"name", "A"}}).ok();
    const mode_t written = modeOf(file());
    const bool second = store.saveMcpConfiguration(Json{{"url", "https://b.example/mcp"}, {"name", "B"}}).ok();
    ::umask(previous);
    EXPECT_TRUE(first);
    EXPECT_EQ(written, 0600u);
    EXPECT_TRUE(second);
    auto listed = store.listMcpConfigurations();
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ((*listed)["servers"].size(), 2u);
}

TEST_F(McpStoreTest, AReaderTakesAnySpacingOrderAndEscapingOfTheRightShape) {
    const std::string id = uuid::make();
    writeStoreFile("{ \"servers\" : [ {\"url\":\"https:\\/\\/m.example.com\\/x\", \"name\":\" \\u0041 \", \"id\":\"" + id +
                   "\"} ],\n \"schemaVersion\" : 1.0 }");
    auto listed = store.listMcpConfigurations();
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_EQ(*listed, (Json{{"servers", Json::array({Json{{"id", id}, {"name", "A"}, {"url", "https://m.example.com/x"},
                                                           {"status", "configured"}}})}}));
}

TEST_F(McpStoreTest, AnotherProgramsEditInPlaceIsSeenByTheNextOperation) {
    const std::string id = lastServer(saved(Json{{"name", "Docs"}, {"url", "https://mcp.example.com/"}}))["id"];
    std::string bytes = readWholeFile(file());
    // Same size, same file, rewritten where it stands.
    bytes.replace(bytes.find("Docs"), 4, "Dogs");
    {
        std::ofstream out(file(), std::ios::binary | std::ios::in | std::ios::out);
        out << bytes;
    }
    auto listed = store.listMcpConfigurations();
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_EQ(lastServer(*listed)["name"], "Dogs");
    EXPECT_EQ(lastServer(*listed)["id"], id);
}

TEST_F(McpStoreTest, ABrokenFileMakesEveryOperationUnavailableAndStaysAsItWas) {
    const std::string good = fileOf({{"Docs", "https://mcp.example.com/"}});
    const std::string id = json::parse(good).value()["servers"][0]["id"];
    std::string thirtyThree;
    {
        std::vector<std::pair<std::string, std::string>> many(33, {"n", "https://mcp.example.com/"});
        thirtyThree = fileOf(many);
    }
    std::string deep = repeated("[", 200) + repeated("]", 200);
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    const std::string entry = "{\"id\":\"" + id + "\",\"name\":\"n\",\"url\":\"https://m.example.com/\"";
    auto plain = [&](std::string bytes, mode_t mode = 0600) { return [this, bytes, mode] { writeStoreFile(bytes, mode); }; };
    const Case cases[] = {
        {"empty", plain("")},
        {"mode 0644", plain(good, 0644)},
        {"mode 0400", plain(good, 0400)},
        {"98,305 bytes", plain(good + std::string(Store::maxFileBytes + 1 - good.size(), ' '))},
        {"not JSON", plain("{\"schemaVersion\":1,\"servers\":[")},
        {"deeply nested", plain(deep)},
        {"a lone surrogate", plain("{\"schemaVersion\":1,\"servers\":[],\"x\":\"\\ud800\"}")},
        {"schemaVersion true", plain("{\"schemaVersion\":true,\"servers\":[]}")},
        {"schemaVersion 2", plain("{\"schemaVersion\":2,\"servers\":[]}")},
        {"schemaVersion \"1\"", plain("{\"schemaVersion\":\"1\",\"servers\":[]}")},
        {"a third member", plain("{\"schemaVersion\":1,\"servers\":[],\"extra\":0}")},
        {"a repeated member", plain("{\"schemaVersion\":1,\"servers\":[],\"servers\":[]}")},
        {"a repeated entry member", plain("{\"schemaVersion\":1,\"servers\":[" + entry + ",\"name\":\"m\"}]}")},
        {"33 entries", plain(thirtyThree)},
        {"a fourth entry member", plain("{\"schemaVersion\":1,\"servers\":[" + entry + ",\"command\":\"sh\"}]}")},
        {"a repeated id", plain("{\"schemaVersion\":1,\"servers\":[" + entry + "}," + entry + "}]}")},
        {"an http entry", plain(fileOf({{"n", "http://mcp.example.com/"}}))},
        {"an upper-case id", plain("{\"schemaVersion\":1,\"servers\":[{\"id\":\"" + upperCase(id) +
                                   "\",\"name\":\"n\",\"url\":\"https://m.example.com/\"}]}")},
        {"a second hard link", [&] {
             writeStoreFile(good);
             fs::create_hard_link(file(), support() / "elsewhere.json");
         }},
        {"a symbolic link", [&] {
             writeSkillFile(support() / "real.json", good);
             fs::create_directories(folder());
             ::chmod(folder().c_str(), 0700);
             fs::create_symlink(support() / "real.json", file());
         }},
        {"a FIFO", [&] {
             fs::create_directories(folder());
             ::chmod(folder().c_str(), 0700);
             ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
         }},
        {"a folder", [&] {
             fs::create_directories(file());
             ::chmod(folder().c_str(), 0700);
         }},
        {"desktop-agent 0755", [&] {
             writeStoreFile(good);
             ::chmod(folder().c_str(), 0755);
         }},
        {"desktop-agent a link", [&] {
             fs::create_directories(support() / "real-folder");
             ::chmod((support() / "real-folder").c_str(), 0700);
             writeSkillFile(support() / "real-folder" / "mcp-connections.json", good);
             fs::create_directory_symlink(support() / "real-folder", folder());
         }},
    };
    for (const Case& c : cases) {
        // A good file first: what the store keeps of an earlier load must not
        // hide what changed since.
        fs::remove_all(support());
        fs::create_directory(support());
        writeStoreFile(good);
        ASSERT_TRUE(store.listMcpConfigurations().ok()) << c.what;
        fs::remove_all(support());
        fs::create_directory(support());
        c.prepare();
        const auto before = fs::is_regular_file(fs::symlink_status(file())) ? readWholeFile(file()) : std::string();
        const auto contents = folderNames(folder());
        const Json save = Json{{"name", "Other"}, {"url", "https://other.example.com/"}};
        for (const auto& result : {store.listMcpConfigurations(), store.saveMcpConfiguration(save),
                                   store.saveMcpConfiguration(Json{{"id", id}, {"name", "x"}, {"url", "https://x.example.com/"}}),
                                   store.removeMcpConfiguration(Json{{"id", id}})}) {
            ASSERT_FALSE(result.ok()) << c.what;
            EXPECT_EQ(result.error(), kUnavailable) << c.what;
        }
        if (fs::is_regular_file(fs::symlink_status(file()))) {
            EXPECT_EQ(readWholeFile(file()), before) << c.what;
        }
        EXPECT_EQ(folderNames(folder()), contents) << c.what << ": nothing added or removed";
    }
}

// Folders and a file that are what they must be but cannot be opened now
// (no descriptor to give) are not called broken: every operation says they
// could not be read now, nothing changes, and the next call reads them.
TEST_F(McpStoreTest, AFileThatCannotBeReadNowIsSaidSoAndReadAgainAtTheNextCall) {
    const std::string name = "Docs " + uuid::make().substr(0, 8);
    const Json added = saved({{"name", name}, {"url", "https://mcp.example.com/"}});
    const std::string id = lastServer(added)["id"];
    const std::string before = readWholeFile(file());
    std::vector<Store::Outcome<Json>> outcomes;
    {
        DescriptorLimit none(0);
        outcomes.push_back(store.listMcpConfigurations());
        outcomes.push_back(store.saveMcpConfiguration({{"name", "Other"}, {"url", "https://other.example.com/"}}));
        outcomes.push_back(store.removeMcpConfiguration({{"id", id}}));
    }
    const Error notReadNow{std::string(Store::kUnavailableCode), std::string(Store::kNotReadNowMessage)};
    for (const auto& outcome : outcomes) {
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), notReadNow);
    }
    EXPECT_EQ(readWholeFile(file()), before);
    auto listed = store.listMcpConfigurations();
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, added);
}

// A failure of the system that passes (no descriptor to give at the first
// try) is tried again within the call, after the pauses every store's read
// takes: each operation answers with the data.
TEST_F(McpStoreTest, AFailedOpenThatPassesIsTriedAgainWithinTheCall) {
    const Json added = saved({{"name", "Docs"}, {"url", "https://mcp.example.com/"}});
    const std::string id = lastServer(added)["id"];
    struct Case {
        const char* what;
        std::function<Store::Outcome<Json>()> run;
    };
    const Case cases[] = {
        {"list", [&] { return store.listMcpConfigurations(); }},
        {"save", [&] { return store.saveMcpConfiguration({{"id", id}, {"name", "Docs"}, {"url", "https://mcp.example.com/"}}); }},
        {"remove", [&] { return store.removeMcpConfiguration({{"id", id}}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<DescriptorLimit> none;
        std::vector<std::chrono::milliseconds> pauses;
        files::StoreReadOptions reading;
        reading.pause = [&](std::chrono::milliseconds pause) {
            pauses.push_back(pause);
            none.reset();
        };
        store.setReadingForTesting(reading);
        none.emplace(0);
        auto outcome = c.run();
        none.reset();
        ASSERT_TRUE(outcome.ok()) << outcome.error().message;
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(10)});
    }
}

// The leftovers of writes cut off before their rename go when the store is
// made: under the name every store's write gives them, and under the name
// this store gave them before.
TEST_F(McpStoreTest, LeftoversOfCutOffWritesGoWhenTheStoreIsMade) {
    saved({{"name", "Docs"}, {"url", "https://mcp.example.com/"}});
    const std::string before = readWholeFile(file());
    const StoreLeftovers leftovers(folder(), std::string(Store::kFileName),
                                   [](const std::string&, const std::string& lower) {
                                       return std::string(Store::kFormerTempPrefix) + lower;
                                   });
    Store next(support());
    leftovers.expectOnlyLeftoversRemoved();
    EXPECT_EQ(readWholeFile(file()), before);
    EXPECT_TRUE(next.listMcpConfigurations().ok());
}

TEST_F(McpStoreTest, FilesAndFoldersOfAnotherUserAreRefused) {
    writeStoreFile(fileOf({{"Docs", "https://mcp.example.com/"}}));
    if (::chown(file().c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "cannot give a file to another user here (not root): the owner rows are not run";
    }
    EXPECT_EQ(store.listMcpConfigurations().error(), kUnavailable);
    ASSERT_EQ(::chown(file().c_str(), ::getuid(), ::getgid()), 0);
    ASSERT_TRUE(store.listMcpConfigurations().ok());

    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    EXPECT_EQ(store.listMcpConfigurations().error(), kUnavailable);
    ASSERT_EQ(::chown(folder().c_str(), ::getuid(), ::getgid()), 0);

    ASSERT_EQ(::chown(support().c_str(), 65534, 65534), 0);
    EXPECT_EQ(store.listMcpConfigurations().error(), kUnavailable);
    ASSERT_EQ(::chown(support().c_str(), ::getuid(), ::getgid()), 0);
    EXPECT_TRUE(store.listMcpConfigurations().ok());
}

// Runs `body` on a thread of its own on which openat2 fails as it does on
// kernels, or in sandboxes, that do not have it.
void withoutOpenat2(const std::function<void()>& body) {
    std::thread([&] {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program {
            static_cast<unsigned short>(std::size(filter)), filter
        };
        // Both apply to this thread alone.
        ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
        struct open_how how {};
        how.flags = O_RDONLY | O_CLOEXEC;
        errno = 0;
        ASSERT_EQ(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how), -1);
        ASSERT_EQ(errno, ENOSYS);
        body();
    }).join();
}

TEST_F(McpStoreTest, TheSupportFolderIsNeverMadeNorReachedThroughALink) {
    fs::create_directory_symlink(support(), root_.path() / "Linked");
    fs::create_directory(root_.path() / "Parent");
    fs::create_directory_symlink(root_.path() / "Parent", root_.path() / "LinkedParent");
    const auto check = [&] {
        const auto servers = [&] {
            auto listed = store.listMcpConfigurations();
            return listed.ok() ? listed->at("servers").size() : std::size_t{999};
        };
        Store missing(root_.path() / "Gone");
        auto listed = missing.listMcpConfigurations();
        ASSERT_TRUE(listed.ok());
        EXPECT_EQ(*listed, (Json{{"servers", Json::array()}}));
        EXPECT_EQ(missing.saveMcpConfiguration(Json{{"name", "a"}, {"url", "https://a.example.com/"}}).error(),
                  kUnavailable);
        EXPECT_EQ(missing.removeMcpConfiguration(Json{{"id", uuid::make()}}).error(), kInvalid);
        EXPECT_FALSE(fs::exists(root_.path() / "Gone"));

        // A link on the way to the folder, also above a missing one, and dot
        // segments that only name it.
        Store linked(root_.path() / "Linked");
        EXPECT_EQ(linked.listMcpConfigurations().error(), kUnavailable);
        EXPECT_EQ(linked.saveMcpConfiguration(Json{{"name", "a"}, {"url", "https://a.example.com/"}}).error(),
                  kUnavailable);
        Store missingBelowLink(root_.path() / "LinkedParent" / "Gone");
        EXPECT_EQ(missingBelowLink.listMcpConfigurations().error(), kUnavailable);
        const std::size_t before = servers();
        Store dotted(root_.path() / "Other" / ".." / "Support" / ".");
        EXPECT_TRUE(dotted.saveMcpConfiguration(Json{{"name", "a"}, {"url", "https://a.example.com/"}}).ok());
        EXPECT_EQ(servers(), before + 1);
    };
    check();
    withoutOpenat2(check);
}

TEST_F(McpStoreTest, EditsKeepTheirPlaceAndNameOnlySavedEntries) {
    const std::string first = lastServer(saved(Json{{"name", "One"}, {"url", "https://one.example.com/"}}))["id"];
    const std::string second = lastServer(saved(Json{{"name", "Two"}, {"url", "https://two.example.com/"}}))["id"];
    const Json edited = saved(Json{{"id", first}, {"name", "Uno"}, {"url", "https://uno.example.com/"}});
    EXPECT_EQ(edited["servers"][0], (Json{{"id", first}, {"name", "Uno"}, {"url", "https://uno.example.com/"},
                                          {"status", "configured"}}));
    EXPECT_EQ(edited["servers"][1]["id"], second);

    const std::string before = readWholeFile(file());
    const Json refused[] = {
        Json{{"id", uuid::make()}, {"name", "X"}, {"url", "https://x.example.com/"}},
        Json{{"id", upperCase(first)}, {"name", "X"}, {"url", "https://x.example.com/"}},
        Json{{"id", "{" + first + "}"}, {"name", "X"}, {"url", "https://x.example.com/"}},
        Json{{"id", 7}, {"name", "X"}, {"url", "https://x.example.com/"}},
        Json{{"id", nullptr}, {"name", "X"}, {"url", "https://x.example.com/"}},
        Json{{"name", "X"}, {"url", "https://x.example.com/"}, {"headers", Json::object()}},
        Json{{"name", "X"}, {"url", "https://x.example.com/"}, {"command", "npx server"}},
        Json{{"name", 1}, {"url", "https://x.example.com/"}},
        Json{{"url", "https://x.example.com/"}},
        Json::object(),
        Json::array(),
    };
    for (const Json& input : refused) EXPECT_EQ(store.saveMcpConfiguration(input).error(), kInvalid) << input.dump();
    for (const Json& input : {Json{{"id", first}, {"extra", 1}}, Json{{"id", upperCase(first)}}, Json::object(),
                              Json{{"id", uuid::make()}}, Json{{"id", 1}}}) {
        EXPECT_EQ(store.removeMcpConfiguration(input).error(), kInvalid) << input.dump();
    }
    EXPECT_EQ(readWholeFile(file()), before);
}

TEST_F(McpStoreTest, ThirtyTwoEntriesAtMostAndTheLastRemovalLeavesAnEmptyList) {
    std::vector<std::string> ids;
    for (int i = 0; i < 32; ++i) {
        ids.push_back(lastServer(saved(Json{{"name", "S" + std::to_string(i)}, {"url", "https://s.example.com/"}}))["id"]);
    }
    auto refused = store.saveMcpConfiguration(Json{{"name", "S32"}, {"url", "https://s.example.com/"}});
    EXPECT_EQ(refused.error(), (Error{std::string(Store::kInvalidCode), std::string(Store::kTooManyMessage)}));
    EXPECT_TRUE(store.saveMcpConfiguration(Json{{"id", ids[5]}, {"name", "Five"}, {"url", "https://5.example.com/"}}).ok());

    for (const std::string& id : ids) ASSERT_TRUE(store.removeMcpConfiguration(Json{{"id", id}}).ok());
    EXPECT_EQ(readWholeFile(file()), R"({"schemaVersion":1,"servers":[]})");
    EXPECT_EQ(*store.listMcpConfigurations(), (Json{{"servers", Json::array()}}));
    EXPECT_EQ(store.removeMcpConfiguration(Json{{"id", ids[0]}}).error(), kInvalid);
}

TEST_F(McpStoreTest, AnEncodingOverTheFileLimitIsRefusedAndNothingChanges) {
    // Each "/" is written as "\/": these addresses take about 4 KB each.
    const std::string longUrl = "https://s.example.com" + std::string(2000, '/');
    bool refused = false;
    for (int i = 0; i < 32 && !refused; ++i) {
        const std::string before = fs::exists(file()) ? readWholeFile(file()) : "";
        auto result = store.saveMcpConfiguration(Json{{"name", "n"}, {"url", longUrl}});
        if (result.ok()) continue;
        refused = true;
        EXPECT_EQ(result.error(), kInvalid);
        EXPECT_EQ(readWholeFile(file()), before);
        EXPECT_LE(before.size(), Store::maxFileBytes);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(store.listMcpConfigurations().ok()) << "what was saved still loads";
}

TEST_F(McpStoreTest, OneQueltEntryWhichMayBeSavedAgainUnderItsOwnId) {
    const Json quelt{{"name", "Quelt"}, {"url", "quelt://local"}};
    const std::string queltId = lastServer(saved(quelt))["id"];
    saved(Json{{"name", "Docs"}, {"url", "https://docs.example.com/"}});
    const Error exists{std::string(Store::kInvalidCode), std::string(Store::kQueltExistsMessage)};
    EXPECT_EQ(store.saveMcpConfiguration(quelt).error(), exists);
    const std::string docsId = store.listMcpConfigurations()->at("servers")[1]["id"];
    EXPECT_EQ(store.saveMcpConfiguration(Json{{"id", docsId}, {"name", "Q"}, {"url", "quelt://local"}}).error(), exists);
    EXPECT_TRUE(store.saveMcpConfiguration(Json{{"id", queltId}, {"name", "Quelt 2"}, {"url", "quelt://local"}}).ok());
    // Its name still follows the rules.
    EXPECT_EQ(store.saveMcpConfiguration(Json{{"id", queltId}, {"name", " "}, {"url", "quelt://local"}}).error(), kInvalid);

    ASSERT_TRUE(store.removeMcpConfiguration(Json{{"id", queltId}}).ok());
    EXPECT_TRUE(store.saveMcpConfiguration(quelt).ok());

    // Two Quelt entries written by someone else still load: the rule binds
    // saving only.
    writeStoreFile(fileOf({{"A", "quelt://local"}, {"B", "quelt://local"}}));
    EXPECT_EQ(store.listMcpConfigurations()->at("servers").size(), 2u);
}

TEST_F(McpStoreTest, AWriterInAnotherProcessWinsOverAConcurrentSave) {
    saved(Json{{"name", "Mine"}, {"url", "https://mine.example.com/"}});
    const std::string theirs = fileOf({{"Theirs", "https://theirs.example.com/"}});
    store.setBeforeCompareForTesting([&] {
        // Another process replaces the file, as a store writes it.
        const pid_t child = ::fork();
        if (child == 0) {
            const std::string temp = (folder() / "their-temp").string();
            const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            const bool ok = fd >= 0 && ::write(fd, theirs.data(), theirs.size()) == static_cast<ssize_t>(theirs.size()) &&
                            ::close(fd) == 0 && ::rename(temp.c_str(), file().c_str()) == 0;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(status, 0);
    });
    EXPECT_EQ(store.saveMcpConfiguration(Json{{"name", "Second"}, {"url", "https://second.example.com/"}}).error(),
              kUnavailable);
    store.setBeforeCompareForTesting(nullptr);
    EXPECT_EQ(readWholeFile(file()), theirs);
    EXPECT_EQ(folderContents(), (std::set<std::string>{"mcp-connections.json"})) << "no temporary file is left";
}

TEST_F(McpStoreTest, SavesFromManyThreadsAreSerialised) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < 3; ++j) {
                auto result = store.saveMcpConfiguration(
                    Json{{"name", "T" + std::to_string(i) + "-" + std::to_string(j)}, {"url", "https://t.example.com/"}});
                if (!result.ok()) ++failures;
                (void)store.listMcpConfigurations();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(store.listMcpConfigurations()->at("servers").size(), 24u);
    EXPECT_EQ(folderContents(), (std::set<std::string>{"mcp-connections.json"}));
}

}  // namespace
}  // namespace velmora::testing
