// The page method dispatcher: which messages are answered, the gates and
// their refusals, and the method table.
#include <fstream>
#include <regex>
#include <sstream>

#include "host/HostTestSupport.h"
#include "host/PageMethodTable.h"

namespace velmora::testing {
namespace {

// Checked in two ways below: against the replies a signed-out page gets, and against the table's
// session flags. A method that gains or loses its session gate must be changed here too.
const std::set<std::string> kSessionFree = {
    "accountRequest",    "signInWithProvider", "openLegalDocument",    "capabilities", "runtimeDescriptor",
    "runtimeStatus",     "setWindowDragRegion", "setWindowChrome",     "setPresentationTheme",
    "getUpdateStatus",   "abortRun",           "subscriptionAbortRun", "cancelUpdate"};

// Methods that refuse a call without arguments (importSkill: without a file
// panel, which this host has not; putUserModel and testUserModel: without a
// saved connection).
const std::set<std::string> kArgumentsRequired = {
    "setPresentationTheme", "writeClipboardText",        "setLaunchAtLogin", "findHostSkill",
    "readHostSkillResource", "importSkill",              "installCatalogSkill", "setDiagnosticsPreferences",
    "openLegalDocument",    "putUserModel",              "testUserModel",       "setUpdatePreferences",
    "saveMcpConfiguration", "removeMcpConfiguration",    "connectMcp",          "disconnectMcp",
    "mcpStatus",            "callMcpTool",               "connectNativePiMcp",  "disconnectNativePiMcp",
    "nativePiMcpStatus",    "pasteNativePiMcpCallback",
    // One input object, checked before anything is sent.
    "quoteInspirationContent", "getInspirationContentPreview", "createInspirationContent", "getInspirationContent",
    "reconcileInspirationContent", "recognizeInspirationContentImage", "quoteInspirationTranscript",
    "createInspirationTranscript", "getInspirationTranscript", "pollInspirationTranscript", "queryResourceTrends",
    "extractKnowledgePDF", "exportCopyPDF"};

// The host starts as an ordinary, not public, build with a signed-in account. Tests that need the
// public build switch to it themselves.
class DispatcherTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        makeHost();
    }
    // Sets the bundle's values before making the new host, and clears the replies of the old one,
    // so that tests which wait for a number of replies count from zero.
    void usePublicBuild() {
        bundle().setInfo({{"VelmoraCloudOrigin", std::string("https://cloud.example")}, {"VelmoraPublicV1", true}});
        clearEvaluations();
        makeHost();
    }
};

