// Runtime status, capabilities, the runtime descriptor and the redacted
// diagnostics.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "host/HostTestSupport.h"

namespace velmora::testing {
namespace {

using Info = std::map<std::string, TempBundle::Value>;

class StatusTest : public HostTest {
protected:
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
        fakes.supervisor->respond = [capabilities](const std::string& action, const Json&) -> HostResult<Json> {
            if (action == "capabilities") return capabilities;
            if (action == "runtime.descriptor") return Json{{"runtime", "node"}, {"version", "20"}};
            return fail("IPC_REQUEST_FAILED", "Unexpected action.");
        };
    }
};

TEST_F(StatusTest, RuntimeStatusBeforeTheFirstGeneration) {
    call("runtimeStatus");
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
    };
    EXPECT_EQ(status, expected);
}

TEST_F(StatusTest, RuntimeStatusFollowsHostState) {
    auto& s = host->state();
    s.agentStatus = "ready";
    s.mode = DesktopMode::workspaceAgent;
    s.workspaceURL = "/home/user/project";
    s.workspaceRootId = "root-1";
    s.lastErrorCode = "IPC_TIMEOUT";
    s.lastModelLabel = "Model";
    s.startupStages.push_back(Json{{"stage", "ipc_health"}, {"state", "complete"}, {"generation", 3}});
    fakes.supervisor->generationValue = 9;
    Json status = host->publicRuntimeStatus();
    EXPECT_EQ(status["agentStatus"], "ready");
    EXPECT_EQ(status["mode"], "workspace-agent");
    EXPECT_EQ(status["workspaceSelected"], true);
    EXPECT_EQ(status["lastErrorCode"], "IPC_TIMEOUT");
    EXPECT_EQ(status["modelLabel"], "Model");
    EXPECT_EQ(status["generation"], 9);
    EXPECT_EQ(status["startupStages"].size(), 1u);
    // Whether a workspace is selected, never where.
    EXPECT_EQ(status.dump().find("/home/user/project"), std::string::npos);
    EXPECT_EQ(status.dump().find("root-1"), std::string::npos);
}

TEST_F(StatusTest, CapabilitiesComeFromTheSidecarWithTheCloudAdditions) {
    sidecarUp();
    call("capabilities");
    waitForReplies(1);
    EXPECT_EQ(lastReply()["result"]["sessionId"], "s-1");  // no cloud bridge: unchanged

    auto request = fakes.supervisor->recorded().back();
    EXPECT_EQ(request.action, "capabilities");
    EXPECT_EQ(request.timeout, 30);
    EXPECT_EQ(request.payload["authority"]["mode"], "chat");
    EXPECT_EQ(request.payload["authority"]["sessionId"], fakes.supervisor->sessionId());

    host->setCloudBridge(std::make_shared<FakeCloudBridge>());
    call("capabilities");
    waitForReplies(2);
    Json capabilities = lastReply()["result"];
    EXPECT_FALSE(capabilities.contains("sessionId"));
    EXPECT_EQ(capabilities["connectionId"], "connection-1");
    EXPECT_EQ(capabilities["cloudConnected"], true);

    sidecarUp(Json::array({1, 2}));  // not an object
    call("capabilities");
    waitForReplies(3);
    EXPECT_EQ(lastReply()["result"], (Json{{"connectionId", "connection-1"}, {"cloudConnected", true}}));
}

TEST_F(StatusTest, SidecarFailuresReachThePageWithTheirCode) {
    call("capabilities");
    call("runtimeDescriptor");
    waitForReplies(2);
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
        EXPECT_EQ(text.find(' '), std::string::npos);
        EXPECT_EQ(keys.front(), "agentStatus");
    }
}

TEST_F(StatusTest, CapabilitiesChangedFallsBackWhenTheSidecarIsDown) {
    host->setCloudBridge(std::make_shared<FakeCloudBridge>());
    host->emitPublicCapabilities();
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
    auto released = release.get_future().share();
    fakes.supervisor->respond = [released](const std::string&, const Json&) -> HostResult<Json> {
        released.wait();
        return Json::object();
    };
    host->sendRuntimeDescriptor("late");
    host->sendCapabilities("late");
    dispatch::drainMain();
    host.reset();
    release.set_value();
    // Give the background work time to finish and post nothing.
    for (int i = 0; i < 50; ++i) {
        dispatch::drainMain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(evaluatedCount(), 0u);
}

}  // namespace
}  // namespace velmora::testing
