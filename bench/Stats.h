// Figures shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

namespace velmora::bench {

// Microseconds since `t0` on the steady clock.
inline double microsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The p-th quantile of sorted samples (the nearest rank); 0 when there are none.
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank > 0 ? rank - 1 : 0)];
}

// The median of samples in any order.
inline double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return percentile(samples, 0.5);
}

// The median and the 95th percentile of samples in any order.
struct Figures {
    double median = 0;
    double p95 = 0;
};

inline Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {percentile(samples, 0.5), percentile(samples, 0.95)};
}

// Times one `call` into `into`; a call that answers false adds a failure.
template <class Counter>
void sample(std::vector<double>& into, const std::function<bool()>& call, Counter& failures) {
    auto t0 = std::chrono::steady_clock::now();
    if (!call()) ++failures;
    into.push_back(microsSince(t0));
}

// One sample of a path and one of its floor, the first of them alternating
// with `round`, so that both see the same machine conditions.
template <class Counter>
void samplePair(int round, std::vector<double>& measured, const std::function<bool()>& path,
                std::vector<double>& floor, const std::function<bool()>& floorCall, Counter& failures) {
    if (round % 2 == 0) {
        sample(measured, path, failures);
        sample(floor, floorCall, failures);
    } else {
        sample(floor, floorCall, failures);
        sample(measured, path, failures);
    }
}

}  // namespace velmora::bench
