// The browser follows the signed-in account: its folder, settings, library
// and views; and the bridge's static rules.
#include "BrowserBridgeFixture.h"

#include <fstream>
#include <tuple>

#include "base/PrivateFiles.h"
#include "base/StoreFile.h"

namespace velmora::testing {
namespace {

using AccountTest = BrowserBridgeTest;
using Bridge = browser::DesktopBrowserBridge;

// The tests drive one bridge through its commands and a clock moved by hand, then compare what it
// published (`lastState`), what it answers and what it left in the account's folder. Changing
// `signedIn` is not enough by itself: the bridge takes up the new account at a later tick, so a
// test changes `signedIn` first and then advances the clock or calls `bind()`. Settings and
// library files are read when an account is bound, which is why tests write them before signing
// in. Commands depend on that binding as well: without an account they are refused with codes of
// their own.
TEST_F(AccountTest, TheFirstTickAfterAttachingLoadsTheAccount) {
    EXPECT_EQ(bridge->owner(), std::nullopt);
    // The tick falls at 0.25 s: 0.24 still leaves no owner, and the further 0.01 reaches it.
    advanceAndDrain(0.24);
    EXPECT_EQ(bridge->owner(), std::nullopt);
    advanceAndDrain(0.01);
    EXPECT_EQ(bridge->owner(), "user-1");
    const auto state = lastState();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["accountId"], "user-1");
    EXPECT_EQ((*state)["contextToken"], bridge->contextToken());
    EXPECT_EQ((*state)["backend"], "cef");
    EXPECT_EQ((*state)["home"], Bridge::kDefaultHome);
    EXPECT_EQ((*state)["sessions"], Json::array({Json{{"id", "default"}, {"name", "Default"}}}));
    // Nothing was written for a new account but the lock of its tab
    // recovery file (held while the account is bound).
    EXPECT_EQ(std::vector<std::string>{"tabs-recovery.json.lock"}, [&] {
        // Directory order is unspecified, which does not matter while one name is expected; a
        // second expected name would need a sort here.
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(accountFolder("user-1"))) {
            names.push_back(item.path().filename().string());
        }
        return names;
    }());
}

// Home, confirmation and session list are all moved away from their defaults first, so the
// defaults after signing out and the values after signing in again cannot be mistaken for each
// other.
TEST_F(AccountTest, SigningOutClosesEverythingAndSigningInAgainLoadsTheAccountsFiles) {
    bind();
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "ok");
    ASSERT_EQ(outcome(command("createTab")), "ok");
    ASSERT_EQ(outcome(command("setHome", Json{{"url", "https://home.example/"}})), "ok");
    ASSERT_EQ(outcome(command("setAgentConfirm", Json{{"confirm", true}})), "ok");
    ASSERT_EQ(outcome(command("createSession", Json{{"name", "Work"}})), "ok");
    const std::string tab = bridge->tabs().list("default")[0].id;
    // The pointer is used again after the bridge has let go of its views, so the fixture's view
    // has to outlive the bridge's use of it.
    auto* view = viewOf(tab);
    ASSERT_TRUE(view);
    const std::string token = bridge->contextToken();

    // The account goes away here, but the bridge learns of it at the tick that the next line
    // reaches.
    signedIn.reset();
    advanceAndDrain(0.25);
    EXPECT_TRUE(view->isClosed());
    EXPECT_TRUE(bridge->views().empty());
    // The state shows one fresh tab of the default session, nothing of before.
    EXPECT_LE(bridge->tabs().count(), 1u);
    EXPECT_FALSE(bridge->tabs().contains(tab, "default"));
    EXPECT_NE(bridge->contextToken(), token);
    auto state = lastState();
    EXPECT_EQ((*state)["accountId"], "");
    EXPECT_EQ((*state)["home"], Bridge::kDefaultHome);
    EXPECT_EQ((*state)["sessions"].size(), 1u);
    // The state still shows a session and a home, yet with no account bound a tab cannot be made.
    EXPECT_EQ(outcome(command("createTab")), "browser_session_unavailable");

    signedIn = "user-1";
    advanceAndDrain(0.25);
    // `state` holds an earlier published state and does not follow the bridge, so it is read again
    // after the tick.
    state = lastState();
    EXPECT_EQ((*state)["home"], "https://home.example/");
    EXPECT_EQ((*state)["agentConfirm"], true);
    ASSERT_EQ((*state)["sessions"].size(), 2u);
    EXPECT_EQ((*state)["sessions"][1]["name"], "Work");
    EXPECT_EQ((*state)["selectedSession"], "default");  // the first session, not the one selected before

    // The files: one folder per account, named by the id's digest, private.
    const auto folder = accountFolder("user-1");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    EXPECT_EQ(modeOf(folder / "home.json"), 0600u);
    // The text is compared byte for byte: compact JSON with one member and no line break at the
    // end.
    EXPECT_EQ(*files::readBounded(folder / "home.json", 1000), R"({"url":"https://home.example/"})");
    EXPECT_EQ(*files::readBounded(folder / "agent.json", 1000), R"({"confirm":true})");
    EXPECT_NE(accountFolder("user-1"), accountFolder("user-2"));
}

