// A metered runtime's surroundings with the real supervisor: a public build's
// bundle holding the request-size contract, the stand-in sidecar running with
// the system node and logging every request it gets, and the in-process fake
// service for the runtime's endpoints.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "metered/runtime/DesktopPublicRuntime.h"
#include "sidecar/SidecarTestSupport.h"
#include "support/FakeMeteredService.h"
#include "support/MainQueueFixture.h"
#include "support/StandInRequestLog.h"

namespace velmora::testing {

class MeteredSidecarTest : public sidecar_test::SidecarTest {
protected:
    void SetUp() override {
        dispatch::markMainThread();
        dispatch::drainMain();
        SidecarTest::SetUp();
        sidecar_test::BundleSpec spec;
        spec.booleans = {{"VelmoraPublicV1", true}};
        ASSERT_NO_FATAL_FAILURE(useBundle(spec));
        // A copy: the contract is never read through a link.
        std::filesystem::copy_file(
            std::filesystem::path(VELMORA_TEST_RESOURCES) / "desktop-agent" / "local-runtime-transport.json",
            bundle_ / "Resources" / "desktop-agent" / "local-runtime-transport.json");
        writeScenario(Json::object());
        makeSupervisor();
        ASSERT_NO_FATAL_FAILURE(startReady());
    }

    void TearDown() override {
        endRuntime();
        SidecarTest::TearDown();
    }
    // Revokes the runtime's runs, answers the aborts they post to the main
    // queue meanwhile, and lets the runtime go.
    void endRuntime(double seconds = 0.2) {
        if (runtime) {
            runtime->revoke();
            dispatch::runMainUntil([] { return false; }, seconds);
        }
        runtime.reset();
        dispatch::drainMain();
    }

    // Steers the stand-in; its request log stays on.
    void writeScenario(Json members) {
        members["requestLog"] = true;
        sidecar_test::writeScenario(support(), members);
    }
    // The observe callback for a runtime, recording here.
    std::function<void(const Json&)> recordObservations() {
        return [this](const Json& event) {
            std::lock_guard<std::mutex> guard(observedMutex_);
            observed_.push_back(event);
        };
    }
    void forgetObservations() {
        std::lock_guard<std::mutex> guard(observedMutex_);
        observed_.clear();
    }

public:
    // Runs `work` on a worker thread while the main queue is drained here.
    template <class F>
    auto offMain(F work) -> decltype(work()) {
        return testing::offMain(std::move(work), 40, "the runtime call did not finish");
    }
    void waitFor(const std::function<bool()>& condition, double seconds = 10) {
        ASSERT_TRUE(dispatch::runMainUntil(condition, seconds)) << "condition never held";
    }
    // The sidecar requests the stand-in logged: {"action", "payload"} each.
    std::vector<Json> sidecarRequests(const std::string& action) const { return standInRequests(support(), action); }
    void answerPoll(Json events, Json extra = Json::object()) {
        service.on("poll", [events, extra](const FakeMeteredService::Seen& seen) {
            Json reply = FakeMeteredService::pollReply(seen.body, events);
            for (const auto& [k, v] : extra.items()) reply[k] = v;
            return std::optional<FakeMeteredService::Answer>(FakeMeteredService::ok(reply));
        });
    }
    std::vector<Json> observed(const std::string& kind) {
        std::lock_guard<std::mutex> guard(observedMutex_);
        std::vector<Json> out;
        for (const auto& e : observed_) {
            if (e.value("kind", "") == kind) out.push_back(e);
        }
        return out;
    }

    FakeMeteredService service;
    std::shared_ptr<DesktopPublicRuntime> runtime;
    std::int64_t generation = 0;

private:
    std::mutex observedMutex_;
    std::vector<Json> observed_;
};

}  // namespace velmora::testing
