// Sidecar IPC: latency of "health" through DesktopAgentSidecarSupervisor::
// request (median and 95th percentile) and throughput with 8 concurrent
// callers, each printed beside a floor measured in the same run: a bare client
// that does the same connect, write line, read line against the same Node.js
// listener with a request line prepared once. The supervisor is measured with
// an event receiver (as in the application) and without one.
//
//   bench_sidecar_ipc [requests]      (at least 2100; default 4200)
//
// Uses the stand-in sidecar of the built bundle and a throwaway Application
// Support folder under /tmp. The supervisor and the floor take turns call by
// call, in 7 rounds. Target: the median of the rounds' ratios (each round's
// supervisor median over its floor median) <= 1.2; each round's ratio is
// printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SidecarFloor.h"
#include "Stats.h"
#include "base/Json.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCallers = 8;
constexpr int kRounds = 7;

using bench::microsSince;

double throughput(int total, const std::function<bool()>& call, std::atomic<int>& failures) {
    const int each = total / kCallers;
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int t = 0; t < kCallers; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                if (!call()) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    return each * kCallers / (microsSince(t0) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    int requests = argc > 1 ? std::atoi(argv[1]) : 4200;
    if (requests < 2100) requests = 2100;

    if (!bench::useBuiltBundle(VELMORA_BENCH_BUNDLE_DIR)) return 1;
    const testing::TempDir support("/tmp");

    auto supervisor = bench::startedSupervisor(support.path());
    if (!supervisor) return 1;
    const bench::BareSidecar bare(*supervisor);
    const std::string line = bare.line("health", Json::object(), "00000000-0000-4000-8000-000000000000");

    // The host always receives the supervisor's events; "health" raises
    // three stage events per request. A receiver that drops them is the
    // realistic configuration; the run without one shows their cost.
    supervisor->setOnEvent([](const Json&) {});
    auto client = [&] { return static_cast<bool>(supervisor->request("health", Json::object(), 5)); };
    auto floor = [&] { return bare.request(line); };
    std::atomic<int> failures{0};

    for (int i = 0; i < 300; ++i) {
        if (!client() || !floor()) ++failures;
    }

    // The supervisor and the bare floor take turns call by call (which goes
    // first alternating), in kRounds rounds, so that both see the same
    // machine conditions; each round's ratio is its median over its median.
    // The supervisor without an event receiver is sampled in pairs of its own
    // with the floor after each round's judged pairs (printed, not judged).
    // Each call's CPU time on the calling thread too (user and system), not
    // judged: what the client's own work adds to the round trip.
    bench::Timed withEvents, withoutEvents, floorSamples, unjudgedFloor;
    const auto withReceiver = [&] { supervisor->setOnEvent([](const Json&) {}); };
    bench::RoundRatios rounds;
    const int pairsPerRound = std::max(1, requests / kRounds);
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t from = withEvents.wall.size();
        withReceiver();
        for (int i = 0; i < pairsPerRound; ++i) {
            bench::samplePair(round * pairsPerRound + i, withEvents, client, floorSamples, floor, failures);
        }
        rounds.addRound(withEvents.wall, floorSamples.wall, from);
        supervisor->setOnEvent(nullptr);
        for (int i = 0; i < pairsPerRound / 4; ++i) {
            bench::samplePair(i, withoutEvents, client, unjudgedFloor, floor, failures);
        }
    }
    withReceiver();
    const bench::Figures c = bench::figures(withEvents.wall);
    const bench::Figures n = bench::figures(withoutEvents.wall);
    const bench::Figures f = bench::figures(floorSamples.wall);

    const double floorRate = throughput(requests, floor, failures);
    const double clientRate = throughput(requests, client, failures);

    std::printf("sidecar IPC \"health\", %d requests each, stand-in on node %s\n", requests,
                supervisor->request("runtime.descriptor", Json::object(), 5)
                    .value()
                    .value("node", std::string("?"))
                    .c_str());
    std::printf("  latency    supervisor                 median %8.1f us   p95 %8.1f us\n", c.median, c.p95);
    std::printf("             supervisor, no receiver    median %8.1f us   p95 %8.1f us\n", n.median, n.p95);
    std::printf("             bare floor                 median %8.1f us   p95 %8.1f us\n", f.median, f.p95);
    std::printf("  CPU time of the calling thread a call, median: supervisor %.1f us, no receiver %.1f us, bare floor "
                "%.1f us (not judged)\n",
                bench::median(withEvents.cpu), bench::median(withoutEvents.cpu), bench::median(floorSamples.cpu));
    std::printf("  throughput %d callers: supervisor %9.0f req/s   bare floor %9.0f req/s   ratio %.3f\n", kCallers,
                clientRate, floorRate, clientRate / floorRate);
    supervisor->stop();
    bench::Targets targets("sidecar_ipc");
    rounds.print("supervisor / bare client");
    targets.ratio("supervisor / bare client \"health\", median of the rounds' median ratios", rounds.median(), 1.2);
    if (failures.load() != 0) targets.failed(std::to_string(failures.load()) + " requests failed");
    return targets.finish();
}
