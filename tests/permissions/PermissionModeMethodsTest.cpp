// The permission-mode page methods through the dispatcher: the catalogue,
// descriptors with and without a conversation, confirmation of wider modes,
// narrowing that ends runs, the change event and sign-out.
#include <gtest/gtest.h>

#include "PermissionsTestSupport.h"

namespace velmora::testing {
namespace {

using Mode = DesktopToolPermissionMode;

// Helpers wrap one round trip through the dispatcher: a test puts the policy in a known mode,
// sends a page call, answers the sheet if one came up, and reads the newest reply. The fixture
// underneath supplies the real policy and confirmation queue, with fake runs and bindings.
class PermissionModeMethodsTest : public PermissionsFixture<FakeClockHostTest> {
protected:
    // Uses EXPECT, so a reply with the wrong `ok` is logged in full and the test goes on with
    // whatever `result` holds; later mismatches may be consequences of that first failure.
    Json result() {
        Json reply = lastReply();
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply["result"];
    }
    Json failure() {
        Json reply = lastReply();
        EXPECT_EQ(reply["ok"], false) << reply.dump();
        return reply["error"];
    }
    void set(const Json& args) { call("setToolPermissionMode", Json::array({args})); }
    // Moves the fake clock by one pump interval and drains the main queue. The queue notices at
    // such a pump that a prompt on screen has gone stale, so tests of stale prompts need this
    // instead of a click.
    void tick() { advanceAndDrain(DesktopConfirmationQueue::kPumpIntervalSeconds); }
    // Puts the signed-in account into `mode` without a prompt.
    void startIn(Mode mode) {
        // The account has to be active before the mode is set, because modes are stored per
        // account. Going straight to the policy skips the page method, and clearing the
        // evaluations last means that replies and events counted afterwards belong to the request
        // under test.
        policy().activate("user-1");
        policy().setMode(mode);
        clearEvaluations();
    }
};

TEST_F(PermissionModeMethodsTest, TheCatalogueListsTheThreeModes) {
    call("toolPermissionModes");
    EXPECT_EQ(result(), (Json{{"defaultMode", "ask"}, {"modes", tool_permission_mode::catalog()}}));
}

TEST_F(PermissionModeMethodsTest, WithoutAConversationTheDescriptorIsUnbound) {
    // The root is bound to c-1, yet the call names no conversation. The descriptor must not work
    // backwards from a root to a conversation, so it stays unbound.
    bindings->bound["c-1"] = "root-1";
    call("getToolPermissionMode", Json::array({Json{{"rootId", "root-1"}}}));
    const Json descriptor = result();
    EXPECT_EQ(descriptor["rootId"], nullptr);
    EXPECT_EQ(descriptor["workspaceBound"], false);
    EXPECT_EQ(descriptor["generation"], 3);
    EXPECT_EQ(descriptor["mode"], "ask");
    EXPECT_FALSE(descriptor.contains("conversationId"));
    EXPECT_TRUE(bindings->ensured.empty());
}

TEST_F(PermissionModeMethodsTest, AConversationWithoutARootIsBoundToTheDefaultWorkspaceFirst) {
    // This call uses the shorter method name and passes its object bare, while the calls below use
    // the longer name and an array. Both shapes lead to the same kind of descriptor.
    call("getToolPermission", Json{{"conversationId", "c-new"}});
    Json descriptor = result();
    EXPECT_EQ(bindings->ensured, std::vector<std::string>{"c-new"});
    EXPECT_EQ(descriptor["rootId"], "default-root");
    EXPECT_EQ(descriptor["workspaceBound"], true);
    EXPECT_EQ(descriptor["conversationId"], "c-new");

    // With a root the page believes in, the binding is only checked.
    bindings->bound["c-2"] = "root-2";
    call("getToolPermissionMode", Json::array({Json{{"conversationId", "c-2"}, {"rootId", "root-2"}}}));
    EXPECT_EQ(result()["rootId"], "root-2");
    // The fake compares roots before it looks at `folderGone`. That is why the mismatch is tested
    // first, and why the next call passes the matching root-2 to get as far as the folder check.
    call("getToolPermissionMode", Json::array({Json{{"conversationId", "c-2"}, {"rootId", "other"}}}));
    EXPECT_EQ(failure(), error("PERMISSION_SCOPE_MISMATCH",
                               "The permission scope no longer matches this conversation's workspace."));
    bindings->folderGone = true;
    call("getToolPermissionMode", Json::array({Json{{"conversationId", "c-2"}, {"rootId", "root-2"}}}));
    EXPECT_EQ(failure(), error("WORKSPACE_DENIED", "The selected workspace is unavailable. Select it again."));
    // `folderGone` is still set, but c-3 comes without a root, so the default binding is tried
    // first and its failure is the one reported.
    bindings->defaultUnavailable = true;
    call("getToolPermissionMode", Json::array({Json{{"conversationId", "c-3"}}}));
    EXPECT_EQ(failure(), error("WORKSPACE_DENIED", "The app workspace is unavailable. Select another workspace."));
    // The two entries are c-new and c-3. The fake records an id before it fails, so the refused
    // attempt for c-3 counts as well.
    EXPECT_EQ(bindings->ensured.size(), 2u) << "an empty or missing root ensures; a given one does not";
}

TEST_F(PermissionModeMethodsTest, ConversationIdsThatAreNotAcceptedCountAsAbsent) {
    // The cases are empty, one character over the limit, an embedded NUL and a number. The
    // explicit length 3 keeps the text after the NUL, which a plain literal would lose. Each call
    // still succeeds, just without a conversation.
    for (const Json& id : {Json(""), Json(std::string(161, 'c')), Json(std::string("a\0b", 3)), Json(7)}) {
        call("getToolPermissionMode", Json{{"conversationId", id}});
        EXPECT_FALSE(result().contains("conversationId")) << id.dump();
    }
    EXPECT_TRUE(bindings->ensured.empty());
    // 160 characters (not bytes) are accepted.
    std::string chinese;
    // The character takes three bytes in UTF-8, so the id is 480 bytes long but 160 characters. A
    // limit counted in bytes would drop it.
    for (int i = 0; i < 160; ++i) chinese += "会";
    call("getToolPermissionMode", Json{{"conversationId", chinese}});
    EXPECT_EQ(result()["conversationId"], chinese);
}

TEST_F(PermissionModeMethodsTest, UnparsableModesAreRefusedAndChangeNothing) {
    for (const Json& args : {Json::object(), Json{{"mode", 1}}, Json{{"mode", "everything"}}, Json{{"mode", nullptr}}}) {
        set(args);
        EXPECT_EQ(failure(), error("INVALID_REQUEST", "Choose a permission mode.")) << args.dump();
    }
    // Parsing comes before any prompt, so a bad mode puts nothing in front of the user.
    EXPECT_TRUE(presenter.shown.empty());
    EXPECT_TRUE(eventsOfKind("tool_permission_changed").empty());
}

TEST_F(PermissionModeMethodsTest, WhichChangesAskFirstAndWhichEndRuns) {
    struct Case {
        Mode from;
        // Matters only for rows that start in full: false selects a stored full mode whose consent
        // was not recorded, which the loop has to set up separately.
        bool queltConsent;
        std::string requested;
        bool asks;
        bool endsRuns;
    };
    // Three rows are easy to misread. Full to full asks when consent is absent, ask to ask ends
    // runs although the mode stays the same, and workspace to workspace does neither. The " FULL "
    // row relies on the parser accepting outer spaces and capitals.
    const std::vector<Case> cases = {
        {Mode::ask, false, "workspace", true, false},     {Mode::ask, false, " FULL ", true, false},
        {Mode::workspace, false, "full", true, false},    {Mode::full, false, "full", true, false},
        {Mode::full, true, "full", false, false},         {Mode::full, true, "workspace", false, true},
        {Mode::workspace, false, "ask", false, true},     {Mode::ask, false, "ask", false, true},
        {Mode::workspace, false, "workspace", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(tool_permission_mode::rawValue(c.from)) + " -> " + c.requested);
        // The fake records outlive each round, so leftover runs or stops would spoil the exact
        // count of stops below.
        records->runs.clear();
        records->stops.clear();
        addRun("run-1");
        startIn(c.from);
        // Setting full through the policy also records consent, so this state is built by writing
        // the stored value for user-2 directly. The write must precede `activate`, which loads it,
        // and the signed-in user has to change along with the active account.
        if (c.from == Mode::full && !c.queltConsent) {
            // Full access stored before the consent existed.
            defaults->set(DesktopToolPermissionPolicy::accountKey("user-2"), "full");
            fakes.account->userId = "user-2";
            policy().activate("user-2");
            ASSERT_FALSE(policy().queltAuthorized());
        }
        // Read after all the setup, since setting a mode moves the revision too.
        const std::int64_t revision = policy().revision();
        set(Json{{"mode", c.requested}, {"conversationId", "c-1"}});
        if (c.asks) {
            ASSERT_EQ(presenter.sheets.size(), 1u);
            EXPECT_TRUE(replies().empty()) << "the page waits for the answer";
            presenter.click(1);
            dispatch::drainMain();
        } else {
            EXPECT_TRUE(presenter.sheets.empty());
        }
        const Json descriptor = result();
        const auto expected = tool_permission_mode::parse(c.requested).value();
        EXPECT_EQ(descriptor["mode"], tool_permission_mode::rawValue(expected));
        EXPECT_EQ(descriptor["conversationId"], "c-1");
        EXPECT_EQ(policy().currentMode(), expected);
        // The revision rises by one even when the mode is unchanged, as in ask to ask, so it
        // counts applied requests and not differences.
        EXPECT_EQ(policy().revision(), revision + 1);
        if (expected == Mode::full) {
            EXPECT_TRUE(policy().queltAuthorized());
        }
        EXPECT_EQ(records->stops.size(), c.endsRuns ? 1u : 0u);
        if (c.endsRuns) {
            EXPECT_EQ(records->stops[0].reason, DesktopRunRecordsSeam::StopReason::narrowing);
        }
        // Comparing the whole vector proves that exactly one event was sent, also for an unchanged
        // mode. The mode appears under two keys, and the conversation is the one named in the
        // request.
        EXPECT_EQ(eventsOfKind("tool_permission_changed"),
                  (std::vector<Json>{Json{{"kind", "tool_permission_changed"},
                                          {"mode", tool_permission_mode::rawValue(expected)},
                                          {"permissionMode", tool_permission_mode::rawValue(expected)},
                                          {"generation", 3},
                                          {"conversationId", "c-1"}}}));
        // Undoes the switch made for the row without consent; `startIn` activates user-1 in the
        // policy but leaves the signed-in account alone.
        fakes.account->userId = "user-1";
    }
}

// A mode that cannot be stored: a narrowing is in force all the same (the
// runs end, the page hears of it) and answered as unsaved with the mode in
// force; a widening is the request's error and changes nothing, confirmed or
// not.
TEST_F(PermissionModeMethodsTest, AModeThatCannotBeStoredIsInForceOnlyWhenItNarrows) {
    struct Case {
        Mode from;
        const char* requested;
        const char* code;
        Mode after;
    };
    // The widening rows come last for a reason: their runs stay open and `runs` is not cleared
    // here, so a narrowing row after them would start with more than one open run while the check
    // expects one stop.
    const Case cases[] = {
        {Mode::workspace, "ask", "SETTINGS_APPLIED_UNSAVED", Mode::ask},
        {Mode::full, "workspace", "SETTINGS_APPLIED_UNSAVED", Mode::workspace},
        {Mode::full, "ask", "SETTINGS_APPLIED_UNSAVED", Mode::ask},
        {Mode::workspace, "full", "SETTINGS_SAVE_FAILED", Mode::workspace},
        {Mode::ask, "workspace", "SETTINGS_SAVE_FAILED", Mode::ask},
    };
    const std::filesystem::path file = defaultsFolder.path() / "defaults.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(tool_permission_mode::rawValue(c.from)) + " -> " + c.requested);
        // Clears the folder left by the previous round; otherwise `startIn` could not store the
        // starting mode.
        std::filesystem::remove_all(file);
        startIn(c.from);
        records->stops.clear();
        addRun(std::string("run-") + c.requested + std::string(tool_permission_mode::rawValue(c.from)));
        const std::int64_t revision = policy().revision();
        // The defaults file's name is taken by a folder that is not empty: no
        // write can replace it.
        std::filesystem::remove(file);
        std::filesystem::create_directories(file / "occupied");
        set(Json{{"mode", c.requested}, {"conversationId", "c-1"}});
        if (!presenter.sheets.empty()) {
            presenter.click(1);  // 允许并记住
            dispatch::drainMain();
        }
        // A row narrows exactly when its mode in force changes: workspace to ask ends in ask,
        // while a failed workspace to full stays in workspace.
        const bool narrowed = c.after != c.from;
        const Json refused = failure();
        EXPECT_EQ(refused["code"], c.code);
        if (narrowed) {
            EXPECT_EQ(refused["mode"], c.requested);
        } else {
            EXPECT_FALSE(refused.contains("mode"));
        }
        // Asks again through the page method, to show that the mode in force is what the page sees
        // although the file could not be written.
        call("getToolPermissionMode", Json::object());
        EXPECT_EQ(result()["mode"], tool_permission_mode::rawValue(c.after));
        EXPECT_EQ(policy().revision(), revision + (narrowed ? 1 : 0));
        EXPECT_EQ(records->stops.size(), narrowed ? 1u : 0u);
        EXPECT_EQ(eventsOfKind("tool_permission_changed").size(), narrowed ? 1u : 0u);
    }
}

TEST_F(PermissionModeMethodsTest, NarrowingHasTheCloudBridgeRefreshItsAuthority) {
    auto cloud = std::make_shared<FakeCloudBridge>();
    host->setCloudBridge(cloud);
    // Set on the policy directly, which does not reach the bridge, so the counts below start from
    // zero.
    startIn(Mode::full);
    set(Json{{"mode", "workspace"}});
    EXPECT_EQ(cloud->journal->count("cloud.refreshAuthority"), 1u);
    set(Json{{"mode", "workspace"}});
    EXPECT_EQ(cloud->journal->count("cloud.refreshAuthority"), 1u) << "the same mode again narrows nothing";
    set(Json{{"mode", "ask"}});
    EXPECT_EQ(cloud->journal->count("cloud.refreshAuthority"), 2u);
}

TEST_F(PermissionModeMethodsTest, ADeclinedOrStaleWideningIsNotConfirmedAndChangesNothing) {
    const Json notConfirmed = error("PERMISSION_NOT_CONFIRMED", "The requested permission scope was not enabled.");
    startIn(Mode::ask);

    set(Json{{"mode", "full"}});
    presenter.click(0);  // 取消
    dispatch::drainMain();
    EXPECT_EQ(failure(), notConfirmed);

    // Another account signs in while the prompt is up: the prompt goes at the
    // next tick.
    set(Json{{"mode", "full"}});
    // Nobody clicks in this part: the account change alone makes the prompt stale, and the tick
    // takes it down and answers the page.
    ASSERT_EQ(presenter.sheets.size(), 1u);
    fakes.account->userId = "user-2";
    tick();
    EXPECT_TRUE(presenter.sheets.empty());
    EXPECT_EQ(failure(), notConfirmed);
    fakes.account->userId = "user-1";

    // Any change of the rules while it is up makes it stale too.
    set(Json{{"mode", "workspace"}});
    policy().authorizeMcp();
    tick();
    EXPECT_EQ(failure(), notConfirmed);

    // A hidden window answers at once.
    visibleWindow->visible = false;
    set(Json{{"mode", "full"}});
    EXPECT_EQ(failure(), notConfirmed);
    visibleWindow->visible = true;

    // The account changed during the test, so user-1 is activated again before its mode is read.
    policy().activate("user-1");
    EXPECT_EQ(policy().currentMode(), Mode::ask);
    EXPECT_TRUE(eventsOfKind("tool_permission_changed").empty());
}

TEST_F(PermissionModeMethodsTest, WithoutAWindowWideningIsNotConfirmed) {
    startIn(Mode::ask);
    visibleWindow.reset();  // the window is gone
    set(Json{{"mode", "workspace"}});
    EXPECT_EQ(failure(), error("PERMISSION_NOT_CONFIRMED", "The requested permission scope was not enabled."));
    EXPECT_TRUE(presenter.shown.empty());
}

TEST_F(PermissionModeMethodsTest, ASecondWideningWhileTheFirstIsAskedIsRefusedAtOnce) {
    startIn(Mode::ask);
    set(Json{{"mode", "workspace"}});
    set(Json{{"mode", "full"}});
    // The second request is answered first, while the sheet of the first stays up. The title
    // checked below belongs to the workspace mode, which shows that the second request did not
    // replace it.
    EXPECT_EQ(failure(), error("PERMISSION_NOT_CONFIRMED", "The requested permission scope was not enabled."));
    EXPECT_EQ(policy().currentMode(), Mode::ask);
    ASSERT_EQ(presenter.sheets.size(), 1u);
    EXPECT_EQ(presenter.title(), "开启帮我批准？");
    presenter.click(1);
    dispatch::drainMain();
    EXPECT_EQ(result()["mode"], "workspace");
    EXPECT_EQ(replies().size(), 2u) << "each request answered once";
}

TEST_F(PermissionModeMethodsTest, TheConfirmationPromptTexts) {
    startIn(Mode::workspace);
    set(Json{{"mode", "full"}});
    ASSERT_EQ(presenter.sheets.size(), 1u);
    const platform::PromptContent& shown = presenter.sheets.front().content;
    EXPECT_EQ(shown.messageText, "开启完全访问权限？");
    EXPECT_EQ(shown.informativeText,
              std::string(tool_permission_mode::summary(Mode::full)) +
                  "\n对当前账号和这台设备保存，重启后保持。可在设置 › 本机权限撤销；停止、账号切换及运行失效始终优先于记住允许。");
    // The order matters beyond the wording: the other tests answer by index, 0 to cancel and 1 to
    // allow.
    ASSERT_EQ(shown.buttons.size(), 2u);
    EXPECT_EQ(shown.buttons[0].title, "取消");
    EXPECT_EQ(shown.buttons[1].title, "允许并记住");
    EXPECT_EQ(shown.style, platform::PromptStyle::Warning);
}

// No conversation is named, so the bindings are not consulted: any-root is echoed although nothing
// is bound to it. The slash makes the second root malformed, which turns it into null without
// failing the request. Ask to ask avoids a prompt.
TEST_F(PermissionModeMethodsTest, TheReplyCarriesTheRootThePageGaveCheckedOnlyForForm) {
    startIn(Mode::ask);
    set(Json{{"mode", "ask"}, {"rootId", "any-root"}});
    EXPECT_EQ(result()["rootId"], "any-root");
    EXPECT_EQ(result()["workspaceBound"], true);
    set(Json{{"mode", "ask"}, {"rootId", "not/a/root"}});
    EXPECT_EQ(result()["rootId"], nullptr);
}

// Signing out narrows the mode in the shipped build as in the public one.
class SignOutPermissionModeTest : public PermissionModeMethodsTest, public ::testing::WithParamInterface<bool> {
protected:
    Info info() override { return {{"VelmoraPublicV1", GetParam()}}; }
};

INSTANTIATE_TEST_SUITE_P(Builds, SignOutPermissionModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& build) { return build.param ? "Public" : "Shipped"; });

