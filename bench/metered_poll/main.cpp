// One poll of a metered run holding 50 retained events, as the page's
// "pollEvents" pays it in the runtime: the poll gate, the service call (its
// hop to the main queue and back), the lease check, the projection and the
// retained page. Beside its floor, measured in the same run: a bare client of
// the same request channel (the poll body handed to the fake service on the
// main queue, the worker waiting for its answer; see BareServiceCall.h).
//
//   bench_metered_poll [polls]      (at least 1000; default 3000)
//
// The fake service answers on the main queue at once; the main thread does
// nothing but drain that queue, as the application's main loop would.
// Target: median <= 1.5 x the floor's median.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "BareServiceCall.h"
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
    const int polls = std::max(1000, argc > 1 ? std::atoi(argv[1]) : 3000);
    dispatch::markMainThread();
    testing::FakeMeteredService service;
    DesktopPublicRuntime::Collaborators c;
    c.request = service.channel();
    c.supervisor = std::make_shared<testing::ScriptedSidecar>();
    c.approval = [](const std::string&, std::int64_t, const std::string&, const Json&) { return false; };
    c.skill = [](const std::string&, const Json&) -> HostResult<Json> { return Json::object(); };
    DesktopPublicRuntime::Options options;
    options.transport = [] { return DesktopLocalTransport::load(VELMORA_BENCH_RESOURCES); };
    auto runtime = DesktopPublicRuntime::make(std::move(c), std::move(options));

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

    std::vector<double> pollSamples, floorSamples, copySamples;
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
        for (int i = 0; i < polls; ++i) {
            // Alternate so that load on the machine falls on both alike.
            auto t0 = Clock::now();
            auto page = runtime->pollPage(kRun, 0);
            pollSamples.push_back(microsSince(t0));
            if (!page || page->events.size() != 50) ++failures;
            t0 = Clock::now();
            const bool answered = bare.post("poll", body, testing::FakeMeteredService::kAccount);
            floorSamples.push_back(microsSince(t0));
            if (!answered) ++failures;
            // What the page itself costs: the 50 retained events handed
            // out (shared, not copied) and dropped again.
            t0 = Clock::now();
            {
                const auto shared = runtime->retained(kRun, 0);
                if (shared.size() != 50) ++failures;
            }
            copySamples.push_back(microsSince(t0));
        }
        done = true;
    });
    dispatch::runMainUntil([&] { return done.load(); }, 600.0);
    worker.join();
    runtime->cancelLocally(kRun);

    const bench::Figures p = bench::figures(pollSamples), f = bench::figures(floorSamples),
                         k = bench::figures(copySamples);
    std::printf("metered poll, 50 retained events: %d polls, %d failures\n", polls, failures.load());
    std::printf("  poll:             median %8.1f us   p95 %8.1f us\n", p.median, p.p95);
    std::printf("  floor (bare poll): median %8.1f us   p95 %8.1f us\n", f.median, f.p95);
    std::printf("  the page's 50 events alone (handed out and dropped): median %8.1f us\n", k.median);
    std::printf("  poll less its page, over the floor: %.3f\n", f.median > 0 ? (p.median - k.median) / f.median : 0.0);
    bench::Targets targets("metered_poll");
    targets.ratio("poll / bare poll, median", p.median / f.median, 1.5);
    if (failures.load() != 0) targets.failed(std::to_string(failures.load()) + " polls failed");
    return targets.finish();
}