// A write of a setting cut off by a killed process leaves its temporary file
// in the account's folder; the next write of that setting removes it, and
// nothing of another name.
TEST_F(AccountTest, WritingASettingRemovesItsCutOffWrites) {
    bind();
    const auto folder = accountFolder("user-1");
    std::filesystem::create_directories(folder);
    // Planted before the loop, so both settings' writes get the chance to remove it; cleaning up
    // by folder instead of by name would fail the last check.
    const auto other = folder / files::temporaryNameFor("library.json");
    std::ofstream(other) << "{";
    for (const auto& [name, command_, payload] :
         {std::tuple{"home.json", "setHome", Json{{"url", "https://home.example/"}}},
          std::tuple{"agent.json", "setAgentConfirm", Json{{"confirm", true}}}}) {
        SCOPED_TRACE(name);
        // Each leftover is made just before its own command, so a leftover of agent.json is not
        // yet there when setHome writes.
        const auto leftover = folder / files::temporaryNameFor(name);
        std::ofstream(leftover) << "{";
        ASSERT_EQ(outcome(command(command_, payload)), "ok");
        EXPECT_FALSE(std::filesystem::exists(leftover));
    }
    EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(AccountTest, SettingsFilesThatAreNotWhatTheyShouldBeLeaveTheDefaults) {
    struct Case {
        const char* name;
        std::string home;
        std::string agent;
        std::string expectedHome;
        bool expectedConfirm;
    };
    const Case cases[] = {
        {"good", R"({"url":"https://start.example/"})", R"({"confirm":true})", "https://start.example/", true},
        {"url a number", R"({"url":5})", R"({})", Bridge::kDefaultHome, false},
        {"unsafe url", R"({"url":"https://a:b@start.example/"})", R"({"confirm":"yes"})", Bridge::kDefaultHome, false},
        {"another member not text", R"({"url":"https://start.example/","n":1})", R"({"confirm":true,"x":1})",
         Bridge::kDefaultHome, false},
        {"not JSON", "{", "[true]", Bridge::kDefaultHome, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The files are written before the account is bound again, since binding is what reads
        // them.
        temp_.write("support/BrowserSessionSettings/" + crypto::sha256Hex("user-1") + "/home.json", c.home);
        temp_.write("support/BrowserSessionSettings/" + crypto::sha256Hex("user-1") + "/agent.json", c.agent);
        // Signing out and binding in between makes the bridge drop the account. Without it
        // "user-1" would simply stay bound, and the settings of the case before would still be in
        // use.
        signedIn.reset();
        bind();
        signedIn = "user-1";
        bind();
        EXPECT_EQ(bridge->home(), c.expectedHome);
        EXPECT_EQ(bridge->agentConfirm(), c.expectedConfirm);
    }
}

TEST_F(AccountTest, SettingsCommandsCheckTheirInputAndReportFileFailuresByDomain) {
    // Signed out: no folder to write to.
    signedIn.reset();
    // Both values are acceptable ones, so the refusals come from the missing account and not from
    // the input.
    EXPECT_EQ(outcome(command("setHome", Json{{"url", "https://home.example/"}})), "browser_invalid_url");
    EXPECT_EQ(outcome(command("setAgentConfirm", Json{{"confirm", true}})), "browser_setting_invalid");

    signedIn = "user-1";
    bind();
    EXPECT_EQ(outcome(command("setHome", Json{{"url", "ftp://home.example/"}})), "browser_invalid_url");
    EXPECT_EQ(outcome(command("setHome", Json{{"url", 5}})), "browser_invalid_url");
    // The number 1 is not converted to true; the member has to be a JSON boolean.
    EXPECT_EQ(outcome(command("setAgentConfirm", Json{{"confirm", 1}})), "browser_setting_invalid");

    // "home.json" cannot be replaced (a folder stands there).
    std::filesystem::create_directories(accountFolder("user-1") / "home.json");
    // The url passes the check this time, so what fails is the write, and the answer is the file
    // error's domain in place of a browser code.
    EXPECT_EQ(outcome(command("setHome", Json{{"url", "https://home.example/"}})), "NSCocoaErrorDomain");
    // The new home is not taken over when its file could not be written, so memory and disk still
    // agree.
    EXPECT_EQ(bridge->home(), Bridge::kDefaultHome);
}

TEST_F(AccountTest, AnUnreadableLibraryIsReportedAndReadAgainOnRequest) {
    // This is well-formed JSON with an empty session list. The file written further down has one
    // session and loads.
    temp_.write("support/BrowserSessionSettings/" + crypto::sha256Hex("user-1") + "/library.json",
                R"({"library":{"bookmarks":[],"workflows":[]},"sessions":[],"revision":1})");
    bind();
    auto state = lastState();
    EXPECT_EQ((*state)["recoveryError"], "browser_recovery_library_unavailable");
    // The bridge falls back to one session, so the page still has something to show beside the
    // error.
    EXPECT_EQ((*state)["sessions"].size(), 1u);
    EXPECT_EQ(outcome(command("getLibrary")), "browser_library_invalid");
    // A change that needs the library is refused while the library cannot be read.
    EXPECT_EQ(outcome(command("createSession", Json{{"name", "Work"}})), "browser_library_invalid");

    // The file is replaced while the account stays bound; the next getLibrary has to read the disk
    // again to see it.
    temp_.write("support/BrowserSessionSettings/" + crypto::sha256Hex("user-1") + "/library.json",
                R"({"library":{"bookmarks":[],"workflows":[]},"sessions":[{"id":"default","name":"Mine"}],"revision":3})");
    const auto reply = command("getLibrary");
    ASSERT_EQ(outcome(reply), "ok");
    EXPECT_EQ((*reply)["result"]["state"]["libraryRevision"], 3);
    EXPECT_EQ((*reply)["result"]["state"]["sessions"][0]["name"], "Mine");

    const auto changed = command("mutateLibrary",
                                 Json{{"kind", "bookmarks"},
                                      {"operation", "upsert"},
                                      {"record", {{"id", uuid::make()}, {"name", "A"}, {"url", "https://a.example/"}}}});
    ASSERT_EQ(outcome(changed), "ok");
    // The revision continues from the file's: 3 was read, and one change makes it 4.
    EXPECT_EQ((*changed)["result"]["state"]["libraryRevision"], 4);
    EXPECT_EQ((*changed)["result"]["state"]["library"]["bookmarks"].size(), 1u);

    signedIn.reset();
    bind();
    EXPECT_EQ(outcome(command("getLibrary")), "authentication_required");
}

TEST_F(AccountTest, TheExtensionFolderOpensWhenTheBundleHasIt) {
    bind();
    EXPECT_EQ(outcome(command("extensionFolder")), "ok");
    ASSERT_EQ(opener.openedPaths.size(), 1u);
    EXPECT_EQ(opener.openedPaths[0], resources() / "chrome-login-import");
    // The folder is removed between two commands on the same bridge, so its presence has to be
    // checked at each command and not remembered.
    std::filesystem::remove_all(resources() / "chrome-login-import");
    EXPECT_EQ(outcome(command("extensionFolder")), "browser_extension_missing");
}

TEST_F(AccountTest, TheToolDefinitionIsReadEveryTime) {
    EXPECT_EQ(Bridge::toolDefinition(resources()), (Json{{"name", "browser"}}));
    // `[1]` parses but is no object, and `{` further down does not parse; both give no definition,
    // as do a missing folder and no folder at all.
    temp_.write("bundle/Resources/desktop-agent/browser-tool.json", "[1]");
    EXPECT_EQ(Bridge::toolDefinition(resources()), std::nullopt);
    temp_.write("bundle/Resources/desktop-agent/browser-tool.json", "{");
    EXPECT_EQ(Bridge::toolDefinition(resources()), std::nullopt);
    EXPECT_EQ(Bridge::toolDefinition(std::nullopt), std::nullopt);
    EXPECT_EQ(Bridge::toolDefinition(temp_ / "nowhere"), std::nullopt);
}

TEST_F(AccountTest, LocalPagesAreExistingHtmlFiles) {
    const auto page = temp_.write("pages/Report.HTML", "<p>hi</p>");
    // A folder with the right extension: the name alone must not be enough.
    std::filesystem::create_directories(temp_ / "pages/folder.html");
    std::filesystem::create_symlink(page, temp_ / "pages/link.htm");
    temp_.write("pages/notes.txt", "text");
    const std::string base = Url::fileUrl(temp_ / "pages");
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"upper-case extension", base + "/Report.HTML", Url::fileUrl(page)},
        {"query and fragment kept", base + "/Report.HTML?a=1#b", Url::fileUrl(page) + "?a=1#b"},
        {"localhost", "file://localhost" + Url::fileUrl(page).substr(7), Url::fileUrl(page)},
        {"a link to a page", base + "/link.htm", Url::fileUrl(page)},
        {"another host", "file://server" + Url::fileUrl(page).substr(7), std::nullopt},
        {"a folder named .html", base + "/folder.html", std::nullopt},
        {"not html", base + "/notes.txt", std::nullopt},
        {"missing", base + "/missing.html", std::nullopt},
        {"https", "https://example.com/a.html", std::nullopt},
        {"16384 bytes", base + "/" + std::string(16384 - base.size() - 6, 'a') + ".html", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Bridge::localHTMLURL(c.input), c.expected);
    }
    EXPECT_EQ(Bridge::localHTMLURL(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velmora::testing