TEST_P(SignOutPermissionModeTest, SigningOutSetsAskForNobodyAndEndsEveryRun) {
    startIn(Mode::full);
    addRun("run-1");
    // A run without a workspace root, to show that signing out ends those too.
    addRun("run-2", 3, std::nullopt);
    ASSERT_TRUE(fakes.account->onSignedOut);
    // The account must already read as signed out when the callback fires. The narrowing itself is
    // queued on the main queue, hence the drain before the checks.
    fakes.account->signedIn = false;
    fakes.account->onSignedOut();
    dispatch::drainMain();
    EXPECT_EQ(policy().currentMode(), Mode::ask);
    EXPECT_EQ(defaults->string("VelmoraToolPermissionMode"), std::optional<std::string>("ask"));
    EXPECT_EQ(records->stops.size(), 2u);
    // No page request caused this change, so the event has no conversationId.
    EXPECT_EQ(eventsOfKind("tool_permission_changed"),
              (std::vector<Json>{Json{{"kind", "tool_permission_changed"},
                                      {"mode", "ask"},
                                      {"permissionMode", "ask"},
                                      {"generation", 3}}}));
}

TEST_P(SignOutPermissionModeTest, SigningOutEndsEveryRunEvenWhenTheModeCannotBeStored) {
    startIn(Mode::full);
    addRun("run-1");
    // Done after `startIn`, so that full was stored normally and only the write made by the
    // sign-out fails.
    std::filesystem::remove(defaultsFolder.path() / "defaults.json");
    std::filesystem::create_directories(defaultsFolder.path() / "defaults.json" / "occupied");
    fakes.account->signedIn = false;
    fakes.account->onSignedOut();
    dispatch::drainMain();
    EXPECT_EQ(policy().currentMode(), Mode::ask);
    EXPECT_EQ(records->stops.size(), 1u);
    EXPECT_EQ(eventsOfKind("tool_permission_changed").size(), 1u);
}

