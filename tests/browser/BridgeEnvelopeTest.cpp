// Who may command the browser, what a command must look like, and the gates
// every command passes.
#include "BrowserBridgeFixture.h"

namespace velmora::testing {
namespace {

using EnvelopeTest = BrowserBridgeTest;

// The script has to run at document start, before the page's own code, and in the main frame only,
// so that an iframe does not receive it.
TEST_F(EnvelopeTest, InstallsOneMainFrameScriptAndTheHandler) {
    ASSERT_EQ(installedScripts.size(), 1u);
    EXPECT_TRUE(installedScripts[0].atDocumentStart);
    EXPECT_TRUE(installedScripts[0].mainFrameOnly);
    EXPECT_EQ(installedScripts[0].source, browser::DesktopBrowserBridge::pageScript());
    EXPECT_EQ(installedHandlers, 1u);
}

TEST_F(EnvelopeTest, OnlyTheShellPageItselfIsTrusted) {
    const std::string index = Url::fileUrl(resources() / "web/index.html");
    struct Case {
        const char* name;
        platform::FrameInfo frame;
        bool answered;
    };
    // Changes only the URL and the main-frame flag of the genuine shell frame, so a refusal can
    // come from nothing else.
    auto frame = [&](const std::string& url, bool main = true) {
        platform::FrameInfo info = shellFrame();
        info.requestUrl = url;
        info.isMainFrame = main;
        return info;
    };
    // Leads to the very same file, yet its URL is refused. A dot segment that resolves to the page
    // is accepted, as are a query and a fragment.
    std::filesystem::create_symlink(resources() / "web/index.html", temp_ / "link.html");
    const Case cases[] = {
        {"the page", frame(index), true},
        {"a link to the page", frame(Url::fileUrl(temp_ / "link.html")), false},
        {"with query and fragment", frame(index + "?tab=1#browser"), true},
        {"through a dot segment", frame(Url::fileUrl(resources() / "web/x/../index.html")), true},
        {"an iframe of the page", frame(index, false), false},
        {"another file of the web folder", frame(Url::fileUrl(resources() / "web/other.html")), false},
        {"a remote page", frame("https://velmora.example/index.html"), false},
        {"a file elsewhere", frame(Url::fileUrl(temp_ / "index.html")), false},
        {"no URL", frame(""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = uuid::make();
        // "state" needs no context token, so whether a reply comes depends on the frame alone.
        post(Json{{"id", id}, {"command", "state"}, {"payload", Json::object()}}.dump(), c.frame);
        EXPECT_EQ(replyTo(id).has_value(), c.answered);
    }

    // The same page in another web view that holds the bridge's handler.
    FakeWebViewConfiguration otherConfiguration;
    // Must come before the second web view is built from this configuration; otherwise that view
    // would have no handler and the message would never reach the bridge.
    bridge->install(otherConfiguration);
    FakeWebView other(otherConfiguration);
    const std::string id = uuid::make();
    // Delivery is asserted first, because a lost message would also give no reply. The frame is
    // the accepted one, so only the web view differs.
    ASSERT_TRUE(other.post(browser::DesktopBrowserBridge::kMessageHandler,
                           Json{{"id", id}, {"command", "state"}, {"payload", Json::object()}}.dump(), frame(index)));
    EXPECT_FALSE(replyTo(id).has_value()) << "a message of another web view";
    // The refusal must be silent on both sides: no answer in the shell's web view and none in the
    // sender's.
    EXPECT_TRUE(other.evaluatedScripts().empty());
}

TEST_F(EnvelopeTest, MalformedEnvelopesGetNoReply) {
    bind();
    const std::string lower = "6f9619ff-8b86-4011-b42d-00cf4fc964ff";
    const std::size_t before = webView->evaluatedScripts().size();
    // Covers bodies that are no object, bad or missing ids, and bad or missing commands. The
    // 40-character name is one over the longest that is let through.
    const std::string bodies[] = {
        "[1]",
        "\"text\"",
        "not json",
        R"({"id":"abc","command":"state"})",
        R"({"id":5,"command":"state"})",
        R"({"command":"state"})",
        R"({"id":")" + lower + R"(","command":5})",
        R"({"id":")" + lower + R"(","command":")" + std::string(40, 'x') + R"("})",
        R"({"id":")" + lower + R"(","payload":{}})",
    };
    for (const auto& body : bodies) post(body, shellFrame());
    for (std::size_t i = before; i < webView->evaluatedScripts().size(); ++i) {
        // Looks for the page's receiving function by name, since other scripts may run in the
        // meantime. A body without a usable id cannot be searched for by id.
        EXPECT_EQ(webView->evaluatedScripts()[i].find("__velmoraBrowserReceive"), std::string::npos)
            << webView->evaluatedScripts()[i];
    }

    // A lower-case id is served and echoed as sent; 39 characters of an
    // unknown command reach the router.
    post(Json{{"id", lower}, {"command", std::string(39, 'x')}, {"payload", {{"contextToken", bridge->contextToken()}}}}
             .dump(),
         shellFrame());
    auto reply = replyTo(lower);
    ASSERT_TRUE(reply);
    EXPECT_EQ(outcome(reply), "browser_command_invalid");
    EXPECT_EQ((*reply)["result"], Json::object());
    // The same id in upper case, and this time without a payload. "state" is served all the same.
    const std::string upper = "6F9619FF-8B86-4011-B42D-00CF4FC964FF";
    post(Json{{"id", upper}, {"command", "state"}}.dump(), shellFrame());
    EXPECT_EQ(outcome(replyTo(upper)), "ok");
}

TEST_F(EnvelopeTest, TheContextTokenGatesEveryCommandButStateResetAndLayout) {
    // Kept from before the account change, to show that a token which was once valid is refused
    // afterwards.
    const std::string stale = bridge->contextToken();
    signedIn = "user-2";  // the account changes: the next command gets a new token
    struct Case {
        const char* name;
        std::string command;
        Json payload;
        std::string expected;
    };
    // The unknown command gets "browser_context_changed" and not "browser_command_invalid", so the
    // token is checked before the command's name. A payload that is no object counts as one
    // without a token.
    const Case cases[] = {
        {"state without token", "state", Json::object(), "ok"},
        {"reset without token", "reset", Json::object(), "ok"},
        {"layout without token", "layout", Json{{"visible", false}}, "ok"},
        {"navigate without token", "navigate", Json{{"url", "https://example.com/"}}, "browser_context_changed"},
        {"navigate with the old token", "navigate", Json{{"url", "https://example.com/"}, {"contextToken", stale}},
         "browser_context_changed"},
        {"navigate with a payload that is no object", "navigate", Json::array({1}), "browser_context_changed"},
        {"unknown command without token", "nothing", Json::object(), "browser_context_changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The false keeps the current token out of the message, so each payload is sent as the
        // table has it.
        EXPECT_EQ(outcome(command(c.command, c.payload, false)), c.expected);
    }
    EXPECT_NE(bridge->contextToken(), stale);
    EXPECT_EQ(bridge->owner(), "user-2");
}

TEST_F(EnvelopeTest, UserCommandsAreCountedAfterTheirGates) {
    bind();
    ASSERT_EQ(outcome(command("createTab")), "ok");
    // The baseline is taken after a served command; the checks below compare with it and do not
    // rely on an absolute count.
    const auto counted = bridge->recoveryUserRevision();
    // Fails in the router, after the gates, and still counts. The same holds for setLibrary below,
    // which brings the count to two.
    EXPECT_EQ(outcome(command("nothing-like-this")), "browser_command_invalid");
    EXPECT_EQ(bridge->recoveryUserRevision(), counted + 1);
    EXPECT_EQ(outcome(command("setLibrary", Json{{"library", Json::object()}})), "browser_library_snapshot_unsupported");
    EXPECT_EQ(bridge->recoveryUserRevision(), counted + 2);
    // Reading commands and refused gates count nothing.
    EXPECT_EQ(outcome(command("getLibrary")), "ok");
    EXPECT_EQ(outcome(command("state")), "ok");
    EXPECT_EQ(outcome(command("layout", Json{{"visible", false}})), "ok");
    // Three ways to be stopped at a gate: a wrong token, a tab that is not the selected one, and a
    // session id of the wrong type, which is treated as a mismatch.
    EXPECT_EQ(outcome(command("createTab", Json{{"contextToken", "stale"}})), "browser_context_changed");
    EXPECT_EQ(outcome(command("selectTab", Json{{"expectedTabId", "not-the-selected-tab"}})), "browser_context_changed");
    EXPECT_EQ(outcome(command("closeTab", Json{{"expectedSessionId", 5}})), "browser_context_changed");
    // Still two: neither the three served commands nor the three refused ones moved the count.
    EXPECT_EQ(bridge->recoveryUserRevision(), counted + 2);
    // The page names what it shows: served.
    const std::string selected = *bridge->tabs().selected("default");
    EXPECT_EQ(outcome(command("selectTab", Json{{"id", selected}, {"expectedTabId", selected},
                                                {"expectedSessionId", "default"}})),
              "ok");
}

TEST_F(EnvelopeTest, WhileQuittingOnlyStateResetAndLayoutAreServed) {
    bind();
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://example.com/"}})), "ok");
    bool prepared = false;
    // The answer arrives later through the callback, so the frozen state is checked once before
    // waiting and once after.
    bridge->prepareForTermination([&](bool saved) { prepared = saved; });
    EXPECT_TRUE(bridge->recoveryFrozen()) << "frozen as soon as the recording starts";
    runUntil([&] { return prepared; });
    EXPECT_TRUE(bridge->recoveryFrozen());

    EXPECT_EQ(outcome(command("state")), "ok");
    EXPECT_EQ(outcome(command("createTab")), "browser_stopping");
    // A wrong token is reported ahead of the shutdown, so the token gate comes first here too.
    EXPECT_EQ(outcome(command("createTab", Json{{"contextToken", "wrong"}})), "browser_context_changed");
    // Layout has to go on working during the shutdown: the view is shown and takes the place the
    // page gives it.
    EXPECT_EQ(outcome(command("layout", layout())), "ok");
    EXPECT_TRUE(shown()->isVisible());
    EXPECT_EQ(shown()->frame(), (platform::Rect{100, 60, 800, 600}));

    // Called off, the shutdown leaves no trace: the command refused a moment ago is served again.
    bridge->cancelTerminationPreparation();
    EXPECT_EQ(outcome(command("createTab")), "ok");
}

TEST_F(EnvelopeTest, StatePublicationsCarryConsecutiveRevisions) {
    bind();
    const auto first = lastState();
    ASSERT_TRUE(first);
    ASSERT_EQ(outcome(command("createTab")), "ok");
    const auto second = lastState();
    ASSERT_TRUE(second);
    // One command leads to exactly one publication. A second one, or a skipped number, would break
    // the step of 1.
    EXPECT_EQ((*second)["revision"].get<int>(), (*first)["revision"].get<int>() + 1);
    // A state reply carries the revision of the last publication.
    const auto reply = command("state");
    // Asking for the state does not use up a revision, so the page can match the reply with the
    // publication it already has.
    EXPECT_EQ((*reply)["result"]["state"]["revision"], (*second)["revision"]);
}

}  // namespace
}  // namespace velmora::testing
