// The engine interface the agent browser holds, run against the runtime (on a
// fake browser process) and against the fake engine its tests use: both must
// keep the same rules, or those tests would prove nothing.
#include <gtest/gtest.h>

#include "ChromiumTestSupport.h"
#include "FakeChromium.h"
#include "support/FakeBrowserEngine.h"

namespace velmora::chromium {
namespace {

// The parameter picks the engine: true for the runtime on a fake process, false for the fake
// engine. The test body sees the shared interface alone, so it cannot ask more of one than of the
// other.
class EngineContractTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The runtime refuses a start from any thread but the main one, so the test's thread takes
        // that part. The drain clears what an earlier test left queued.
        dispatch::markMainThread();
        dispatch::drainMain();
        if (GetParam()) {
            fakeProcess_ = velmora::testing::FakeChromium::make();
            VNBrowserRuntime::Environment environment;
            environment.launcher = fakeProcess_->launcher();
            environment.chromiumPath = "/bin/true";
            environment.temporaryFolder = scratch_.path();
            environment.configHome = scratch_.path() / "config";
            engine_ = VNBrowserRuntime::create(environment);
        } else {
            engine_ = std::make_shared<velmora::testing::FakeBrowserEngine>();
        }
    }
    void TearDown() override {
        // Released before the drain, so that work its end puts on the main queue runs while
        // `host_` and the folder still exist.
        engine_.reset();
        dispatch::drainMain();
    }
    std::string path(const std::string& relative) const { return (scratch_.path() / relative).string(); }
    // Gives 0 for a start that was accepted, so that results compare as plain numbers.
    int startCode(const std::string& root) {
        auto started = engine_->startWithProfilePath(root);
        return started.ok() ? 0 : started.error().code;
    }

    velmora::testing::TempDir scratch_;
    // Null for the fake engine. The launcher holds the process weakly, so this member is what
    // keeps it alive.
    std::shared_ptr<velmora::testing::FakeChromium> fakeProcess_;
    std::shared_ptr<VNBrowserEngine> engine_;
    velmora::testing::FakeSurfaceHost host_;
};

// Walks one engine through its whole life; the steps build on each other, so their order matters.
TEST_P(EngineContractTest, StartCreateNavigateShutDown) {
    EXPECT_FALSE(engine_->isStarted());
    // A relative root is refused without using up the engine: the next start succeeds.
    EXPECT_EQ(startCode("relative"), 2);
    EXPECT_EQ(startCode(path("root")), 0);
    // The engine comes up in the background (the fake one at once).
    EXPECT_TRUE(dispatch::runMainUntil([&] { return engine_->isStarted(); }, testing::kWaitBoundSeconds));
    // Resolves to the root already in use, so it is accepted again, while a different root gets 3.
    EXPECT_EQ(startCode(path("root/x/..")), 0);
    EXPECT_EQ(startCode(path("other")), 3);

    // A profile has to lie inside the started root.
    auto outside = engine_->createBrowser(host_, platform::Rect{0, 0, 1024, 768}, path("elsewhere/a"), nullptr);
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().code, 7);

    std::vector<std::string> reports;
    auto created = engine_->createBrowser(host_, platform::Rect{0, 0, 1024, 768}, path("root/account/default"),
                                          [&](const std::string& state) { reports.push_back(state); });
    ASSERT_TRUE(created.ok());
    auto view = created.value();
    EXPECT_FALSE(view->isVisible());
    auto state = json::parse(view->stateJSON());
    ASSERT_TRUE(state);
    for (const char* key : {"engine", "engineVersion", "url", "title", "isLoading", "canGoBack", "canGoForward",
                            "error", "closed"}) {
        EXPECT_TRUE(json::member(*state, key)) << key;
    }
    EXPECT_EQ(json::string(*state, "url"), "about:blank");
    EXPECT_FALSE(view->engineLost());
    EXPECT_EQ(view->committedURL(), "about:blank");

    auto refused = view->navigate("ftp://example.com/");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, 9);
    ASSERT_TRUE(view->navigate("https://example.com/").ok());
    // Nothing drains the main queue since `navigate`, so the new address must be reported before
    // that call returns.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(json::string(*json::parse(reports.back()), "url"), "https://example.com/");

    view->setFrame(platform::Rect{10, 20, 300, 200});
    EXPECT_EQ(view->frame(), (platform::Rect{10, 20, 300, 200}));
    view->setVisible(true);
    EXPECT_TRUE(view->isVisible());

    std::vector<int> order;
    // Both callers must be told, in the order they asked, even though the second comes while the
    // first shutdown may still be under way.
    engine_->shutdownWithCompletion([&] { order.push_back(1); });
    engine_->shutdownWithCompletion([&] { order.push_back(2); });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return order.size() == 2; }, testing::kWaitBoundSeconds));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(engine_->isStarted());
    // The test still holds the view, which must outlast the shutdown and say that it is closed.
    EXPECT_EQ(json::boolean(*json::parse(view->stateJSON()), "closed"), true);
    // Even the same root, accepted twice above, is refused after a shutdown.
    EXPECT_EQ(startCode(path("root")), 2);
    std::optional<std::string> answer;
    view->performAgentActionJSON(R"({"action":"read"})", [&](const std::string& t) { answer = t; });
    // Checked without draining the queue: a closed view answers within the call, so no caller is
    // left waiting.
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::string(*json::parse(*answer), "error"), "browser_busy_or_invalid");
}

// Names the two runs by engine, so a failure reads as ending in "/Runtime" or "/Fake" rather than
// in a bare index.
INSTANTIATE_TEST_SUITE_P(RuntimeAndFake, EngineContractTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Runtime" : "Fake"; });

}  // namespace
}  // namespace velmora::chromium
