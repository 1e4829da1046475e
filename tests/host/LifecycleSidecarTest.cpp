// The host's lifecycle with the real supervisor and the stand-in sidecar (a
// real Node.js process over a real unix socket): start-up to ready, a crash
// and the restarted generation, and a quit that leaves no process behind.
#include <csignal>

#include "host/HostTestSupport.h"
#include "host/wiring/HostWiring.h"
#include "support/Processes.h"

namespace velmora::testing {
namespace {

// Each test starts the host against a live sidecar process and follows it through the events the
// page receives and the host's own state. The sidecar is linked into the bundle before the host is
// built. sidecarPid notes each process it learns of, and TearDown stops the host and then requires
// all the noted processes to be gone, so a test has to ask for the pid of any process it wants
// covered.
class LifecycleSidecarTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        bundle().linkSidecar(VELMORA_TEST_NODE, VELMORA_TEST_SIDECAR_SCRIPT);
        makeHost(applicationHostComponents());
    }
    void TearDown() override {
        // The host stops before the check, or a sidecar that is still rightly running would count
        // as left over.
        if (host) host->stop();
        for (int pid : pids_) {
            EXPECT_TRUE(processGone(pid)) << "sidecar " << pid << " outlived its test";
            // A leftover is killed once the failure is recorded, so it does not run on into later
            // tests.
            if (!processGone(pid, 0)) ::kill(pid, SIGKILL);
        }
        HostTest::TearDown();
    }

    // The running sidecar's process id, from its health answer.
    int sidecarPid() {
        auto health = host->supervisor()->request("health", Json::object(), 2);
        EXPECT_TRUE(health.ok());
        int pid = health ? static_cast<int>(json::integer(*health, "pid").value_or(0)) : 0;
        // Zero means there was no usable answer. It is not kept, because kill with pid 0 in
        // TearDown would signal the test's own process group.
        if (pid > 0) pids_.insert(pid);
        return pid;
    }
    std::vector<Json> readyEvents() const {
        std::vector<Json> out;
        for (const Json& e : events()) {
            if (e["kind"] == "sidecar_ready") out.push_back(e);
        }
        return out;
    }

    std::set<int> pids_;
};

TEST_F(LifecycleSidecarTest, StartsReadyAndComesBackReadyAfterACrash) {
    // Read before the start: the first launch keeps this number and the restart adds one, so a
    // value of 1 gives ready events with 1 and then 2.
    const std::int64_t first = host->supervisor()->generation();
    host->start();
    runUntil([&] { return host->state().agentStatus == "ready"; }, 15);
    dispatch::drainMain();
    EXPECT_EQ(readyEvents(), (std::vector<Json>{Json{{"kind", "sidecar_ready"}, {"generation", first}}}));
    EXPECT_EQ(host->state().credentialStatus, "unconfigured");
    EXPECT_FALSE(host->state().shellSandboxReady);  // the stand-in has no sandbox

    const int pid = sidecarPid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    // Waits for the second ready event and not for the status, which could still read "ready" from
    // before the crash.
    runUntil([&] { return readyEvents().size() == 2; }, 15);
    EXPECT_EQ(readyEvents()[1]["generation"], first + 1);
    EXPECT_EQ(host->state().agentStatus, "ready");
    EXPECT_EQ(host->session().publicRuntimeStatus()["generation"], first + 1);
    std::vector<std::string> kinds;
    for (const Json& e : events()) kinds.push_back(e["kind"]);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "sidecar_restarted"), kinds.end());
    const int restarted = sidecarPid();
    EXPECT_NE(restarted, pid);
    EXPECT_TRUE(processGone(pid));
}

TEST_F(LifecycleSidecarTest, QuittingStopsTheSidecar) {
    host->start();
    runUntil([&] { return host->state().agentStatus == "ready"; }, 15);
    // Taken while the sidecar still runs; after the shutdown it could no longer answer.
    const int pid = sidecarPid();
    ASSERT_GT(pid, 0);

    bool quit = false;
    // Two callbacks in sequence: the end of the preparation begins the shutdown, and the end of
    // the shutdown sets quit.
    host->prepareForTermination([&] {
        host->beginOrderedShutdown([&] { quit = true; });
    });
    webView->answerCookieFlushes();
    runUntil([&] { return quit; }, 15);
    EXPECT_TRUE(processGone(pid, 0.5));
    dispatch::drainMain();
    // Its stop still reaches the page during the shutdown.
    auto seen = events();
    auto stopped = std::find_if(seen.begin(), seen.end(), [](const Json& e) { return e["kind"] == "sidecar_stopped"; });
    ASSERT_NE(stopped, seen.end());
    EXPECT_EQ((*stopped)["reason"], "intentional");
    EXPECT_EQ(host->state().agentStatus, "unavailable");
}

TEST_F(LifecycleSidecarTest, RestartFromTheMenuStartsANewGeneration) {
    host->start();
    runUntil([&] { return host->state().agentStatus == "ready"; }, 15);
    const std::int64_t first = host->supervisor()->generation();
    const int pid = sidecarPid();
    // Drops the first start's ready event, so the wait below cannot end early and index 0 is the
    // restarted generation.
    clearEvaluations();
    host->restartSidecarFromNativeMenu();
    runUntil([&] { return !readyEvents().empty(); }, 15);
    EXPECT_EQ(readyEvents()[0]["generation"], first + 1);
    EXPECT_TRUE(processGone(pid));
    // Called only to note the new process, so that TearDown checks it too.
    sidecarPid();
}

}  // namespace
}  // namespace velmora::testing
