// The floor of the page bridge: a page call posted to the native side,
// answered by script evaluation, received by the page, through a bare
// WebKitGTK window whose script message handler echoes the call (bare.cpp).
// The page makes its calls one after another and the median and 95th
// percentile of the round trip are printed, with the mean (see RoundTrip.h
// for the batching).
//
//   bench_bridge_roundtrip [calls]      (at least 1000; default 4000)
//
// Needs an X display: run it through tests/support/with-test-session (the
// `run` script beside this file does).
#include <cstdio>
#include <cstdlib>

#include "RoundTrip.h"

using namespace velmora;

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 4000;
    if (calls < 1000) {
        std::fprintf(stderr, "usage: %s [calls >= 1000]\n", argv[0]);
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "No display: run through tests/support/with-test-session.\n");
        return 2;
    }
    const auto floor = bench::measureRoundTrip(bench::kBareEcho, bench::kFloorSetup, calls);
    if (!floor) return 1;
    bench::printRoundTrip("bridge round trip floor (bare WebKitGTK echo: page -> native -> page)", *floor);
    return 0;
}