// nested(3) gives "[[[]]]". The text is built without recursion, so even a million levels cost
// only a string of two million bytes.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A message is addressed when its id and method can be read as strings. Without them there is
// nobody to answer and the host stays silent; with them, even unreadable arguments must get a
// reply, or the page would wait for ever.
TEST_F(DispatcherTest, AnswersOnlyAddressedRequests) {
    // Left without its closing brace, so that each case can either close it or add arguments
    // first.
    const std::string ok = R"({"id":"a","method":"runtimeStatus")";
    struct Case {
        std::string body;
        std::optional<std::string> code;  // nullopt: no reply; "" a success reply
    };
    // Duplicate keys count: a second id of 5 silences a message that began with a good one.
    // Arguments of the wrong type, such as 5 or null, do not fail this method. Eight megabytes of
    // text and 100 levels of nesting pass, while 200 levels are refused. A message cut short
    // inside its arguments is answered, but one cut short before them is not.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"not json", std::nullopt},
        {"[]", std::nullopt},
        {"null", std::nullopt},
        {R"("runtimeStatus")", std::nullopt},
        {"{}", std::nullopt},
        {R"({"id":1,"method":"runtimeStatus"})", std::nullopt},
        {R"({"id":null,"method":"runtimeStatus"})", std::nullopt},
        {R"({"id":"a"})", std::nullopt},
        {R"({"id":"a","method":7})", std::nullopt},
        {R"({"method":"runtimeStatus"})", std::nullopt},
        {R"({"id":"a","method":"runtimeStatus","id":5})", std::nullopt},
        {R"({"id":"\ud800","method":"runtimeStatus"})", std::nullopt},
        {"{\"id\":\"\xff\",\"method\":\"runtimeStatus\"}", std::nullopt},
        {R"({"id":"a","method":"runtimeStatus")", std::nullopt},  // cut short outside the arguments
        {"[" + nested(100000) + "]", std::nullopt},
        {ok + "}", ""},
        {ok + R"(,"args":5})", ""},
        {ok + R"(,"args":null})", ""},
        {ok + R"(,"args":[{"big":")" + std::string(8 << 20, 'x') + R"("}]})", ""},
        {ok + R"(,"args":)" + nested(100) + "}", ""},
        // Arguments that cannot be read: an answer, never silence.
        {ok + R"(,"args":[")" + "\\ud800" + R"("]})", "INVALID_INPUT"},
        {ok + ",\"args\":[\"\xff\xfe\"]}", "INVALID_INPUT"},
        {ok + R"(,"args":)" + nested(200) + "}", "INVALID_INPUT"},
        {ok + R"(,"args":)" + nested(1000000) + "}", "INVALID_INPUT"},
        {ok + R"(,"args":[1,2)", "INVALID_INPUT"},
        // Longer than any message the page needs: refused unparsed.
        {ok + R"(,"args":[")" + std::string(DesktopAgentHost::kMaxPageMessageBytes, 'x') + R"("]})", "INVALID_INPUT"},
    };
    for (const auto& c : cases) {
        clearEvaluations();
        post(c.body);
        auto all = replies();
        // Some bodies are megabytes long, so failures show only their first 80 characters.
        std::string label = c.body.substr(0, 80);
        if (!c.code) {
            EXPECT_TRUE(all.empty()) << label;
            continue;
        }
        // Exactly one reply, checked before it is indexed.
        ASSERT_EQ(all.size(), 1u) << label;
        EXPECT_EQ(all[0]["id"], "a") << label;
        if (c.code->empty()) {
            EXPECT_EQ(all[0]["ok"], true) << label;
        } else {
            EXPECT_EQ(all[0]["error"]["code"], *c.code) << label;
            // Compared in both directions: the size message must appear for the body over the
            // limit and for no other refused body. The million-level case, for example, is refused
            // with a different text.
            const bool tooLarge = c.body.size() > DesktopAgentHost::kMaxPageMessageBytes;
            EXPECT_EQ(all[0]["error"]["message"] == "The request is too large.", tooLarge) << label;
        }
    }
}

// The same valid body is sent each time, so only the handler name or the sender can make the
// difference.
TEST_F(DispatcherTest, IgnoresOtherHandlersAndUntrustedSenders) {
    const std::string body = R"({"id":"a","method":"runtimeStatus","args":[]})";
    host->userContentController(platform::ScriptMessage{"velmoraBrowser", body, packagedFrame()});
    auto subframe = packagedFrame();
    // The packaged origin is not enough; the message must also come from the main frame.
    subframe.isMainFrame = false;
    post(body, subframe);
    post(body, platform::FrameInfo{true, "https://evil.example/", "https", "evil.example", 0});
    // Anything still queued is run first, so that a late reply would be counted.
    dispatch::drainMain();
    EXPECT_EQ(evaluatedCount(), 0u);
    // The same body from the remote interface is answered, which shows that the silence above was
    // not due to the message.
    post(body, remoteFrame());
    EXPECT_EQ(replies().size(), 1u);
}

