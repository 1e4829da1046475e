// The management channel: who may use it, how each message is checked and
// routed, consent with a scripted sheet, switching off, texts and origin.
#include <sys/stat.h>

#include "AutomationTestSupport.h"
#include "base/PrivateFiles.h"

namespace velmora::testing {
namespace {

// The frame of an accepted sender. A test that needs a stranger copies it and changes one field,
// so that this field alone explains the refusal.
platform::FrameInfo mainFrame() {
    platform::FrameInfo frame;
    frame.isMainFrame = true;
    frame.originProtocol = "file";
    return frame;
}

// Messages enter as JSON text through the fake view's reply handler, and the host's reply comes
// back through a callback. Each test begins with the bundled page shown and the interface off. A
// request that raises a consent sheet is not answered until the sheet is clicked or ended, so it
// goes through postLater; post would sit out its 30 seconds.
class ChannelTest : public AutomationTest {
protected:
    // The base comes first: makeHost uses the scratch bundle, the defaults and the window it sets
    // up.
    void SetUp() override {
        AutomationTest::SetUp();
        makeHost();
    }

    // Posts `body` (JSON text) and returns the reply once it came; null
    // when none came while the main queue ran.
    Json post(const std::string& body, platform::FrameInfo frame = mainFrame()) {
        std::optional<std::string> reply;
        EXPECT_TRUE(view_.postWithReply("velmoraAgentAuthorityNative", body, frame,
                                        [&](const std::string& json) { reply = json; }));
        // Some replies are there at once, others need work that finishes later, so the main queue
        // runs until the reply is in or 30 seconds have passed.
        eventually([&] { return reply.has_value(); }, 30);
        if (!reply) return Json();
        // Text that does not parse is wrapped in a string, so a failed comparison prints it and it
        // cannot be taken for the null that means no reply.
        return json::parse(*reply).value_or(Json("<not JSON: " + *reply + ">"));
    }
    // Posts without waiting; the reply lands in `slot`.
    void postLater(const std::string& body, std::optional<Json>& slot) {
        // The callback keeps a reference to `slot`, which must therefore outlive the reply. An
        // empty slot means not answered yet; a reply that does not parse fills it with null.
        view_.postWithReply("velmoraAgentAuthorityNative", body, mainFrame(),
                            [&slot](const std::string& json) { slot = json::parse(json).value_or(Json()); });
    }

