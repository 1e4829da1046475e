// The install handshake with the real supervisor and the stand-in sidecar (a
// real Node.js process) and a fake page: a run in flight keeps the sidecar
// from going quiet; once idle, it exits cleanly before the install is
// accepted.
#include <csignal>

#include "base/Uuid.h"
#include "host/HostTestSupport.h"
#include "host/wiring/HostWiring.h"
#include "support/Processes.h"

namespace velmora::testing {
namespace {

class UpdateHandshakeSidecarTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        bundle().linkSidecar(VELMORA_TEST_NODE, VELMORA_TEST_SIDECAR_SCRIPT);
        auto components = applicationHostComponents();
        auto updaterRef = updater;
        components.updriftUpdater = [updaterRef] { return updaterRef; };
        auto account = fakes.account;  // signed in
        components.accountBridge = [account](DesktopAccountBridgeSeam::Arguments) { return account; };
        makeHost(components);
    }
    void TearDown() override {
        if (host) host->stop();
        if (pid_ > 0 && processAlive(pid_)) ::kill(pid_, SIGKILL);
        HostTest::TearDown();
    }

    Json install() {
        const std::size_t before = replies().size();
        call("installUpdate");
        runUntil([&] { return replies().size() > before || host->state().shuttingDown; }, 20);
        if (host->state().shuttingDown) {
            webView->answerCookieFlushes();
            runUntil([&] { return replies().size() > before; });
        }
        return lastReply();
    }

    std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>();
    int pid_ = 0;
};

TEST_F(UpdateHandshakeSidecarTest, TheSidecarGoesQuietAndExitsBeforeTheInstall) {
    host->start();
    runUntil([&] { return host->state().agentStatus == "ready"; }, 15);
    auto health = host->supervisor()->request("health", Json::object(), 2);
    ASSERT_TRUE(health);
    pid_ = static_cast<int>(json::integer(*health, "pid").value_or(0));
    ASSERT_GT(pid_, 0);

    updater->stateName = "ready";
    updater->calls.clear();
    webView->setFunctionResponder([](const FakeWebView::FunctionCall&) { return Result<std::string>(std::string(R"({"ready":true})")); });

    // A run in flight: the sidecar will not go quiet, and keeps running.
    const std::string runId = uuid::make();
    ASSERT_TRUE(host->supervisor()->request("run.start", Json{{"runId", runId}, {"prompt", "hello"}}, 5));
    EXPECT_EQ(install()["result"],
              (Json{{"accepted", false}, {"state", "ready"}, {"installable", true}, {"code", "UPDATE_BUSY"}}));
    EXPECT_TRUE(processAlive(pid_));
    EXPECT_FALSE(host->state().shuttingDown);
    EXPECT_TRUE(updater->calls.empty());

    // Once the run has ended, the sidecar goes quiet and exits cleanly.
    ASSERT_TRUE(host->supervisor()->request("abort_all", Json::object(), 5));
    EXPECT_EQ(install()["result"], (Json{{"accepted", true}, {"state", "waiting_for_exit"}, {"installable", false}}));
    EXPECT_FALSE(processAlive(pid_));
    EXPECT_TRUE(host->state().shuttingDown);
    EXPECT_EQ(updater->calls, std::vector<std::string>{"install"});
}

}  // namespace
}  // namespace velmora::testing
