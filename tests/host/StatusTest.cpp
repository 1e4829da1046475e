// Runtime status, capabilities, the runtime descriptor and the redacted
// diagnostics.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "host/HostTestSupport.h"

namespace velmora::testing {
namespace {

// Fixture for the status and capability calls. The host is built but not started, so what the
// tests see comes from the fakes and from state they set themselves, without a start-up running
// alongside.
class StatusTest : public HostTest {
protected:
    // These two values come back in the runtime status as productVersion "1.2.3" and buildNumber
    // "45".
    Info info() override {
        return {{"CFBundleShortVersionString", std::string("1.2.3")}, {"CFBundleVersion", std::string("45")}};
    }
    void SetUp() override {
        HostTest::SetUp();
        makeHost();
    }
    // The sidecar answers "capabilities" and "runtime.descriptor".
    void sidecarUp(Json capabilities = {{"surface", "desktop"}, {"mode", "chat"}, {"tools", Json::array()},
                                        {"sessionId", "s-1"}}) {
        // The answer is captured by value, since requests arrive after this helper has returned.
        // Calling the helper again replaces the answer for later requests.
        fakes.supervisor->respond = [capabilities](const std::string& action, const Json&) -> HostResult<Json> {
            if (action == "capabilities") return capabilities;
            if (action == "runtime.descriptor") return Json{{"runtime", "node"}, {"version", "20"}};
            // Any other action fails, so a test that sends an unexpected request does not get a
            // plausible answer by accident.
            return fail("IPC_REQUEST_FAILED", "Unexpected action.");
        };
    }
};

TEST_F(StatusTest, RuntimeStatusBeforeTheFirstGeneration) {
    call("runtimeStatus");
    // The reply is read without waiting: the status is answered within the call itself, unlike
    // capabilities and diagnostics, which wait for the sidecar in the background.
    Json status = lastReply()["result"];
    const Json expected = {
        {"agentStatus", "starting"},
        {"credentialStatus", "unknown"},
        {"startupStages", Json::array()},
        {"productVersion", "1.2.3"},
        {"buildNumber", "45"},
        {"buildSha", ""},
        {"mode", "chat"},
        {"workspaceSelected", false},
        {"sandboxReady", false},
        {"sandboxKind", "docker-digest"},
        {"appSandboxEnabled", false},
        {"lastErrorCode", nullptr},
        {"lastRunId", nullptr},
        {"modelLabel", ""},
        {"providerLabel", ""},
        {"modelId", ""},
        {"generation", 3},
        {"runtimeKind", "desktop-private-sidecar"},
        {"transportKind", "unix-domain-socket"},
        {"ownerDevBuild", false},
        {"settingsNotice", nullptr},
        {"workspacesNotice", nullptr},
        {"scheduledTasksNotice", nullptr},
        {"skillsNotice", nullptr},
        {"browserNotice", nullptr},
    };
    // The whole object is compared, so a member added to the status has to be added here too. That
    // makes anything newly shown to the page a deliberate choice.
    EXPECT_EQ(status, expected);
}

// A settings file found unusable at start is said in the status, and so in
// the diagnostics the page copies (its new name only, never its folder).
TEST_F(StatusTest, ASettingsFileSetAsideAtStartIsInTheStatusAndTheDiagnostics) {
    struct Case {
        UserDefaults::Recovery recovery;
        Json notice;
    };
    // With a new file name the notice carries "setAsideAs"; without one the member is left out
    // altogether, not sent as null.
    const Case cases[] = {
        {{"SETTINGS_FILE_SET_ASIDE", "defaults.json.unreadable-2"},
         {{"code", "SETTINGS_FILE_SET_ASIDE"}, {"setAsideAs", "defaults.json.unreadable-2"}}},
        {{"SETTINGS_FILE_UNUSABLE", std::nullopt}, {{"code", "SETTINGS_FILE_UNUSABLE"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recovery.code);
        auto components = fakes.components();
        // The recovery is copied into the callback, which the host may call at a later time than
        // this statement.
        components.settingsRecovery = [recovery = c.recovery] { return std::optional(recovery); };
        // The old host goes before its successor is built, so two hosts do not share the same
        // fakes at once.
        host.reset();
        makeHost(std::move(components));
        call("runtimeStatus");
        EXPECT_EQ(lastReply()["result"]["settingsNotice"], c.notice);
        // The status reply is cleared away so that the wait below counts only the diagnostics
        // reply.
        clearEvaluations();
        call("copyRedactedDiagnostics");
        waitForReplies(1);
        // The diagnostics are JSON written into a string member, so they need a second parse
        // before the notice can be looked up.
        const auto copied = json::parse(lastReply()["result"].value("text", ""));
        ASSERT_TRUE(copied);
        EXPECT_EQ((*copied)["settingsNotice"], c.notice);
    }
}

// What the agent browser's engine cannot follow is in the status while the
// browser is there; no browser, no notice.
TEST_F(StatusTest, TheAgentBrowsersNoticeIsInTheStatusWhileItsBridgeIsThere) {
    // A minimal bridge whose notice the test can change from outside. Its other methods give fixed
    // answers, as only engineNotice() matters here.
    struct NoticingBridge final : DesktopBrowserBridgeSeam {
        void performAgent(const std::string&, const std::string&, std::int64_t, const Json&, std::function<bool()>,
                          std::function<void(Json)> completion) override {
            completion(Json{{"error", "browser_unavailable"}});
        }
        Json endAgentRun(const std::string&) override { return Json::object(); }
        Json engineNotice() const override { return notice; }
        Json notice = nullptr;
    };
    auto bridge = std::make_shared<NoticingBridge>();
    host->setBrowserBridge(bridge);
    call("runtimeStatus");
    EXPECT_EQ(lastReply()["result"]["browserNotice"], nullptr);
    // The notice is set on a bridge the host already has, so the status must ask for it on each
    // call and not keep what it read when the bridge was set.
    bridge->notice = Json{{"code", "BROWSER_PROXY_SIGN_IN_UNSUPPORTED"}, {"proxy", "proxy.example:3128"}};
    call("runtimeStatus");
    EXPECT_EQ(lastReply()["result"]["browserNotice"], bridge->notice);
    // This lets go of the test's reference, and the notice is expected to vanish with it. The host
    // therefore must not keep the browser bridge alive, in contrast to the cloud bridge, which
    // later tests hand over without keeping.
    bridge.reset();
    call("runtimeStatus");
    EXPECT_EQ(lastReply()["result"]["browserNotice"], nullptr);
}

TEST_F(StatusTest, RuntimeStatusFollowsHostState) {
    // The state is changed directly and the report read straight from the session, so this covers
    // how the report is put together without the page's call in between.
    auto& s = host->state();
    s.agentStatus = "ready";
    s.mode = DesktopMode::workspaceAgent;
    fakes.workspaces->workspaceURL = "/home/user/project";
    fakes.workspaces->workspaceRootId = "root-1";
    s.lastErrorCode = "IPC_TIMEOUT";
    // The model's label reaches the status through the run reports' remembered selection, not
    // through a field of the host state.
    host->runReports().rememberSelection(Json{{"selection", {{"label", "Model"}}}});
    s.startupStages.push_back(Json{{"stage", "ipc_health"}, {"state", "complete"}, {"generation", 3}});
    // The generation is read from the supervisor when the report is made, so 9 appears at once.
    fakes.supervisor->generationValue = 9;
    Json status = host->session().publicRuntimeStatus();
    EXPECT_EQ(status["agentStatus"], "ready");
    EXPECT_EQ(status["mode"], "workspace-agent");
    EXPECT_EQ(status["workspaceSelected"], true);
    EXPECT_EQ(status["lastErrorCode"], "IPC_TIMEOUT");
    EXPECT_EQ(status["modelLabel"], "Model");
    EXPECT_EQ(status["generation"], 9);
    EXPECT_EQ(status["startupStages"].size(), 1u);
    // Whether a workspace is selected, never where.
    EXPECT_EQ(status.dump().find("/home/user/project"), std::string::npos);
    // The search goes through the whole written report, so a path or root id leaking through any
    // member, even a new one, would be found.
    EXPECT_EQ(status.dump().find("root-1"), std::string::npos);
}

// The page's reply is written from text kept between calls: after every kind
// of change to the start-up stages it is still the report as it stands, in
// its order, and a report that cannot be written fails closed without
// leaving the next one stale.
TEST_F(StatusTest, TheStatusReplyIsTheReportAsItStandsAfterEveryChangeOfTheStages) {
    // A reference to the live list: the steps change it behind the host's back, with no call that
    // could announce the change to whatever text is kept.
    auto& stages = host->state().startupStages;
    const auto record = [](const std::string& stage, int elapsed) {
        return Json{{"stage", stage}, {"state", "complete"}, {"generation", 1}, {"elapsedMs", elapsed}};
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        bool answered;
    };
    // The steps build on each other and must stay in order: the list holds 0, 1, 1, 23, 23, 23,
    // 22, 22, 23, 22 and 0 records. The changes in place keep the count the same, so comparing
    // sizes alone would miss them. The byte 0xff cannot occur in UTF-8, which makes that one
    // report unwritable.
    const Step steps[] = {
        {"no stages", [] {}, true},
        {"one appended", [&] { stages.push_back(record("launch", 1)); }, true},
        {"asked again unchanged", [] {}, true},
        {"many appended", [&] { for (int i = 0; i < 22; ++i) stages.push_back(record("s" + std::to_string(i), i)); }, true},
        {"a member changed in place", [&] { stages[3]["elapsedMs"] = 99; }, true},
        {"a member added in place", [&] { stages[5]["code"] = "OK"; }, true},
        {"the oldest dropped", [&] { stages.erase(stages.begin()); }, true},
        {"one replaced by an equal-sized other", [&] { stages.back() = record("other", 7); }, true},
        {"a stage that is not UTF-8", [&] { stages.push_back(record(std::string("bad\xff"), 0)); }, false},
        {"that stage gone again", [&] { stages.pop_back(); }, true},
        {"all cleared", [&] { stages.clear(); }, true},
    };
    host->state().agentStatus = "ready";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Replies pile up over the steps, so each step waits for one more than there were before
        // its own call.
        const std::size_t before = replies().size();
        call("runtimeStatus");
        waitForReplies(before + 1);
        const Json reply = replies().back();
        EXPECT_EQ(reply["id"], lastCallId());
        EXPECT_EQ(reply["ok"], step.answered);
        if (step.answered) {
            EXPECT_EQ(reply["result"], host->session().publicRuntimeStatus());
            // Comparing the written text as well checks that kept and fresh text agree in the
            // order of members, not just in their values.
            EXPECT_EQ(json::write(reply["result"]), json::write(host->session().publicRuntimeStatus()));
        } else {
            // A report that cannot be written is still answered, with "ok" false and no partial
            // result, so the page is not left waiting.
            EXPECT_FALSE(reply.contains("result"));
        }
    }
}

TEST_F(StatusTest, CapabilitiesComeFromTheSidecarWithTheCloudAdditions) {
    sidecarUp();
    call("capabilities");
    waitForReplies(1);
    EXPECT_EQ(lastReply()["result"]["sessionId"], "s-1");  // no cloud bridge: unchanged

    auto request = fakes.supervisor->recorded().back();
    EXPECT_EQ(request.action, "capabilities");
    // Capabilities are given 30 s, against the 5 s of the runtime descriptor.
    EXPECT_EQ(request.timeout, 30);
    // The request carries the authority that the host is acting under, so the sidecar can answer
    // for the current mode and session.
    EXPECT_EQ(request.payload["authority"]["mode"], "chat");
    EXPECT_EQ(request.payload["authority"]["sessionId"], fakes.supervisor->sessionId());

    host->setCloudBridge(std::make_shared<FakeCloudBridge>());
    call("capabilities");
    waitForReplies(2);
    Json capabilities = lastReply()["result"];
    // Once a cloud bridge is set, the sidecar's own session id no longer reaches the page; the
    // connection's details are there instead.
    EXPECT_FALSE(capabilities.contains("sessionId"));
    EXPECT_EQ(capabilities["connectionId"], "connection-1");
    EXPECT_EQ(capabilities["cloudConnected"], true);

    sidecarUp(Json::array({1, 2}));  // not an object
    call("capabilities");
    waitForReplies(3);
    // An answer that is not an object counts as having no members, so what remains is just what
    // the bridge adds.
    EXPECT_EQ(lastReply()["result"], (Json{{"connectionId", "connection-1"}, {"cloudConnected", true}}));
}

// The authority the sidecar acts under, from the host's current mode, folder,
// root id, bindings and account.
TEST_F(StatusTest, AuthorityNamesTheAccountAndTheWorkspaceOnlyWhenBothAreKnown) {
    const std::string project = "/home/user/project";
    const std::string defaultFolder = host->defaultWorkspaceURL().string();
    // Binds the folder and root id to a conversation's project. This is where the display name
    // "Alpha" comes from in the case that uses both.
    fakes.workspaces->conversationWorkspaces["c-1"] = {{"path", project}, {"rootId", "root-1"}, {"projectName", "Alpha"}};
    struct Case {
        const char* name;
        bool signedIn;
        DesktopMode mode;
        std::optional<std::string> folder;
        std::optional<std::string> rootId;
        Json workspace;
        const char* accountId;
    };
    // The workspace is null unless folder and root id are both set, whoever is signed in. Host
    // commands are allowed only in the agent mode case. An unbound folder is named after its last
    // part, so "/srv/other/" gives "other". The trailing slash does not stop the default folder
    // from being recognised, yet rootPath keeps it as given.
    const Case cases[] = {
        {"nothing chosen, signed out", false, DesktopMode::chat, {}, {}, nullptr, ""},
        {"folder without a root id", true, DesktopMode::chat, project, {}, nullptr, "user-1"},
        {"root id without a folder", true, DesktopMode::chat, {}, "root-1", nullptr, "user-1"},
        {"bound project, agent mode", true, DesktopMode::workspaceAgent, project, "root-1",
         Json{{"rootId", "root-1"}, {"rootPath", project}, {"shellSandboxReady", true},
              {"hostCommandsAllowed", true}, {"displayName", "Alpha"}, {"kind", "selected"}},
         "user-1"},
        {"unbound folder, read-only mode", false, DesktopMode::workspaceReadonly, "/srv/other/", "root-2",
         Json{{"rootId", "root-2"}, {"rootPath", "/srv/other/"}, {"shellSandboxReady", true},
              {"hostCommandsAllowed", false}, {"displayName", "other"}, {"kind", "selected"}},
         ""},
        {"the default folder", false, DesktopMode::chat, defaultFolder + "/", "root-3",
         Json{{"rootId", "root-3"}, {"rootPath", defaultFolder + "/"}, {"shellSandboxReady", true},
              {"hostCommandsAllowed", false}, {"displayName", "Default"}, {"kind", "default"}},
         ""},
    };
    // Set once for all cases, which is why shellSandboxReady is true wherever a workspace is
    // named.
    host->state().shellSandboxReady = true;
    for (const Case& c : cases) {
        fakes.account->signedIn = c.signedIn;
        host->state().mode = c.mode;
        fakes.workspaces->workspaceURL = c.folder ? std::optional<fs::path>(*c.folder) : std::nullopt;
        fakes.workspaces->workspaceRootId = c.rootId;
        // The authority is asked for anew in each case on the same host, so nothing from the case
        // before may linger in it.
        Json authority = host->session().authority();
        EXPECT_EQ(authority["sessionId"], fakes.supervisor->sessionId()) << c.name;
        EXPECT_EQ(authority["mode"], std::string(rawValue(c.mode))) << c.name;
        EXPECT_EQ(authority["accountId"], c.accountId) << c.name;
        EXPECT_EQ(authority["workspace"], c.workspace) << c.name;
    }
}

TEST_F(StatusTest, SidecarFailuresReachThePageWithTheirCode) {
    call("capabilities");
    call("runtimeDescriptor");
    waitForReplies(2);
    // The two requests run in the background and may finish in either order. Both are expected to
    // carry the same error, so the loop need not know which reply is which.
    for (const Json& reply : replies()) {
        EXPECT_EQ(reply["error"], (Json{{"code", "IPC_UNAVAILABLE"}, {"message", "The local agent is not running."}}));
    }
}

TEST_F(StatusTest, RuntimeDescriptorIsPassedThrough) {
    sidecarUp();
    call("runtimeDescriptor");
    waitForReplies(1);
    EXPECT_EQ(lastReply()["result"], (Json{{"runtime", "node"}, {"version", "20"}}));
    EXPECT_EQ(fakes.supervisor->recorded().back().timeout, 5);
}

TEST_F(StatusTest, RedactedDiagnosticsAreSortedStatusWithTheDescriptor) {
    // The sidecar is down first and up second, as sidecarUp() is not undone. While it is down the
    // diagnostics are still delivered, merely without the descriptor.
    for (bool up : {false, true}) {
        if (up) sidecarUp();
        clearEvaluations();
        call("copyRedactedDiagnostics");
        waitForReplies(1);
        Json reply = lastReply();
        ASSERT_EQ(reply["ok"], true);
        std::string text = reply["result"]["text"];
        auto parsed = json::parse(text).value();
        EXPECT_EQ(parsed.contains("descriptor"), up);
        if (up) {
            EXPECT_EQ(parsed["descriptor"]["runtime"], "node");
        }
        // Members in sorted order, compact.
        std::vector<std::string> keys;
        for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        // No space may occur anywhere in the text, which rules out indentation and padding, and
        // also means that no value reported in this fixture may contain one.
        EXPECT_EQ(text.find(' '), std::string::npos);
        // "agentStatus" sorts ahead of "appSandboxEnabled", so it has to come first.
        EXPECT_EQ(keys.front(), "agentStatus");
    }
}

TEST_F(StatusTest, CapabilitiesChangedCarriesTheSidecarsAnswer) {
    sidecarUp();
    // This answer goes to the page as an event, not as a reply to a call, hence the checks on
    // events() in this test.
    host->runtimeStatusMethods().emitPublicCapabilities();
    runUntil([&] { return events().size() == 1; });
    EXPECT_EQ(events()[0]["capabilities"],
              (Json{{"surface", "desktop"}, {"mode", "chat"}, {"tools", Json::array()}, {"sessionId", "s-1"}}));
    auto request = fakes.supervisor->recorded().back();
    EXPECT_EQ(request.action, "capabilities");
    EXPECT_EQ(request.payload["authority"]["accountId"], "user-1");

    host->setCloudBridge(std::make_shared<FakeCloudBridge>());
    host->runtimeStatusMethods().emitPublicCapabilities();
    // Events are not cleared in between, so the second announcement is awaited as event number
    // two.
    runUntil([&] { return events().size() == 2; });
    EXPECT_EQ(events()[1]["capabilities"], (Json{{"surface", "desktop"},
                                                 {"mode", "chat"},
                                                 {"tools", Json::array()},
                                                 {"connectionId", "connection-1"},
                                                 {"cloudConnected", true}}));
}

// With no sidecar to ask, the host puts together a basic answer with an empty list of tools and
// still lets the cloud bridge add to it, so the page learns of the connection.
TEST_F(StatusTest, CapabilitiesChangedFallsBackWhenTheSidecarIsDown) {
    host->setCloudBridge(std::make_shared<FakeCloudBridge>());
    host->runtimeStatusMethods().emitPublicCapabilities();
    runUntil([&] { return events().size() == 1; });
    EXPECT_EQ(events()[0],
              (Json{{"kind", "capabilities_changed"},
                    {"capabilities", Json{{"surface", "desktop"},
                                          {"mode", "chat"},
                                          {"tools", Json::array()},
                                          {"connectionId", "connection-1"},
                                          {"cloudConnected", true}}}}));
}

TEST_F(StatusTest, WorkStartedForAGoneHostDoesNothing) {
    std::promise<void> release;
    // A shared future, because the callback is copyable and serves both requests: each has to wait
    // for the same release.
    auto released = release.get_future().share();
    fakes.supervisor->respond = [released](const std::string&, const Json&) -> HostResult<Json> {
        released.wait();
        return Json::object();
    };
    host->runtimeStatusMethods().sendRuntimeDescriptor("late");
    host->runtimeStatusMethods().sendCapabilities("late");
    dispatch::drainMain();
    // The host goes while both requests are still blocked in the supervisor. The work that wakes
    // up afterwards has no host to report to and must cope with that.
    host.reset();
    release.set_value();
    // Give the background work time to finish and post nothing.
    for (int i = 0; i < 50; ++i) {
        // Up to 50 rounds of at least 2 ms give some 100 ms of real time. Draining the main queue
        // in each round would run a late reply if one had been posted, and so expose it.
        dispatch::drainMain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(evaluatedCount(), 0u);
}

// A cloud bridge that holds `publicCapabilities` until released, so the
// background work holds the host while the test lets its own reference go.
class HoldingCloudBridge : public FakeCloudBridge {
public:
    // Called by the background work while it holds the host. The flag is raised before the wait,
    // so the test knows from then on that the reference is held.
    Json publicCapabilities(Json local) override {
        entered = true;
        released.wait();
        return FakeCloudBridge::publicCapabilities(std::move(local));
    }
    std::atomic<bool> entered{false};
    std::promise<void> release;
    // Initialised from release, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    std::shared_future<void> released = release.get_future().share();
};

// Records on which thread it was destroyed (with the host that owns it).
struct DestructionProbe {
    explicit DestructionProbe(std::atomic<int>& onMain) : onMain_(onMain) {}
    // Writes 1 on the main thread and 0 on any other. The test starts from -1, which therefore
    // means that the probe still exists.
    ~DestructionProbe() { onMain_ = dispatch::isMainThread() ? 1 : 0; }
    std::atomic<int>& onMain_;
};

// The host's state belongs to the main thread: when background work holds
// the last reference, the host is still destroyed there.
TEST_F(StatusTest, BackgroundWorkHoldingTheLastReferenceLetsTheHostGoOnTheMainThread) {
    using Work = std::function<void(DesktopAgentHost&)>;
    const std::pair<const char*, Work> cases[] = {
        {"emitPublicCapabilities", [](DesktopAgentHost& h) { h.runtimeStatusMethods().emitPublicCapabilities(); }},
        {"sendCapabilities", [](DesktopAgentHost& h) { h.runtimeStatusMethods().sendCapabilities("c"); }},
    };
    for (const auto& [name, work] : cases) {
        SCOPED_TRACE(name);
        // The case before has given its host away, so the second one needs a new host.
        if (!host) makeHost();
        sidecarUp();
        std::atomic<int> destroyedOnMain{-1};
        DesktopHostShellServices services;
        // The probe lives in the capture of a callback that the host owns. It is held by a shared
        // pointer so that copies of the callback share one probe, and its destructor runs once,
        // when the last copy goes.
        services.applyPresentationTheme = [probe = std::make_shared<DestructionProbe>(destroyedOnMain)](
                                              const std::string&) {};
        // Moved, so the test keeps no copy of the callback that would keep the probe alive after
        // the host.
        host->setShellServices(std::move(services));
        // The test keeps its own reference to the bridge, because it still uses entered and
        // release after giving up the host.
        auto bridge = std::make_shared<HoldingCloudBridge>();
        host->setCloudBridge(bridge);

        work(*host);
        // The host may be let go only once the work is known to be inside the bridge; earlier, the
        // test's reference could still be the last one and the case would prove nothing.
        runUntil([&] { return bridge->entered.load(); });
        host.reset();
        // Still -1: the background work alone keeps the host alive at this point.
        EXPECT_EQ(destroyedOnMain.load(), -1);
        bridge->release.set_value();
        // The destruction has to be handed over to the main thread, so the test keeps that thread
        // going until the probe reports.
        runUntil([&] { return destroyedOnMain.load() != -1; });
        EXPECT_EQ(destroyedOnMain.load(), 1);
    }
}

}  // namespace
}  // namespace velmora::testing
