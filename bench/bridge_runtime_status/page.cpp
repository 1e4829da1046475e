// The runtimeStatus round trip as the page sees it, beside the floor, in one
// run. The floor is a bare call through a bare WebKitGTK window whose script
// message handler echoes it (bench_bridge_bare, as bench_bridge_roundtrip
// measures it); runtimeStatus is a packaged page of the
// application calling window.velmoraDesktopAgent.runtimeStatus() through the
// installed bridge script once the agent is ready.
//
// A round trip takes a fraction of a millisecond and its cost drifts with the
// machine's load over tens of seconds, more than the difference being
// measured. So they are measured in rounds whose order reverses every round,
// each measurement a fresh process, and each one's samples are pooled over
// all rounds. Printed: every round's
// medians, then the pooled median, 95th percentile (per call, over batches,
// see RoundTrip.h) and mean of each, and their ratios against two targets.
//
// Each round also measures the floor with a reply as large as runtimeStatus's
// (the bare program pads its answers with as many records as a usual start
// leaves in the status): the bare transport doing the same work, a reply of
// that size, whatever answers it. Targets: runtimeStatus's median within
// 1.5 x the bare echo's, and within 1.2 x the size-matched floor's.
//
//   bench_bridge_runtime_status [calls per round] [rounds]
//       (calls at least 1000, default 1000; rounds at least 2, default 10)
//
// Needs an X display: use the `run` script, which also holds the run to two
// CPUs (see there).
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "RoundTrip.h"
#include "Stats.h"

using namespace velmora;

namespace {

// The application's own client. Measuring starts once the generation is
// ready, so its start-up does not share the main loop with the calls.
const std::string kRuntimeStatusSetup = std::string(e2e::kPageWaits) + R"JS(
const api = window.velmoraDesktopAgent;
const isReady = (status) => status.agentStatus === 'ready';
const ready = async () => {
  if (!api || typeof api.runtimeStatus !== 'function') throw new Error('no window.velmoraDesktopAgent');
  const status = await pollStatus(isReady);
  if (!status || !isReady(status)) throw new Error('the agent did not become ready');
};
const call = () => api.runtimeStatus();
const check = (status) => status && typeof status.agentStatus === 'string';
)JS";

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

// Start-up stage records in a usual start with the stand-in sidecar; the
// padded floor's reply is then about the size of runtimeStatus's (2.6 KB).
constexpr char kStatusSizedPadding[] = "23";

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (calls < 1000 || rounds < 2) {
        std::fprintf(stderr, "usage: %s [calls per round >= 1000] [rounds >= 2]\n", argv[0]);
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "No display: run through bench/bridge_runtime_status/run.\n");
        return 2;
    }
    std::printf("CPUs: %s\n", cpusInUse().c_str());
    // What each round measures, in this order in even rounds and the reverse
    // in odd ones.
    struct Subject {
        bench::Program program;
        std::string setup;
        std::map<std::string, std::string> environment;
        std::vector<bench::RoundTrip> runs;
    };
    Subject subjects[] = {
        {bench::kBareEcho, bench::kFloorSetup, {}, {}},
        {{e2e::kApplication}, kRuntimeStatusSetup, {}, {}},
        {bench::kBareEcho, bench::kFloorSetup, {{"VELMORA_ECHO_PADDING_RECORDS", kStatusSizedPadding}}, {}},
    };
    constexpr int kCount = 3;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < kCount; ++i) {
            Subject& subject = subjects[round % 2 == 0 ? i : kCount - 1 - i];
            auto r = bench::measureRoundTrip(subject.program, subject.setup, calls, subject.environment);
            if (!r) return 1;
            subject.runs.push_back(*r);
        }
        std::printf("round %d: floor median %.3f ms, runtimeStatus median %.3f ms, status-sized floor median %.3f ms\n",
                    round + 1, subjects[0].runs.back().median, subjects[1].runs.back().median,
                    subjects[2].runs.back().median);
        std::fflush(stdout);
    }
    const auto floor = bench::pooled(subjects[0].runs);
    const auto status = bench::pooled(subjects[1].runs);
    const auto paddedFloor = bench::pooled(subjects[2].runs);
    bench::printRoundTrip("bridge round trip floor (bare WebKitGTK echo: page -> native -> page), all rounds", floor);
    bench::printRoundTrip("status-sized floor (bare WebKitGTK echo, reply padded to runtimeStatus's size), all rounds",
                          paddedFloor);
    bench::printRoundTrip("runtimeStatus round trip (application: page -> agent host -> page), all rounds", status);

    bench::Targets targets("bridge_runtime_status");
    if (floor.median > 0 && floor.mean > 0) {
        const double medianRatio = status.median / floor.median;
        std::printf("runtimeStatus / floor: median %.3f / %.3f ms = %.2fx; mean %.3f / %.3f ms = %.2fx\n",
                    status.median, floor.median, medianRatio, status.mean, floor.mean, status.mean / floor.mean);
        targets.ratio("runtimeStatus / bare echo floor, median", medianRatio, kTarget);
    } else {
        targets.failed("the floor measured as zero");
    }
    if (paddedFloor.median > 0 && paddedFloor.mean > 0) {
        std::printf("runtimeStatus / status-sized floor: median %.3f / %.3f ms = %.2fx; mean %.3f / %.3f ms = %.2fx\n",
                    status.median, paddedFloor.median, status.median / paddedFloor.median, status.mean,
                    paddedFloor.mean, status.mean / paddedFloor.mean);
        targets.ratio("runtimeStatus / status-sized floor, median", status.median / paddedFloor.median, kSizedTarget);
    } else {
        targets.failed("the status-sized floor measured as zero");
    }
    return targets.finish();
}
