// The runtimeStatus round trip as the page sees it, beside the floor, in one
// run: first the floor (a bare call through the echo shell, as
// bench_bridge_roundtrip measures it), then a packaged page of the application
// calling window.velmoraDesktopAgent.runtimeStatus() through the installed
// bridge script once the agent is ready. Both print the median and the 95th
// percentile per call (over batches, see RoundTrip.h) and the mean; then the
// ratios to the floor, against the target of a median within 1.5 x the floor.
//
//   bench_bridge_runtime_status [calls]      (at least 1000; default 2000)
//
// Needs an X display: use the `run` script.
#include <cstdio>
#include <cstdlib>

#include "RoundTrip.h"

using namespace velmora;

namespace {

// The application's own client. Measuring starts once the generation is
// ready, so its start-up does not share the main loop with the calls.
constexpr char kRuntimeStatusSetup[] = R"JS(
const api = window.velmoraDesktopAgent;
const ready = async () => {
  if (!api || typeof api.runtimeStatus !== 'function') throw new Error('no window.velmoraDesktopAgent');
  for (let i = 0; i < 300; i++) {
    const status = await api.runtimeStatus();
    if (status && status.agentStatus === 'ready') return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('the agent did not become ready');
};
const call = () => api.runtimeStatus();
const check = (status) => status && typeof status.agentStatus === 'string';
)JS";

constexpr double kTarget = 1.5;

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (calls < 1000) {
        std::fprintf(stderr, "usage: %s [calls >= 1000]\n", argv[0]);
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "No display: run through bench/bridge_runtime_status/run.\n");
        return 2;
    }
    const auto floor = bench::measureRoundTrip(e2e::kEchoShell, bench::kFloorSetup, calls);
    if (!floor) return 1;
    bench::printRoundTrip("bridge round trip floor (echo shell: page -> native -> page)", *floor);
    std::fflush(stdout);
    const auto status = bench::measureRoundTrip(e2e::kApplication, kRuntimeStatusSetup, calls);
    if (!status) return 1;
    bench::printRoundTrip("runtimeStatus round trip (application: page -> agent host -> page)", *status);

    if (floor->median > 0 && floor->mean > 0) {
        const double medianRatio = status->median / floor->median;
        std::printf("runtimeStatus / floor: median %.3f / %.3f ms = %.2fx (target <= %.2fx: %s); "
                    "mean %.3f / %.3f ms = %.2fx\n",
                    status->median, floor->median, medianRatio, kTarget, medianRatio <= kTarget ? "met" : "NOT met",
                    status->mean, floor->mean, status->mean / floor->mean);
    } else {
        std::printf("The floor measured as zero; no ratio.\n");
    }
    return 0;
}
