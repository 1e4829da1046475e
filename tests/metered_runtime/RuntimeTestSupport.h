// A fixture that builds the metered runtime against
// the fake service, under the fake clock, with the test's thread as the main
// thread. Runtime calls block, so tests run them on a worker (`offMain`) and
// drain the main queue until they finish.
#pragma once

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/Uuid.h"
#include "metered/runtime/DesktopPublicRuntime.h"
#include "support/FakeMeteredService.h"
#include "support/ScriptedSidecar.h"
#include "support/MainQueueFixture.h"

namespace velmora::testing {

class RuntimeTest : public FakeClockTest {
protected:
    static constexpr const char* kRun = "8d7c6b5a-4f3e-4d2c-8b1a-0f9e8d7c6b5a";
    static constexpr const char* kOtherRun = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
    static constexpr const char* kModel = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";

    void SetUp() override {
        FakeClockTest::SetUp();
        runtime_ = makeRuntime();
    }
    void TearDown() override {
        runtime_.reset();
        // A renewal already on its way posts its request here; answer it
        // while the fake service still exists.
        dispatch::runMainUntil([] { return false; }, 0.05);
        FakeClockTest::TearDown();
    }

    std::shared_ptr<DesktopPublicRuntime> makeRuntime(DesktopPublicRuntime::Options options = {}) {
        DesktopPublicRuntime::Collaborators c;
        c.request = service.channel();
        c.supervisor = sidecar;
        c.approval = [](const std::string&, std::int64_t, const std::string&, const Json&) { return true; };
        c.skill = [](const std::string&, const Json&) -> HostResult<Json> { return Json::object(); };
        c.browserTool = browserTool;
        c.observe = [this](const Json& event) {
            std::lock_guard<std::mutex> guard(observedMutex_);
            observed_.push_back(event);
        };
        c.onLeaseLost = [this](const std::string& runId, std::int64_t generation) {
            std::lock_guard<std::mutex> guard(observedMutex_);
            leaseLost_.emplace_back(runId, generation);
        };
        if (!options.transport) {
            options.transport = [] { return DesktopLocalTransport::load(VELMORA_TEST_RESOURCES); };
        }
        return DesktopPublicRuntime::make(std::move(c), std::move(options));
    }

    // Runs `work` on a worker thread while the main queue is drained here.
    template <class F>
    auto offMain(F work, double realTimeout = 10.0) -> decltype(work()) {
        return testing::offMain(std::move(work), realTimeout, "the runtime call did not finish");
    }
    // Starts `work` on a worker; the test drives it.
    template <class F>
    auto background(F work) {
        return std::async(std::launch::async, std::move(work));
    }
    template <class Future>
    static bool ready(Future& future) {
        return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }
    void waitFor(const std::function<bool()>& condition, double realTimeout = 10.0) {
        ASSERT_TRUE(dispatch::runMainUntil(condition, realTimeout)) << "condition never held";
    }

    Json startArgs(const std::string& runId = kRun) const {
        return Json{{"runId", runId},
                    {"authority", {{"accountId", FakeMeteredService::kAccount}, {"browserAllowed", false}}},
                    {"conversationId", "conversation-1"},
                    {"prompt", "Hello"},
                    {"modelId", kModel},
                    {"history", Json::array()}};
    }
    Json admit(const std::string& runId = kRun) {
        auto outcome = offMain([&] { return runtime_->start(startArgs(runId), 1); });
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().code);
        return outcome ? *outcome : Json();
    }

    std::vector<Json> observed(const std::string& kind = "") {
        std::lock_guard<std::mutex> guard(observedMutex_);
        std::vector<Json> out;
        for (const auto& e : observed_) {
            if (kind.empty() || json::string(e, "kind") == kind) out.push_back(e);
        }
        return out;
    }
    std::vector<std::pair<std::string, std::int64_t>> leaseLost() {
        std::lock_guard<std::mutex> guard(observedMutex_);
        return leaseLost_;
    }

    FakeMeteredService service;
    std::shared_ptr<ScriptedSidecar> sidecar = std::make_shared<ScriptedSidecar>();
    std::optional<Json> browserTool;
    std::shared_ptr<DesktopPublicRuntime> runtime_;

public:
    Json history = Json::array();

private:
    std::mutex observedMutex_;
    std::vector<Json> observed_;
    std::vector<std::pair<std::string, std::int64_t>> leaseLost_;
};

}  // namespace velmora::testing
