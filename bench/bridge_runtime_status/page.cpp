// The runtimeStatus round trip as the page sees it, beside the floor, in one
// run. The floor is a bare call through a bare WebKitGTK window whose script
// message handler echoes it (bench_bridge_bare, as bench_bridge_roundtrip
// measures it); runtimeStatus is a packaged page of the application calling
// window.velmoraDesktopAgent.runtimeStatus() through the installed bridge
// script once the agent is ready. A third side is the bare window with its
// reply padded to runtimeStatus's size (as many records as a usual start
// leaves in the status): the bare transport doing the same work, a reply of
// that size, whatever answers it.
//
// A round trip takes a fraction of a millisecond and its cost moves with the
// machine's load and from one process start to the next by more than the
// difference being measured. So each round starts one process of each side,
// all three alive at once, and they take turns: one side makes a turn's
// calls while the others wait, the order of the sides rotating turn by turn,
// until each has made its calls for the round. A round's ratio is its
// runtimeStatus median over a floor's median (per call, over batches of 50,
// see RoundTrip.h), and the verdict is the median of the rounds' ratios;
// every round's medians and ratios are printed, then the spread, and the
// pooled figures of all rounds. Targets: runtimeStatus within 1.5 x the bare
// echo, and within 1.2 x the status-sized floor.
//
//   bench_bridge_runtime_status [calls per round] [rounds]
//       (calls at least 1000, default 1000; rounds at least 2, default 20)
//
// Needs an X display: use the `run` script, which also holds the run to two
// CPUs (see there).
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Stats.h"
#include "TurnPage.h"

using namespace velmora;
using namespace velmora::bench;

namespace {

constexpr double kTarget = 1.5;
constexpr double kSizedTarget = 1.2;

// The CPUs this run may use, as "2 of 8 (0,1)": the figures depend on it.
std::string cpusInUse() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
    }
    return std::to_string(CPU_COUNT(&set)) + " of " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " (" + list +
           ")";
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (calls < 1000 || rounds < 2) {
        std::fprintf(stderr, "usage: %s [calls per round >= 1000] [rounds >= 2]\n", argv[0]);
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "No display: run through bench/bridge_runtime_status/run.\n");
        return 2;
    }
    std::printf("CPUs: %s\n", cpusInUse().c_str());
    const SideProgram sides[kSides] = {
        {bench::kBareEcho, bench::kFloorSetup, {}},
        {{e2e::kApplication}, kRuntimeStatusSetup, {}},
        {bench::kBareEcho, bench::kFloorSetup, {{"VELMORA_ECHO_PADDING_RECORDS", kStatusSizedPadding}}},
    };
    const int turnsPerRound = (calls + kBatch * kBatchesPerTurn - 1) / (kBatch * kBatchesPerTurn);
    std::printf("%d rounds; each round one fresh process of each side, alive together, taking turns of %d calls, "
                "%d turns each\n",
                rounds, kBatch * kBatchesPerTurn, turnsPerRound);

    Turns turns;
    std::vector<bench::RoundTrip> runs[kSides];
    bench::RoundRatios echoRatios, sizedRatios;
    for (int round = 0; round < rounds; ++round) {
        turns.reset();
        const auto started = std::chrono::steady_clock::now();
        testing::TempDir temps[kSides];
        std::unique_ptr<e2e::AppProcess> processes[kSides];
        for (int i = 0; i < kSides; ++i) processes[i] = startSide(temps[i], i, sides[i], turns.origin());
        const auto fail = [&](int i) {
            // The error names the side whose page failed, which need not be
            // the one waited for.
            const std::string error = turns.error();
            const std::string progress = turns.progress(i);
            std::fprintf(stderr, "waiting for %s: %s (its page last said it waited for: %s). Its output:\n%s\n",
                         kSideNames[i], error.empty() ? "no turn asked for in time" : error.c_str(),
                         progress.empty() ? "nothing" : progress.c_str(), processes[i]->log().c_str());
            turns.stopAll();
            return 1;
        };
        for (int i = 0; i < kSides; ++i) {
            if (!turns.awaitWaiting(i, std::chrono::seconds(180))) return fail(i);
        }
        const double readyAfter = bench::microsSince(started) / 1e6;
        for (int t = 0; t < turnsPerRound; ++t) {
            for (int k = 0; k < kSides; ++k) {
                const int i = (t + k) % kSides;
                turns.release(i);
                if (!turns.awaitWaiting(i, std::chrono::seconds(60))) return fail(i);
            }
        }
        turns.stopAll();
        for (int i = 0; i < kSides; ++i) {
            bench::RoundTrip r;
            r.batch = kBatch;
            r.samples = turns.samples(i);
            r.resolution = turns.resolution(i);
            r.calls = static_cast<long long>(r.samples.size()) * kBatch;
            double total = 0;
            for (const double s : r.samples) total += s;
            r.mean = r.samples.empty() ? 0 : total / static_cast<double>(r.samples.size());
            bench::summarise(r);
            runs[i].push_back(std::move(r));
        }
        // Their figures are in: the three are let go at once, the ones that
        // do not quit within a second killed.
        {
            std::vector<std::thread> stopping;
            for (auto& process : processes) {
                stopping.emplace_back([&process] { process->stop(std::chrono::milliseconds(1000)); });
            }
            for (auto& thread : stopping) thread.join();
        }
        const double floor = runs[0].back().median;
        const double status = runs[1].back().median;
        const double sized = runs[2].back().median;
        echoRatios.add(status, floor);
        sizedRatios.add(status, sized);
        std::printf("round %d: floor median %.3f ms, runtimeStatus median %.3f ms, status-sized floor median %.3f ms; "
                    "%.2fx, %.2fx (all ready after %.1f s, turns %.1f s; a turn %.0f, %.0f, %.0f ms)\n",
                    round + 1, floor, status, sized, floor > 0 ? status / floor : 0, sized > 0 ? status / sized : 0,
                    readyAfter, bench::microsSince(started) / 1e6 - readyAfter, turns.turnMillis(0), turns.turnMillis(1),
                    turns.turnMillis(2));
        std::fflush(stdout);
    }
    const auto floor = bench::pooled(runs[0]);
    const auto status = bench::pooled(runs[1]);
    const auto paddedFloor = bench::pooled(runs[2]);
    bench::printRoundTrip("bridge round trip floor (bare WebKitGTK echo: page -> native -> page), all rounds", floor);
    bench::printRoundTrip("status-sized floor (bare WebKitGTK echo, reply padded to runtimeStatus's size), all rounds",
                          paddedFloor);
    bench::printRoundTrip("runtimeStatus round trip (application: page -> agent host -> page), all rounds", status);
    if (floor.median > 0 && paddedFloor.median > 0) {
        std::printf("pooled, not judged: runtimeStatus / floor median %.2fx, mean %.2fx; / status-sized floor median "
                    "%.2fx, mean %.2fx\n",
                    status.median / floor.median, status.mean / floor.mean, status.median / paddedFloor.median,
                    status.mean / paddedFloor.mean);
    }
    echoRatios.print("runtimeStatus / bare echo floor");
    sizedRatios.print("runtimeStatus / status-sized floor");

    bench::Targets targets("bridge_runtime_status");
    if (floor.median > 0 && paddedFloor.median > 0) {
        targets.ratio("runtimeStatus / bare echo floor, median of the rounds' ratios", echoRatios.median(), kTarget);
        targets.ratio("runtimeStatus / status-sized floor, median of the rounds' ratios", sizedRatios.median(),
                      kSizedTarget);
    } else {
        targets.failed("a floor measured as zero");
    }
    return targets.finish();
}
