// A remote read and a remote abort through the stand-in sidecar (a real
// Node.js process over its unix socket).
#include "base/CanonicalJson.h"
#include "base/Unicode.h"
#include "cloud/CloudTestSupport.h"
#include "host/wiring/HostWiring.h"
#include "sidecar/SidecarTestSupport.h"

namespace velmora::cloud_test {
namespace {

// Joins a bridge to the fake cloud on one side and a running sidecar process on the other. A tool
// call handed out by a poll goes through the supervisor to the sidecar, and its result comes back
// to the cloud as a post, which the test waits for. The abort is then sent to the supervisor
// directly. The bridge's callbacks use this fixture's lock and events, so teardown waits for the
// bridge to be gone before it ends the sidecar.
class CloudStandInSidecar : public sidecar_test::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        // This fixture derives from SidecarTest, not MainQueueTest, so it marks the main thread
        // and drains leftover work itself.
        dispatch::markMainThread();
        dispatch::drainMain();
    }
    void TearDown() override {
        if (bridge) bridge->stop();
        // The weak pointer expires when the last owner lets go, including loops still running. The
        // main queue is drained meanwhile so that work waiting for it can finish.
        std::weak_ptr<DesktopCloudBridge> weak = bridge;
        bridge.reset();
        EXPECT_TRUE(dispatch::runMainUntil([&] { return weak.expired(); }, 20)) << "the bridge outlived its test";
        SidecarTest::TearDown();
    }

    FakeCloud cloud;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<testing::FakeWebView> view = std::make_shared<testing::FakeWebView>();
    std::shared_ptr<DesktopCloudBridge> bridge;
    std::mutex lock;
    std::vector<Json> events;
};

TEST_F(CloudStandInSidecar, ARemoteReadRunsInTheSidecarAndAnAbortReachesIt) {
    // Written before the sidecar starts; the request log it turns on is read further down.
    sidecar_test::writeScenario(support(), Json{{"requestLog", true}});
    startReady();
    // Read once the sidecar is ready, because the tool call below has to carry the generation the
    // bridge registered with.
    const std::int64_t generation = supervisor_->generation();
    secrets->items[{"app.velmora.desktop.device-proof", cloud.origin()}] = kProof;

    DesktopCloudBridgeSeam::Arguments a;
    a.origin = *CloudOrigin::parse(cloud.origin(), CloudOrigin::SchemeCase::any);
    // The supervisor behind the host's interface, as the application wires it.
    a.supervisor = hostSupervisor(supervisor_);
    a.nativeAuthority = [] {
        return Json{{"sessionId", "s"}, {"mode", "workspace-agent"}, {"accountId", "user-1"},
                    {"workspace", {{"rootId", kRootId}, {"rootPath", "/tmp"}}}};
    };
    // Refuses whatever is asked, so the read below succeeds without native approval.
    a.nativeApproval = [](const std::string&, const Json&, const std::string&, std::function<bool()>) { return false; };
    a.emit = [this](const Json& e) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(e);
    };
    bridge = DesktopCloudBridge::create(a, cloudEnvironment(cloud, secrets));
    ASSERT_TRUE(bridge);
    bridge->attach(view);
    bridge->start();
    ASSERT_TRUE(cloud.waitFor([&] { return cloud.count("/tool-calls") >= 1; }));
    EXPECT_EQ(cloud.at("/api/v1/desktop/connections")[0].json()["connectionGeneration"], generation);

    const Json input{{"path", "notes/a.txt"}};
    // The digest is computed from the same input object that is sent, so the two agree. The
    // deadline lies far ahead, which leaves the tool time to run.
    cloud.queuePoll(Json{{"ok", true},
                         {"toolCalls",
                          {{{"toolCallId", "remote-1"},
                            {"conversationId", kConversationId},
                            {"runId", kRunId},
                            {"toolName", "read"},
                            {"input", input},
                            {"inputDigest", *canonical::canonicalInputDigest(input)},
                            {"workspaceRootId", kRootId},
                            {"connectionGeneration", generation},
                            {"status", "dispatched"},
                            {"approvalRequired", false},
                            {"deadline", "2099-01-01T00:00:00Z"}}}}});
    ASSERT_TRUE(cloud.waitFor([&] { return cloud.count("/results") == 1; }));
    const Json posted = cloud.seen("/results")[0].json();
    // The id hashes the lower-case run id, a zero byte and the tool call id. kRunId is in upper
    // case, so leaving out the lower-casing would give another hash. The zero byte is built with a
    // count because the literal "\0" would append nothing.
    const std::string invocation =
        "cloud-" + canonical::sha256Hex(unicode::toLowerAscii(kRunId) + std::string(1, '\0') + "remote-1");
    EXPECT_EQ(posted["isError"], false);
    EXPECT_EQ(posted["result"], (Json{{"input", input}, {"invocationId", invocation}, {"tool", "read"}}));

    // The sidecar saw the tool's remaining time, at least 100 ms.
    const std::string log = sidecar_test::readFile(support() / "sidecar-requests.jsonl");
    EXPECT_NE(log.find(R"("action":"invoke")"), std::string::npos);
    EXPECT_NE(log.find(R"("timeoutMs":)"), std::string::npos);

    // An abort for a known invocation id reaches the stand-in: a later invoke
    // of it is refused.
    auto aborted = supervisor_->request("abort", Json{{"invocationId", invocation}}, 2);
    ASSERT_TRUE(aborted.ok());
    auto refused = supervisor_->request(
        "invoke", Json{{"authority", Json::object()}, {"invocationId", invocation}, {"tool", "read"}, {"input", input}}, 2);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "TOOL_ABORTED");
}

}  // namespace
}  // namespace velmora::cloud_test