    // Built by the host's own function, so the tests fix which code is answered and not how the
    // rest of the reply is worded.
    static Json error(const char* code) { return DesktopAutomationHost::managementError(code); }
    // With false, the reply that gives no reason: strangers get it, and so does a session id that
    // does not match.
    static Json valid(bool value) { return Json{{"valid", value}}; }
};

TEST_F(ChannelTest, RegistersItsHandlerAndPageScript) {
    EXPECT_TRUE(view_.hasReplyHandler("velmoraAgentAuthorityNative"));
    ASSERT_EQ(view_.addedUserScripts().size(), 1u);
    // Document start puts the script in place before the page's own scripts run; main frame only
    // agrees with the refusal of subframes below.
    EXPECT_TRUE(view_.addedUserScripts()[0].atDocumentStart);
    EXPECT_TRUE(view_.addedUserScripts()[0].mainFrameOnly);
    EXPECT_NE(view_.addedUserScripts()[0].source.find("velmoraExternalAgent"), std::string::npos);
}

TEST_F(ChannelTest, StrangersGetNoAnswerOfSubstance) {
    platform::FrameInfo subframe = mainFrame();
    subframe.isMainFrame = false;
    EXPECT_EQ(post(R"({"action":"setEnabled","enabled":true})", subframe), valid(false));
    // The sender is in order here, but a body that is not a JSON object is treated like a
    // stranger's.
    EXPECT_EQ(post("5"), valid(false));
    EXPECT_EQ(post("[]"), valid(false));
    // The frame still claims to be the main one with a file origin; the address the view now shows
    // is what disqualifies it.
    showPage("https://velmora.example/settings");
    EXPECT_EQ(post(R"({"action":"status"})"), valid(false));
    // From the right frame the same setEnabled message raises a sheet, so an empty list shows that
    // the sender is checked before consent is sought.
    EXPECT_TRUE(sheets_.shown.empty());
}

TEST_F(ChannelTest, MessagesAreCheckedByAction) {
    // Without an action, or with a null one, a message is a session check: a bad id is just not
    // valid, but an extra key is an input error. With an action, unknown names, extra keys and
    // wrong types, such as 1 for a boolean, are input errors. Input is judged before state:
    // connecting cursor with an extra key gives INVALID_INPUT, and the same message without it
    // gets as far as APP_INTERFACE_DISABLED.
    const struct {
        const char* body;
        Json expected;
    } cases[] = {
        {"{}", valid(false)},
        {R"({"action":null})", valid(false)},
        {R"({"sessionId":5})", valid(false)},
        {R"({"sessionId":"x","other":1})", error("INVALID_INPUT")},
        {R"({"action":"launch"})", error("INVALID_INPUT")},
        {R"({"action":7})", error("INVALID_INPUT")},
        {R"({"action":"status","x":1})", error("INVALID_INPUT")},
        {R"({"action":"setEnabled","enabled":1})", error("INVALID_INPUT")},
        {R"({"action":"setEnabled"})", error("INVALID_INPUT")},
        {R"({"action":"connectClient","id":"emacs"})", error("INVALID_INPUT")},
        {R"({"action":"connectClient","id":"cursor","x":1})", error("INVALID_INPUT")},
        {R"({"action":"connectClient","id":"cursor"})", error("APP_INTERFACE_DISABLED")},
        {R"({"action":"repairClient","id":"pi"})", error("APP_INTERFACE_DISABLED")},
        {R"({"action":"installCli","force":true})", error("INVALID_INPUT")},
        {R"({"action":"localKeys","subaction":"list","userId":"   \n"})", error("INVALID_INPUT")},
        {R"({"action":"localKeys","subaction":"list"})", error("INVALID_INPUT")},
        {R"({"action":"localKeys","subaction":"drop","userId":"u"})", error("INVALID_INPUT")},
        {R"({"action":"localKeys","subaction":"list","userId":"u","extra":1})", error("INVALID_INPUT")},
    };
    for (const auto& c : cases) EXPECT_EQ(post(c.body), c.expected) << c.body;

    // The longest user id allowed. The extra u in the next message makes 201 and is refused.
    const std::string longest(200, 'u');
    EXPECT_EQ(post(R"({"action":"localKeys","subaction":"list","userId":")" + longest + "u\"}"), error("INVALID_INPUT"));
    // 200 clusters pass, untrimmed; a "name" that is not a string is absent.
    const Json listed = post(R"({"action":"localKeys","subaction":"list","userId":")" + longest + R"(","name":3})");
    EXPECT_EQ(listed["ok"], true) << listed.dump();
    // Clusters, not bytes: 200 accented letters are 400 bytes.
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "é";
    EXPECT_EQ(post(R"({"action":"localKeys","subaction":"list","userId":")" + accented + "\"}")["ok"], true);
    // Listing keys works with the interface off and asks for no consent.
    EXPECT_TRUE(sheets_.shown.empty());
}

TEST_F(ChannelTest, DisconnectRunsWhileOffAndStatusReportsClients) {
    // Unlike connecting and repairing, which answer APP_INTERFACE_DISABLED, disconnecting is
    // allowed while off. It replies with the whole status, so the client list can be checked from
    // it.
    const Json disconnected = post(R"({"action":"disconnectClient","id":"cursor"})");
    EXPECT_EQ(disconnected["ok"], true) << disconnected.dump();
    EXPECT_EQ(disconnected["enabled"], false);
    EXPECT_EQ(disconnected["clients"].size(), 9u);
    const Json status = post(R"({"action":"status"})");
    EXPECT_EQ(status["launcherPath"], (applicationSupport() / "bin" / "velmora-mcp").string());
    EXPECT_EQ(status["cliPath"], (bundleRoot() / "Resources" / "app" / "bin" / "velmora").string());
    // The fixture puts no cloud origin into the property list, so the default is reported.
    EXPECT_EQ(status["cloudOrigin"], "https://velmora.example");
    EXPECT_EQ(status["clients"][2], (Json{{"id", "cursor"}, {"name", "Cursor"}, {"installed", true},
                                          {"state", "disconnected"}, {"restartToApply", false}}));
}