// While signed out, an unknown name gets the same refusal as a real method. Only after signing in
// does it get METHOD_DENIED.
TEST_F(DispatcherTest, TheSessionGateComesFirst) {
    fakes.account->signedIn = false;
    struct Case {
        std::string method;
        std::string code;
    };
    // abortRun needs no session, so it gets past the gate and fails later with its own code.
    const Case cases[] = {
        {"startRun", "authentication_required"},
        {"listScheduledTasks", "authentication_required"},
        {"noSuchMethod", "authentication_required"},
        {"abortRun", "DESKTOP_AGENT_FAILED"},
    };
    for (const auto& c : cases) {
        call(c.method);
        EXPECT_EQ(lastReply()["error"]["code"], c.code) << c.method;
    }
    // The loop ends with abortRun, so this is the text of its reply.
    EXPECT_EQ(lastReply()["error"]["message"], "abortRun is not available yet.");
    auto signedOut = replies()[0]["error"];
    EXPECT_EQ(signedOut, error("authentication_required", "Sign in to Velmora first."));

    fakes.account->signedIn = true;
    // Names are matched exactly, including case, and an empty name is simply unknown.
    for (const char* unknown : {"noSuchMethod", "RuntimeStatus", "runtimestatus", ""}) {
        call(unknown);
        EXPECT_EQ(lastReply()["error"], error("METHOD_DENIED", "Desktop bridge method denied.")) << unknown;
    }
}

TEST_F(DispatcherTest, SignedOutPagesReachOnlyTheThirteenSessionFreeMethods) {
    fakes.account->signedIn = false;
    for (const PageMethod& method : pageMethods()) {
        // Cleared for each method, so that the wait below is for one reply.
        clearEvaluations();
        call(std::string(method.name));
        // Some methods finish their work away from the main thread, so the reply may not be there
        // when the call returns.
        runUntil([&] { return replies().size() == 1; });
        // The code alone would not do, because the resource session check uses the same code with
        // the text "Sign in to Velmora again."
        bool refused = replies()[0]["error"]["code"] == "authentication_required" &&
                       replies()[0]["error"]["message"] == "Sign in to Velmora first.";
        // Fails both when a listed method is refused and when an unlisted one gets through.
        EXPECT_EQ(refused, !kSessionFree.count(std::string(method.name))) << method.name;
    }
}

// Calls every row of the table without arguments and sorts the replies by the reason each method
// has for its answer. The order of the branches matters: methods that need arguments are taken out
// first and only have to fail, whatever their code.
TEST_F(DispatcherTest, EveryMethodAnswersOnceWhenItsGatesPass) {
    usePublicBuild();
    std::size_t expected = 0;
    for (const PageMethod& method : pageMethods()) {
        call(std::string(method.name));
        ++expected;
        // Waiting for the running total before the next call keeps one reply to one call and in
        // order.
        runUntil([&] { return replies().size() == expected; });
        Json reply = lastReply();
        // The ids count up from 1 with each call, so the third method's reply must carry
        // "native-1-3".
        EXPECT_EQ(reply["id"], "native-1-" + std::to_string(expected));
        if (kArgumentsRequired.count(std::string(method.name))) {
            EXPECT_EQ(reply["ok"], false) << method.name;
        } else if (method.name == "installUpdate") {
            // Nothing is ready to install.
            EXPECT_EQ(reply["error"]["code"], "UPDATE_BUSY");
        } else if (reply["ok"] == false && reply["error"]["code"] == "DESKTOP_AGENT_FAILED") {
            // Aliases are answered by the method they stand for.
            static const std::map<std::string, std::string> kAliases = {
                {"getToolPermission", "getToolPermissionMode"},
                {"setToolPermission", "setToolPermissionMode"},
                {"retryLastFailed", "retryInterruptedRun"}};
            // For example, getToolPermission is answered with "getToolPermissionMode is not
            // available yet."
            auto alias = kAliases.find(std::string(method.name));
            const std::string answering = alias == kAliases.end() ? std::string(method.name) : alias->second;
            EXPECT_EQ(reply["error"]["message"], answering + " is not available yet.");
        } else if (method.name == "chooseImagesForText") {
            // No recogniser in this fixture.
            EXPECT_EQ(reply["error"]["code"], "ocr_unavailable");
        } else if (method.name == "spaceSyncAction") {
            // No cloud bridge in this fixture.
            EXPECT_EQ(reply["error"]["code"], "DESKTOP_OFFLINE");
        } else {
            // Answered by the host itself (status) or the sidecar (down here).
            EXPECT_TRUE(reply["ok"] == true || reply["error"]["code"] == "IPC_UNAVAILABLE") << reply.dump();
        }
    }
    // One more drain after the last method, so that a second reply to an earlier call would show
    // in the count.
    dispatch::drainMain();
    EXPECT_EQ(replies().size(), expected);
    // The table test below holds the same number, so adding or removing a method means changing
    // both.
    EXPECT_EQ(expected, 122u);
}

