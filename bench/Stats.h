// Figures shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::bench {

// `text` as one line that reads back as it was: a backslash doubled, a line
// break, carriage return or tab as \n, \r or \t, and any other control byte
// as \xHH. For labels made from inputs, which may hold any byte, printed
// in tables and summary lines that are read line by line.
inline std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Microseconds since `t0` on the steady clock.
inline double microsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Microseconds of CPU time the calling thread has used.
inline double threadCpuMicros() {
    timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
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

// A side's samples: each call's time on the clock and the calling thread's
// CPU time (this process's own work), in microseconds.
struct Timed {
    std::vector<double> wall, cpu;
};

// Times one `call` into `into`, on the clock and in the calling thread's
// CPU time; a call that answers false adds a failure.
template <class Counter>
void sample(Timed& into, const std::function<bool()>& call, Counter& failures) {
    const double cpu0 = threadCpuMicros();
    const auto t0 = std::chrono::steady_clock::now();
    if (!call()) ++failures;
    into.wall.push_back(microsSince(t0));
    into.cpu.push_back(threadCpuMicros() - cpu0);
}

// One sample of a path and one of its floor, the first of them alternating
// with `round`, so that both see the same machine conditions.
template <class Samples, class Counter>
void samplePair(int round, Samples& measured, const std::function<bool()>& path, Samples& floor,
                const std::function<bool()>& floorCall, Counter& failures) {
    if (round % 2 == 0) {
        sample(measured, path, failures);
        sample(floor, floorCall, failures);
    } else {
        sample(floor, floorCall, failures);
        sample(measured, path, failures);
    }
}

// Each round's ratio of a path to its floor, judged by their median, so that
// one round that other work on the machine fell on does not decide the
// verdict; `print` shows every round's ratio and their spread.
class RoundRatios {
public:
    void add(double path, double floor) { ratios_.push_back(floor > 0 ? path / floor : 0); }
    // A round of samples taken in turns: the medians of `path` and `floor`
    // from index `from` on.
    void addRound(const std::vector<double>& path, const std::vector<double>& floor, std::size_t from) {
        const auto tail = [from](const std::vector<double>& samples) {
            return bench::median({samples.begin() + static_cast<std::ptrdiff_t>(std::min(from, samples.size())),
                                  samples.end()});
        };
        add(tail(path), tail(floor));
    }
    double median() const { return bench::median(ratios_); }
    void print(const char* what) const {
        if (ratios_.empty()) return;
        std::printf("  %s, each round's:", what);
        for (const double ratio : ratios_) std::printf(" %.3fx", ratio);
        std::printf(" (spread %.3fx to %.3fx, median %.3fx)\n", *std::min_element(ratios_.begin(), ratios_.end()),
                    *std::max_element(ratios_.begin(), ratios_.end()), median());
    }

private:
    std::vector<double> ratios_;
};

// The figures a benchmark is judged by, each beside its target, and the one
// summary line it ends with. `finish` is the process's exit status: 0 when
// every figure met its target, 1 when one missed or the run had failures.
//
//   bench::Targets targets("mcp_call");
//   targets.ratio("callMcpTool / bare mcp.call, median", h.median / f.median, 1.2);
//   return targets.finish();
class Targets {
public:
    explicit Targets(std::string benchmark) : benchmark_(std::move(benchmark)) {}

    // A ratio that must stay at or below `target`.
    void ratio(const std::string& what, double value, double target) {
        char figure[96];
        std::snprintf(figure, sizeof figure, " %.3fx (target <= %.2fx)", value, target);
        check(printable(what) + figure, value <= target);
    }
    // An absolute figure (in `unit`) that must stay at or below `target`.
    void atMost(const std::string& what, double value, double target, const char* unit) {
        char figure[128];
        std::snprintf(figure, sizeof figure, " %.4g %s (target <= %.4g %s)", value, unit, target, unit);
        check(printable(what) + figure, value <= target);
    }
    // A run that could not measure what it should (failed calls, no floor).
    void failed(const std::string& why) {
        const std::string line = printable(why);
        std::printf("  FAILED: %s\n", line.c_str());
        met_ = false;
        summary_ += (summary_.empty() ? "" : "; ") + std::string("failed: ") + line;
    }
    bool met() const { return met_; }

    int finish() const {
        std::printf("summary %s: %s -> %s\n", benchmark_.c_str(), summary_.c_str(), met_ ? "met" : "MISSED");
        std::fflush(stdout);
        return met_ ? 0 : 1;
    }

private:
    // `ok` is false for a figure that is not a number (a zero floor) too.
    void check(const std::string& line, bool ok) {
        met_ = met_ && ok;
        std::printf("  %s: %s\n", line.c_str(), ok ? "met" : "MISSED");
        summary_ += (summary_.empty() ? "" : "; ") + line;
    }

    std::string benchmark_;
    std::string summary_;
    bool met_ = true;
};

}  // namespace velmora::bench
