// One poll of a metered run holding 50 retained events, as the page's
// "pollEvents" pays it in the runtime: the poll gate, the service call (its
// hop to the main queue and back), the lease check, the projection and the
// retained page. Beside its floor, measured in the same run: a bare client of
// the same request channel (the poll body handed to the fake service on the
// main queue, the worker waiting for its answer; see BareServiceCall.h).
//
//   bench_metered_poll [polls] [rounds]   (polls per round, at least 500,
//                                          default 1000; rounds at least 3,
//                                          default 7)
//
// The fake service answers on the main queue at once; the main thread does
// nothing but drain that queue, as the application's main loop would. Each
// call's time on the worker's own CPU clock is printed beside it: what is not
// the worker's work is the two hops and the service's answer, alike on both
// sides.
// Target: the median of the rounds' ratios (each round's poll median over its
// floor median, the two taking turns poll by poll) <= 1.5.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "BareServiceCall.h"
#include "BuiltBundle.h"
#include "Stats.h"
#include "base/Dispatch.h"
#include "metered/runtime/DesktopPublicRuntime.h"
#include "support/FakeMeteredService.h"
#include "support/ScriptedSidecar.h"

using namespace velmora;
using bench::microsSince;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRun = "8d7c6b5a-4f3e-4d2c-8b1a-0f9e8d7c6b5a";

}  // namespace

int main(int argc, char** argv) {
    const int polls = std::max(500, argc > 1 ? std::atoi(argv[1]) : 1000);
    const int rounds = std::max(3, argc > 2 ? std::atoi(argv[2]) : 7);
    // The runtime looks up the transport contract in the bundle, as it does
    // in the application.
    if (!bench::useBuiltBundle(VELMORA_BENCH_BUNDLE_DIR) || !bench::waitForSettledContract()) return 1;
    dispatch::markMainThread();
    testing::FakeMeteredService service;
    DesktopPublicRuntime::Collaborators c;
    c.request = service.channel();
    c.supervisor = std::make_shared<testing::ScriptedSidecar>();
    c.approval = [](const std::string&, std::int64_t, const std::string&, const Json&) { return false; };
    c.skill = [](const std::string&, const Json&) -> HostResult<Json> { return Json::object(); };
    auto runtime = DesktopPublicRuntime::make(std::move(c));

    // The first poll brings the 50 events; every later one asks from the
    // start again and gets the 50 retained events back.
    Json events = Json::array();
    for (int s = 1; s <= 50; ++s) {
        events.push_back(Json{{"sequence", s}, {"type", "text_delta"}, {"text", "a line of model output " + std::to_string(s)}});
    }
    std::atomic<bool> first{true};
    service.on("poll", [&](const testing::FakeMeteredService::Seen& seen) {
        Json reply = testing::FakeMeteredService::pollReply(seen.body, first.exchange(false) ? events : Json::array());
        return std::optional<testing::FakeMeteredService::Answer>(testing::FakeMeteredService::ok(std::move(reply)));
    });

    std::vector<double> pollSamples, floorSamples, copySamples, pollCpu, floorCpu;
    bench::RoundRatios ratios;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    const bench::BareServiceCall bare(service.channel(), DesktopPublicRuntime::kPathPrefix);
    std::thread worker([&] {
        const Json start{{"runId", kRun},
                         {"authority", {{"accountId", testing::FakeMeteredService::kAccount}}},
                         {"conversationId", "bench"},
                         {"prompt", "Hello"}};
        if (!runtime->start(start, 1)) ++failures;
        if (auto page = runtime->pollPage(kRun, 0); !page || page->events.size() != 50) ++failures;
        const Json body{{"runId", kRun}, {"afterSequence", 0}, {"clientLeaseEpoch", testing::FakeMeteredService::kEpoch}};
        const auto poll = [&] {
            auto page = runtime->pollPage(kRun, 0);
            return page && page->events.size() == 50;
        };
        const auto floor = [&] { return bare.post("poll", body, testing::FakeMeteredService::kAccount); };
        // A call that also notes its time on this thread's CPU clock.
        const auto onCpu = [](const std::function<bool()>& call, std::vector<double>& cpu) {
            return std::function<bool()>([call, &cpu] {
                const double cpu0 = bench::threadCpuMicros();
                const bool ok = call();
                cpu.push_back(bench::threadCpuMicros() - cpu0);
                return ok;
            });
        };
        const auto timedPoll = onCpu(poll, pollCpu);
        const auto timedFloor = onCpu(floor, floorCpu);
        for (int i = 0; i < 200; ++i) {
            if (!poll() || !floor()) ++failures;
        }
        for (int round = 0; round < rounds; ++round) {
            const std::size_t from = pollSamples.size();
            for (int i = 0; i < polls; ++i) {
                bench::samplePair(i, pollSamples, timedPoll, floorSamples, timedFloor, failures);
                // What the page itself costs: the 50 retained events handed
                // out (shared, not copied) and dropped again.
                const auto t0 = Clock::now();
                {
                    const auto shared = runtime->retained(kRun, 0);
                    if (shared.size() != 50) ++failures;
                }
                copySamples.push_back(microsSince(t0));
            }
            ratios.addRound(pollSamples, floorSamples, from);
        }
        done = true;
    });
    dispatch::runMainUntil([&] { return done.load(); }, 600.0);
    worker.join();
    runtime->cancelLocally(kRun);

    const bench::Figures p = bench::figures(pollSamples), f = bench::figures(floorSamples),
                         k = bench::figures(copySamples);
    std::printf("metered poll, 50 retained events: %d rounds of %d polls, %d failures\n", rounds, polls, failures.load());
    std::printf("  poll:              median %8.1f us   p95 %8.1f us   worker's CPU median %6.1f us\n", p.median, p.p95,
                bench::median(pollCpu));
    std::printf("  floor (bare poll): median %8.1f us   p95 %8.1f us   worker's CPU median %6.1f us\n", f.median, f.p95,
                bench::median(floorCpu));
    std::printf("  the page's 50 events alone (handed out and dropped): median %8.1f us\n", k.median);
    std::printf("  poll less its page, over the floor: %.3f\n", f.median > 0 ? (p.median - k.median) / f.median : 0.0);
    ratios.print("poll / bare poll");
    bench::Targets targets("metered_poll");
    targets.ratio("poll / bare poll, median of the rounds", ratios.median(), 1.5);
    if (failures.load() != 0) targets.failed(std::to_string(failures.load()) + " polls failed");
    return targets.finish();
}