// Each method keeps its own refusal for the remote interface, and the page sees that exact code
// and text.
TEST_F(DispatcherTest, RemoteInterfaceRefusals) {
    struct Case {
        std::string method;
        Json error;
    };
    // This fixture is not a public build either, so the diagnostics, content and ranking rows
    // would be refused here even from the packaged page. ContentMethodsTest uses a public build to
    // show the effect of the frame alone on rankings and extraction.
    const Case cases[] = {
        {"setPresentationTheme", error("INVALID_REQUEST", "Invalid presentation theme.")},
        {"writeClipboardText", error("INVALID_INPUT", "Expected local clipboard text up to 4 MB.")},
        {"notifyTaskComplete", error("METHOD_DENIED", "Notifications require the packaged local UI.")},
        {"requestNotificationPermission", error("METHOD_DENIED", "Notifications require the packaged local UI.")},
        {"getLaunchAtLogin", error("METHOD_DENIED", "Login items require the packaged local UI.")},
        {"openLoginItemsSettings", error("METHOD_DENIED", "Login items require the packaged local UI.")},
        {"getDiagnosticsPreferences", error("METHOD_DENIED", "Public diagnostics are not enabled.")},
        {"readRunDiagnostics", error("METHOD_DENIED", "Run diagnostics require the packaged local UI.")},
        {"generateConversationTitle", error("METHOD_DENIED", "Conversation naming requires the packaged local UI.")},
        {"storeUserApiKey", error("METHOD_DENIED", "Provider credentials require the packaged local UI.")},
        {"revealUserApiKey", error("METHOD_DENIED", "Credential reveal requires the packaged local UI.")},
        {"runScheduledTaskNow", error("METHOD_DENIED", "Scheduled tasks require the packaged local UI.")},
        {"browseWorkspace", error("METHOD_DENIED", "Workspace browsing requires the local desktop UI.")},
        {"openWorkspaceFile", error("METHOD_DENIED", "Opening project files requires the local desktop UI.")},
        {"bindWorkspaceProject", error("METHOD_DENIED", "Projects require the local desktop UI.")},
        {"toolPermissionModes", error("METHOD_DENIED", "This Native-only action requires the packaged local UI.")},
        {"readHostSkillResource", error("METHOD_DENIED", "This Native-only action requires the packaged local UI.")},
        {"getToolPermission", error("METHOD_DENIED", "Tool permissions require the packaged local UI.")},
        {"setToolPermission", error("METHOD_DENIED", "Tool permissions require the packaged local UI.")},
        {"openFullDiskAccessSettings", error("METHOD_DENIED", "System permissions require the packaged local UI.")},
        {"importSkill", error("METHOD_DENIED", "Skill import requires the packaged local UI.")},
        {"installCatalogSkill", error("METHOD_DENIED", "Skill installation requires the packaged local UI.")},
        {"pasteNativePiMcpCallback", error("METHOD_DENIED", "Sign in and use the packaged local UI.")},
        {"callMcpTool", error("METHOD_DENIED", "Sign in and use the packaged local UI.")},
        {"removeMcpConfiguration", error("METHOD_DENIED", "MCP configuration requires the packaged local UI.")},
        {"installUpdate", error("METHOD_DENIED", "Updates require the packaged local UI.")},
        {"getUpdateStatus", error("METHOD_DENIED", "Updates require the packaged local UI.")},
        {"reconcileInspirationContent", error("invalid_request", "Select a supported source and content job.")},
        {"pollInspirationTranscript", error("METHOD_DENIED", "Source extraction requires the packaged local UI.")},
        {"queryResourceTrends", error("unavailable", "Public rankings require the Velmora account service.")},
        {"extractKnowledgePDF", error("invalid_request", "Select a PDF in the local app.")},
        {"exportCopyPDF", error("invalid_request", "Export a document from the local app.")},
        {"chooseImagesForText", error("ocr_invalid_request", "Choose images from the packaged local UI.")},
    };
    for (const auto& c : cases) {
        // No arguments are given, yet methods such as callMcpTool answer with the interface
        // refusal and not with a complaint about their input.
        call(c.method, Json::array(), remoteFrame());
        EXPECT_EQ(lastReply()["error"], c.error) << c.method;
    }
    // Arguments that the packaged page would have had accepted change nothing.
    call("setPresentationTheme", Json::array({Json{{"theme", "dark"}}}), remoteFrame());
    EXPECT_EQ(lastReply()["error"], error("INVALID_REQUEST", "Invalid presentation theme."));
    call("writeClipboardText", Json::array({Json{{"text", "copied"}}}), remoteFrame());
    EXPECT_EQ(lastReply()["error"], error("INVALID_INPUT", "Expected local clipboard text up to 4 MB."));
    // The write claim is answered, never refused; no run has handed the page
    // a write, so no nonce is allowed from either interface.
    for (const auto& frame : {remoteFrame(), packagedFrame()}) {
        call("claimAppLibraryWrite", Json::array({Json{{"nonce", "n"}, {"operationKey", "k"}, {"digest", "d"}}}),
             frame);
        // The denial is part of a successful result, so a page has to read allowed; ok alone does
        // not tell it whether it may write.
        EXPECT_EQ(lastReply()["result"], (Json{{"allowed", false}}));
        EXPECT_EQ(lastReply()["ok"], true);
    }
    // Methods without the packaged-interface gate work from the remote page.
    call("chooseWorkspace", Json::array(), remoteFrame());
    // This is the method's own answer, which shows that no gate stopped the call.
    EXPECT_EQ(lastReply()["error"]["message"], "chooseWorkspace is not available yet.");
}