TEST_F(ChannelTest, ConsentTurnsItOn) {
    std::optional<Json> reply;
    postLater(R"({"action":"setEnabled","enabled":true})", reply);
    // The sheet is up as soon as the message has been handled; the main queue need not run first.
    ASSERT_EQ(sheets_.sheets.size(), 1u);
    const auto& content = sheets_.sheets.front().content;
    EXPECT_EQ(content.messageText, "Let other agents use Velmora?");
    EXPECT_EQ(content.style, platform::PromptStyle::Warning);
    ASSERT_EQ(content.buttons.size(), 2u);
    // The order matters to the whole file: click(0) declines and click(1) allows.
    EXPECT_EQ(content.buttons[0].title, "Cancel");
    EXPECT_EQ(content.buttons[1].title, "Allow");

    // A second request while the sheet is up does not wait for it.
    EXPECT_EQ(post(R"({"action":"setEnabled","enabled":true})"), error("APP_NOT_READY"));

    sheets_.click(1);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["enabled"], true);
    EXPECT_TRUE(host_->enabled());

    // On already: no sheet. The current session's id is valid.
    EXPECT_EQ(post(R"({"action":"setEnabled","enabled":true})")["enabled"], true);
    // `shown` still counts the first sheet, so 1 means that neither the refused second request nor
    // this one put up another.
    EXPECT_EQ(sheets_.shown.size(), 1u);
    EXPECT_EQ(post(R"({"sessionId":")" + host_->session()->id + "\"}"), valid(true));
    // A well-formed id fails by comparison with the live session's, and the null action beside it
    // leaves the message a session check.
    EXPECT_EQ(post(R"({"sessionId":"00000000-0000-0000-0000-000000000000","action":null})"), valid(false));
}

TEST_F(ChannelTest, CancelOrStopDuringTheSheetLeavesItOff) {
    std::optional<Json> cancelled;
    postLater(R"({"action":"setEnabled","enabled":true})", cancelled);
    sheets_.click(0);
    ASSERT_TRUE(cancelled);
    // Declining is not an error here: ok stays true and `enabled` says that nothing changed.
    // Declining while creating a key is answered with an error instead.
    EXPECT_EQ((*cancelled)["ok"], true);
    EXPECT_EQ((*cancelled)["enabled"], false);

    std::optional<Json> revoked;
    postLater(R"({"action":"setEnabled","enabled":true})", revoked);
    ASSERT_FALSE(revoked);
    // stop() answers the waiting request itself, before it returns, and also ends the sheet, which
    // nobody clicked.
    host_->stop();  // the application quits
    ASSERT_TRUE(revoked);
    EXPECT_EQ(*revoked, error("ACCESS_REVOKED"));
    EXPECT_EQ(sheets_.ended, std::vector<int>{1000});
    EXPECT_FALSE(host_->consentPending());

    // Without a window there is nowhere to ask.
    window_.reset();
    // Dropping the test's pointer is enough to make the window gone, so the host does not keep it
    // alive. The request is answered at once instead of waiting for a sheet that cannot appear.
    EXPECT_EQ(post(R"({"action":"setEnabled","enabled":true})"), error("APP_NOT_READY"));
    EXPECT_FALSE(host_->enabled());
}

