// One host-tool delivery cycle as a run's poll pays it: the waiting request
// asked through the supervisor ("browser.pending", the run's generation, 30 s,
// 2 MiB), checked, its work started on the global queue (a stub that answers
// at once), the result offered ("browser.result") and taken. Timed from the
// poll's start until the measuring thread knows the sidecar accepted the
// result, the span the floor is timed over too. Beside its floor,
// measured in the same run: a bare client (connect, line out, line in) making
// the same two requests to the same stand-in, the second one naming the
// request id the first one returned.
//
//   bench_browser_delivery [cycles]      (at least 1000; default 2000)
//
// Uses the stand-in sidecar of the built bundle, with as many scripted
// requests as both sides take, and a throwaway Application Support folder
// under /tmp.
// Target: median <= 1.2 x the floor's median.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SidecarFloor.h"
#include "Stats.h"
#include "base/Json.h"
#include "base/Uuid.h"
#include "browser/DesktopBrowserDelivery.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

using Clock = std::chrono::steady_clock;
using bench::microsSince;

// Set by the transport once a "browser.result" reply has come back on the
// work's thread; the measuring thread waits for it.
class Taken {
public:
    void mark(bool accepted) {
        std::lock_guard guard(lock_);
        done_ = true;
        accepted_ = accepted;
        changed_.notify_all();
    }
    // Whether the result came back accepted within 30 s.
    bool wait() {
        std::unique_lock guard(lock_);
        const bool done = changed_.wait_for(guard, std::chrono::seconds(30), [&] { return done_; });
        const bool accepted = done && accepted_;
        done_ = false;
        accepted_ = false;
        return accepted;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    bool accepted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    int cycles = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (cycles < 1000) cycles = 1000;
    constexpr int kWarmUp = 100;

    if (!bench::useBuiltBundle(VELMORA_BENCH_BUNDLE_DIR)) return 1;
    // Removed on every way out, a failed start included.
    const testing::TempDir support("/tmp");

    // Every cycle of each of the three takes one scripted request.
    Json requests = Json::array();
    for (int i = 0; i < 3 * (cycles + kWarmUp); ++i) {
        requests.push_back(Json{{"requestId", uuid::makeUpperCase()},
                                {"conversationId", "conversation-1"},
                                {"input", {{"action", "snapshot"}, {"tabId", "tab-1"}}}});
    }
    std::ofstream(support / "sidecar-scenario.json") << Json{{"hostTools", {{"browser", requests}}}}.dump();

    int status = 0;
    {
        std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor = bench::startedSupervisor(support.path());
        if (!supervisor) return 1;
        supervisor->setOnEvent([](const Json&) {});
        const std::int64_t generation = supervisor->generation();
        const std::string runId = uuid::make();

        // The host's transport and a work stub answering at once. The work
        // owns what it touches, so that a cycle given up on cannot reach
        // this frame after it has gone.
        auto taken = std::make_shared<Taken>();
        auto delivery = browser::DesktopBrowserDelivery::make();
        DesktopBrowserDeliverySeam::Rpc rpc = [supervisor, taken, generation](
                                                  const std::string& action,
                                                  const Json& payload) -> HostResult<std::optional<Json>> {
            auto reply = supervisor->request(action, payload, 30, generation, 2'097'152);
            const bool object = reply && reply->is_object();
            if (action == "browser.result") taken->mark(object && json::boolean(*reply, "accepted") == true);
            if (!reply) return Failure<HostError>{HostError(ErrorSource::Other, reply.error().code, "")};
            if (!object) return std::optional<Json>();
            return std::optional<Json>(std::move(*reply));
        };
        DesktopBrowserDeliverySeam::Perform perform = [](const std::string&, const std::string&, std::int64_t,
                                                         const Json&) { return Json{{"ok", true}}; };
        // One cycle, until this thread knows its result was accepted.
        auto cycle = [&] {
            delivery->poll(runId, generation, rpc, perform);
            return taken->wait();
        };

        const bench::BareSidecar bare(*supervisor);
        const std::string floorRun = uuid::make();
        const std::string pendingLine =
            bare.line("browser.pending", Json{{"runId", floorRun}, {"generation", generation}});
        auto floor = [&] {
            std::string reply;
            if (!bare.request(pendingLine, &reply)) return false;
            auto parsed = json::parse(reply);
            const Json* result = parsed ? json::object(*parsed, "result") : nullptr;
            auto requestId = result ? json::string(*result, "requestId") : std::nullopt;
            if (!requestId) return false;
            return bare.request(bare.line("browser.result", Json{{"runId", floorRun},
                                                                 {"generation", generation},
                                                                 {"requestId", *requestId},
                                                                 {"result", {{"ok", true}}}}),
                                &reply) &&
                   reply.find("\"accepted\":true") != std::string::npos;
        };

        // A figure that places the difference: the same two requests through
        // the supervisor from the measuring thread, with no relay and no hop.
        const std::string supervisedRun = uuid::make();
        auto supervised = [&] {
            auto pending = supervisor->request("browser.pending",
                                               Json{{"runId", supervisedRun}, {"generation", generation}}, 30,
                                               generation, 2'097'152);
            auto requestId = pending ? json::string(*pending, "requestId") : std::nullopt;
            if (!requestId) return false;
            auto result = supervisor->request("browser.result",
                                              Json{{"runId", supervisedRun},
                                                   {"generation", generation},
                                                   {"requestId", *requestId},
                                                   {"result", {{"ok", true}}}},
                                              30, generation, 2'097'152);
            return result && json::boolean(*result, "accepted") == true;
        };

        int failures = 0;
        for (int i = 0; i < kWarmUp; ++i) {
            if (!cycle() || !floor() || !supervised()) ++failures;
        }
        // Sample by sample, alternating which goes first, so that both see the
        // same machine conditions.
        std::vector<double> deliverySamples, floorSamples, supervisedSamples;
        auto sample = [&](std::vector<double>& into, const std::function<bool()>& call) {
            auto t0 = Clock::now();
            if (!call()) ++failures;
            into.push_back(microsSince(t0));
        };
        for (int i = 0; i < cycles; ++i) {
            bench::samplePair(i, deliverySamples, cycle, floorSamples, floor, failures);
            sample(supervisedSamples, supervised);
        }
        const bench::Figures d = bench::figures(deliverySamples);
        const bench::Figures f = bench::figures(floorSamples);
        std::printf("Host-tool delivery cycle (pending, work stub, result) through the stand-in, %d cycles each\n",
                    cycles);
        std::printf("  delivery cycle        median %8.1f us   p95 %8.1f us\n", d.median, d.p95);
        std::printf("  bare two-request floor median %7.1f us   p95 %8.1f us\n", f.median, f.p95);
        const bench::Figures v = bench::figures(supervisedSamples);
        std::printf("  supervisor, same thread median %5.1f us   p95 %8.1f us\n", v.median, v.p95);
        supervisor->stop();
        bench::Targets targets("browser_delivery");
        targets.ratio("delivery cycle / bare two requests, median", d.median / f.median, 1.2);
        if (failures != 0) targets.failed(std::to_string(failures) + " cycles failed");
        status = targets.finish();
    }
    return status;
}