// Being free of the session gate does not lift the other gates. Both calls are made signed out, so
// the interface is the only difference between the refusal and the success.
TEST_F(DispatcherTest, SessionFreeUpdateMethodsStillNeedThePackagedInterface) {
    fakes.account->signedIn = false;
    for (const char* method : {"cancelUpdate", "getUpdateStatus"}) {
        call(method, Json::array(), remoteFrame());
        EXPECT_EQ(lastReply()["error"], error("METHOD_DENIED", "Updates require the packaged local UI.")) << method;
        call(method);
        EXPECT_EQ(lastReply()["ok"], true) << method;
    }
}

TEST_F(DispatcherTest, AccountAndResourceSessionGates) {
    // Signed in, but the resource session has lapsed.
    fakes.account->resourceSession.reset();
    struct Case {
        std::string method;
        Json args;
        Json error;
    };
    // The order of checks shows in chooseImagesForText: with an argument it is refused for its
    // input, and only without one does the lapsed session come to light. The other methods fold
    // the missing session or the wrong build into their one general refusal.
    const Case cases[] = {
        {"connectMcp", Json::array(), error("METHOD_DENIED", "Sign in and use the packaged local UI.")},
        {"listNativePiMcp", Json::array(), error("METHOD_DENIED", "Sign in and use the packaged local UI.")},
        {"extractKnowledgePDF", Json::array(), error("invalid_request", "Select a PDF in the local app.")},
        {"chooseImagesForText", Json::array(), error("authentication_required", "Sign in to Velmora again.")},
        {"chooseImagesForText", Json::array({Json::object()}),
         error("ocr_invalid_request", "Choose images from the packaged local UI.")},
        // Not the public build: V fails before R.
        {"getInspirationContent", Json::array(), error("invalid_request", "Select a supported source and content job.")},
        {"resourceTrendsStatus", Json::array(),
         error("unavailable", "Public rankings require the Velmora account service.")},
    };
    for (const auto& c : cases) {
        call(c.method, c.args);
        EXPECT_EQ(lastReply()["error"], c.error) << c.method;
    }
}