// A sign-in made after the sign-out that has taken effect by the time the
// sign-out's narrowing runs keeps its account's own mode, for the same
// account and another; the runs the sign-out ended still end.
TEST_P(SignOutPermissionModeTest, ASignInThatTookEffectFirstKeepsItsAccountsMode) {
    for (const char* account : {"user-1", "user-2"}) {
        SCOPED_TRACE(account);
        defaults->set(DesktopToolPermissionPolicy::accountKey("user-2"), "workspace");
        fakes.account->userId = "user-1";
        fakes.account->signedIn = true;
        startIn(Mode::full);
        records->stops.clear();
        addRun("run-1");
        // The order is the point: the callback queues the narrowing, and the new sign-in is in
        // place before the drain runs it. Draining between the two would test a plain sign-out
        // instead.
        fakes.account->signedIn = false;
        fakes.account->onSignedOut();
        fakes.account->userId = account;
        fakes.account->signedIn = true;
        dispatch::drainMain();
        // user-1 keeps the full mode from `startIn`, and user-2 gets the workspace mode stored
        // above. The stored value is checked as well, so an ask written under the account's key
        // would be caught.
        const Mode expected = std::string(account) == "user-1" ? Mode::full : Mode::workspace;
        EXPECT_EQ(policy().currentMode(), expected);
        EXPECT_EQ(defaults->string(DesktopToolPermissionPolicy::accountKey(account)),
                  std::optional<std::string>(std::string(tool_permission_mode::rawValue(expected))));
        EXPECT_EQ(records->stops.size(), 1u);
    }
}

}  // namespace
}  // namespace velmora::testing