TEST_F(ChannelTest, SwitchingOffAndRevokingWriteTheMarker) {
    std::optional<Json> on;
    postLater(R"({"action":"setEnabled","enabled":true})", on);
    sheets_.click(1);
    ASSERT_TRUE(host_->enabled());

    const Json off = post(R"({"action":"setEnabled","enabled":false})");
    EXPECT_EQ(off["enabled"], false);
    EXPECT_FALSE(host_->enabled());
    EXPECT_EQ(defaults_->boolean("VelmoraAgentOperationsEnabled"), false);
    // A second record of being off, beside the stored switch. Either one keeps the interface off
    // at the next start, as the end of this test and the storage test below rely on.
    EXPECT_EQ(files::readBounded(supportFolder() / "off", 64).value(), "disabled");
    struct stat info {};
    ASSERT_EQ(::stat((supportFolder() / "off").c_str(), &info), 0);
    // The mask strips the file type from st_mode; what is left lets the owner alone read and
    // write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Revoke, extra keys and all, also switches off.
    ASSERT_TRUE(host_->enable().ok());
    // The id given is not the live session's, yet the interface goes off; the reply is that of a
    // session check, not a status.
    EXPECT_EQ(post(R"({"action":"revoke","sessionId":"whatever"})"), valid(false));
    EXPECT_FALSE(host_->enabled());
    EXPECT_EQ(defaults_->boolean("VelmoraAgentOperationsEnabled"), false);

    // And the next start keeps it off.
    defaults_->set("VelmoraAgentOperationsEnabled", true);
    // The stored switch now says on, but the marker written by the revocation is still in the
    // support folder, and the new host has to side with the marker.
    makeHost();
    ASSERT_TRUE(host_->restore().ok());
    EXPECT_FALSE(host_->enabled());
}

// A switch that cannot be stored: switching on fails after consent (nothing
// starts that the next start would not), switching off always stops the
// interface and is an error only when neither the switch nor the off marker
// keeps it off at the next start.
TEST_F(ChannelTest, ASwitchThatCannotBeStoredIsNeverReportedAsStored) {
    const fs::path defaultsFile = temp_ / "defaults.json";
    // Puts a folder with something in it where the file belongs. No file can be written there or
    // renamed onto it, and unlike permission bits this also holds for root. The file is removed
    // first because a folder cannot be created over it.
    auto block = [](const fs::path& file) {
        fs::remove(file);
        fs::create_directories(file / "occupied");
    };
    ASSERT_FALSE(defaults_->boolean("VelmoraAgentOperationsEnabled"));
    block(defaultsFile);
    std::optional<Json> on;
    postLater(R"({"action":"setEnabled","enabled":true})", on);
    sheets_.click(1);
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, error("APP_NOT_READY"));
    EXPECT_FALSE(host_->enabled());
    // A session's folder in the temporary directory has a name beginning with ve-. rfind limited
    // to position 0 is a prefix test: it returns 0 on a match, so any other value passes.
    for (const auto& entry : fs::directory_iterator(tmp())) {
        EXPECT_NE(entry.path().filename().string().rfind("ve-", 0), 0u) << "a session folder is left behind";
    }

    // The block is lifted so that enable can store the switch, then set again so that only the
    // switching off meets it.
    fs::remove_all(defaultsFile);
    ASSERT_TRUE(host_->enable().ok());
    block(defaultsFile);
    // The switch cannot be stored but the marker can, and one of the two is enough for an ordinary
    // answer.
    EXPECT_EQ(post(R"({"action":"setEnabled","enabled":false})")["enabled"], false) << "the off marker keeps it off";
    EXPECT_EQ(files::readBounded(supportFolder() / "off", 64).value(), "disabled");

    fs::remove_all(defaultsFile);
    ASSERT_TRUE(host_->enable().ok());
    block(defaultsFile);
    // Now neither record can be written, so the next start might come on again. That is what the
    // error reports; the running interface stops regardless.
    block(supportFolder() / "off");
    EXPECT_EQ(post(R"({"action":"setEnabled","enabled":false})"), error("SETTINGS_SAVE_FAILED"));
    EXPECT_FALSE(host_->enabled()) << "off now all the same";
}

TEST_F(ChannelTest, CreatingAKeyWhileOffAsksFirst) {
    // Creating a key needs the interface on, so while it is off the host puts up the same consent
    // sheet first. Declining ends the whole request with CONSENT_CANCELLED.
    const std::string create = R"({"action":"localKeys","subaction":"create","userId":"u1","name":"laptop"})";
    std::optional<Json> declined;
    postLater(create, declined);
    ASSERT_EQ(sheets_.sheets.size(), 1u);
    sheets_.click(0);
    ASSERT_TRUE(declined);
    EXPECT_EQ(*declined, error("CONSENT_CANCELLED"));

    std::optional<Json> created;
    postLater(create, created);
    sheets_.click(1);
    // One click carries the request all the way: the interface comes on, then the key is made. The
    // making takes time, so the reply is awaited and not expected right after the click.
    ASSERT_TRUE(eventually([&] { return created.has_value(); }, 30));
    EXPECT_EQ((*created)["ok"], true) << created->dump();
    EXPECT_EQ((*created)["key"]["name"], "laptop");
    EXPECT_TRUE(host_->enabled());

    // Listing is the script's own answer, passed on unchanged.
    const Json listed = post(R"({"action":"localKeys","subaction":"list","userId":"u1"})");
    // Just one key, so the declined request left none behind.
    ASSERT_EQ(listed["keys"].size(), 1u);
    EXPECT_EQ(listed["keys"][0]["name"], "laptop");
}