// The same call from the same page is refused before the switch to the public build and answered
// after it, so the store's presence decides.
TEST_F(DispatcherTest, DiagnosticsStoreGate) {
    call("readRunDiagnostics");
    EXPECT_EQ(lastReply()["error"], error("METHOD_DENIED", "Run diagnostics require the packaged local UI."));
    call("setDiagnosticsPreferences");
    EXPECT_EQ(lastReply()["error"], error("METHOD_DENIED", "Public diagnostics are not enabled."));
    usePublicBuild();
    call("readRunDiagnostics");
    // The switch cleared the two refusals, so the first reply counted here is the store's.
    runUntil([&] { return replies().size() == 1; });
    EXPECT_EQ(lastReply()["ok"], true);
}

TEST_F(DispatcherTest, PublicDeviceGateAnswersWithTheAccountError) {
    usePublicBuild();
    // The whole object is compared, so the code, the status and the message, which is not ASCII,
    // must all come through unchanged.
    const Json accountError = {{"code", "device_revoked"}, {"message", "设备已停用"}, {"status", 403}};
    fakes.account->deviceError = accountError;
    // testUserModel also needs arguments, but none are given here and the device error still comes
    // first.
    for (const char* method : {"startRun", "retryLastFailed", "retryInterruptedRun", "testUserModel",
                               "subscriptionStartRun", "generateConversationTitle"}) {
        call(method);
        EXPECT_EQ(lastReply()["error"], accountError) << method;
    }
    // Six calls and six checks: each call asks exactly once, including retryLastFailed, which
    // stands for another method.
    EXPECT_EQ(fakes.account->deviceChecks, 6);
    // The packaged-interface gate is applied before the device check.
    call("generateConversationTitle", Json::array(), remoteFrame());
    EXPECT_EQ(lastReply()["error"]["code"], "METHOD_DENIED");
    // Unchanged, so the refused remote call never asked about the device.
    EXPECT_EQ(fakes.account->deviceChecks, 6);

    fakes.account->deviceError.reset();
    call("startRun", Json::array({Json{{"input", "hi"}}}));
    // With the error gone the call passes the gate and gets the method's own answer.
    EXPECT_EQ(lastReply()["error"]["message"], "startRun is not available yet.");
}

TEST_F(DispatcherTest, PollsNoteDeviceActivity) {
    call("pollEvents");
    call("subscriptionPollRun");
    call("inspectRun");
    // Three calls but two notes: looking at a run must not count as activity the way the polls do.
    // Only the total is checked.
    EXPECT_EQ(fakes.account->activityNotes, 2);
}

// Checks what each method asks of the sidecar: the action name, the time limit, the payload and
// the size limit of the response.
TEST_F(DispatcherTest, SidecarValueMethodsPassTheirRequests) {
    // Echoes each request as a success, so all three calls can complete.
    fakes.supervisor->respond = [](const std::string& action, const Json& payload) -> HostResult<Json> {
        return Json{{"action", action}, {"payload", payload}};
    };
    call("getPiAuthority");
    call("getPiModels");
    call("discoverUserModels", Json::array({Json{{"baseUrl", "https://models.example"}}}));
    // The sidecar's answers do not come back within the call, so the test waits for all three
    // before reading the records.
    waitForReplies(3);
    auto requests = fakes.supervisor->recorded();
    ASSERT_EQ(requests.size(), 3u);
    // Keyed by action, so the checks do not depend on the order in which the requests arrived.
    std::map<std::string, FakeSupervisor::Request> byAction;
    for (auto& r : requests) byAction[r.action] = r;
    EXPECT_EQ(byAction.at("authority.snapshot").timeout, 5);
    EXPECT_EQ(byAction.at("models.registry").timeout, 60);
    EXPECT_EQ(byAction.at("user-model.discover").timeout, 20);
    EXPECT_EQ(byAction.at("user-model.discover").payload, (Json{{"baseUrl", "https://models.example"}}));
    // 2 * 1024 * 1024 bytes, the same for all three actions.
    for (auto& r : requests) EXPECT_EQ(r.maxResponseBytes, 2'097'152u);
    for (const Json& reply : replies()) EXPECT_EQ(reply["ok"], true);
}

// Checks the table by itself, without a host, for rules that the dispatcher tests rely on.
TEST(PageMethodTableTest, RowsAreWellFormed) {
    const auto& methods = pageMethods();
    EXPECT_EQ(methods.size(), 122u);
    std::set<std::string> names;
    std::set<std::string> sessionFree;
    for (const PageMethod& m : methods) {
        // insert reports false in second when the name is already in the set.
        EXPECT_TRUE(names.insert(std::string(m.name)).second) << "duplicate " << m.name;
        if (!m.sessionGate) sessionFree.insert(std::string(m.name));
        EXPECT_NE(m.handler, nullptr) << m.name;
        // The device check may only be the last gate: in a row of three gates it must stand at
        // index 2. The cheaper refusals then come first and no device is checked for a call that
        // would be refused anyway.
        for (std::size_t i = 0; i < m.gates.size(); ++i) {
            if (m.gates[i] == PageGate::publicDevice) {
                EXPECT_EQ(i + 1, m.gates.size()) << m.name << ": the device check must come last";
            }
        }
        // A row with gates needs a refusal, or a failed gate would have nothing to answer with.
        // Rows without gates may leave it as none.
        if (!m.gates.empty()) {
            EXPECT_NE(m.refusal, PageRefusal::none) << m.name;
        }
        // Compares addresses, so the lookup must return this very row. It would also fail if an
        // earlier row had the same name.
        EXPECT_EQ(findPageMethod(m.name), &m);
    }
    EXPECT_EQ(sessionFree, kSessionFree);
}

// Keeps the page's script and the native table in step, so that no function lacks a row and no row
// lacks a function.
TEST(PageMethodTableTest, MatchesTheFunctionsOfTheBridgeScript) {
    // Kept in a named string because the regex iterators point into it for the whole loop.
    std::string source(DesktopAgentHost::bridgeScriptSource());
    // Finds a name after a line break and exactly four spaces, followed by a colon, a space and an
    // opening parenthesis, as in "runtimeStatus: (". It depends on the script's layout: a function
    // indented or written differently is not found, and its table row then looks unmatched.
    std::regex function(R"(\n    (\w+): \()");
    std::set<std::string> scriptFunctions;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), function); it != std::sregex_iterator(); ++it) {
        // Group 1 is the bare name, without the indent and the colon.
        scriptFunctions.insert((*it)[1]);
    }
    std::set<std::string> tableMethods;
    for (const PageMethod& m : pageMethods()) tableMethods.insert(std::string(m.name));
    // Sets are compared, so order plays no part and a difference on either side fails.
    EXPECT_EQ(scriptFunctions, tableMethods);
}

}  // namespace
}  // namespace velmora::testing