TEST_F(ChannelTest, ADroppedHostAnswersInvalid) {
    // The handler stays registered with the view, which outlives the host, and must still reply so
    // that the page is not left waiting.
    host_.reset();
    EXPECT_EQ(post(R"({"action":"status"})"), valid(false));
}

TEST(AutomationTextsTest, LanguageChoosesTheTable) {
    TempDir temp;
    UserDefaults defaults(temp / "defaults.json");
    // With no stored choice the first preferred language alone decides: fr-FR ahead of en-US gives
    // the Chinese table, as does an empty list. The defaults may be null, and an unknown key comes
    // back as itself.
    EXPECT_EQ(DesktopAutomationHost::text("allow", &defaults, {"en-GB"}), "Allow");
    EXPECT_EQ(DesktopAutomationHost::text("allow", &defaults, {"fr-FR", "en-US"}), "允许");
    EXPECT_EQ(DesktopAutomationHost::text("allow", &defaults, {}), "允许");
    EXPECT_EQ(DesktopAutomationHost::text("allow", nullptr, {"en"}), "Allow");
    EXPECT_EQ(DesktopAutomationHost::text("nonsense", &defaults, {"en"}), "nonsense");
    // From here the stored choice outranks the preferred languages: en wins over zh-Hans, while EN
    // is not recognised and gives Chinese even though en is preferred.
    defaults.set("VelmoraLanguage", "en");
    EXPECT_EQ(DesktopAutomationHost::text("settings", &defaults, {"zh-Hans"}), "API & External Access Settings…");
    defaults.set("VelmoraLanguage", "EN");  // case matters
    EXPECT_EQ(DesktopAutomationHost::text("settings", &defaults, {"en"}), "API 与外部接入设置…");
}

TEST(AutomationCloudOriginTest, OnlyABareHttpsOriginIsShown) {
    // `entry` is the raw value element, tags included, so a row can also supply something that is
    // not a string, such as true.
    auto originOf = [](const std::string& entry) {
        auto info = InfoPlist::parse("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>VelmoraCloudOrigin</key>" +
                                     entry + "</dict></plist>");
        return DesktopAutomationHost::cloudOrigin(info.value());
    };
    const std::string fallback(DesktopAutomationHost::kDefaultCloudOrigin);
    // A lone trailing slash is dropped, and the port and the capitals of the host stay as written.
    // Anything beyond that, be it a path, a query, a fragment, a user or plain http, gives the
    // default as a whole; the value is not trimmed down to its origin.
    const struct {
        const char* entry;
        std::string expected;
    } cases[] = {
        {"<string>https://cloud.velmora.example</string>", "https://cloud.velmora.example"},
        {"<string>https://cloud.velmora.example/</string>", "https://cloud.velmora.example"},
        {"<string>https://Cloud.velmora.example:8443</string>", "https://Cloud.velmora.example:8443"},
        {"<string>http://cloud.velmora.example</string>", fallback},
        {"<string>https://cloud.velmora.example/app</string>", fallback},
        {"<string>https://cloud.velmora.example/?q=1</string>", fallback},
        {"<string>https://cloud.velmora.example/#top</string>", fallback},
        {"<string>https://user@cloud.velmora.example</string>", fallback},
        {"<string></string>", fallback},
        {"<true/>", fallback},
    };
    for (const auto& c : cases) EXPECT_EQ(originOf(c.entry), c.expected) << c.entry;
}

}  // namespace
}  // namespace velmora::testing
