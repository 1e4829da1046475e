// One whole-process bridge round-trip measurement, shared by
// bench_bridge_roundtrip (the floor, through the bare WebKitGTK echo program
// bench_bridge_bare) and bench_bridge_runtime_status (runtimeStatus through
// the application, printed beside the floor).
//
// A program runs a page that defines `ready()` (awaited first), `call()` (one
// round trip, resolving with its answer) and `check(answer)` (whether the
// answer is the expected one): the application from a test bundle whose web
// folder holds the page, or the bare program given the page's file URL. After `ready()`
// and a warm-up of 200 calls the page makes its calls one after another.
// WebKit gives pages performance.now() at 1 ms resolution, coarser than one
// round trip, so each sample is the mean of a batch of 50 back-to-back calls
// timed together (samples step by 0.02 ms); the mean over all calls is exact.
// The page reports its samples and the mean to the harness's report server;
// the median, 95th percentile and extremes are taken from the samples here.
// Measurements of several runs can be pooled (`pooled`).
//
// Needs an X display (DISPLAY).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AppHarness.h"
#include "E2EPages.h"
#include "Stats.h"

namespace velmora::bench {

struct RoundTrip {
    long long calls = 0;
    long long batch = 0;
    double median = 0;  // ms per call, over batches
    double p95 = 0;
    double min = 0;
    double max = 0;
    double mean = 0;  // ms per call over all calls
    double resolution = 0;  // of performance.now(), ms
    std::vector<double> samples;  // ms per call of each batch, sorted
};

// Sorts the samples and takes the median, 95th percentile and extremes.
inline void summarise(RoundTrip& r) {
    std::sort(r.samples.begin(), r.samples.end());
    if (r.samples.empty()) return;
    r.median = percentile(r.samples, 0.5);
    r.p95 = percentile(r.samples, 0.95);
    r.min = r.samples.front();
    r.max = r.samples.back();
}

// Several measurements of one thing as one: the samples pooled, the mean
// weighted by calls.
inline RoundTrip pooled(const std::vector<RoundTrip>& runs) {
    RoundTrip all;
    double total = 0;
    for (const RoundTrip& r : runs) {
        all.calls += r.calls;
        all.batch = r.batch;
        all.resolution = std::max(all.resolution, r.resolution);
        total += r.mean * static_cast<double>(r.calls);
        all.samples.insert(all.samples.end(), r.samples.begin(), r.samples.end());
    }
    if (all.calls > 0) all.mean = total / static_cast<double>(all.calls);
    summarise(all);
    return all;
}

inline constexpr char kRoundTripPage[] = R"HTML(<!doctype html><meta charset=utf-8><script>
@SETUP@
const report = (body) => fetch('@ORIGIN@/report', { method: 'POST', body: JSON.stringify(body) });
window.addEventListener('load', async () => {
  try {
    await ready();
    for (let i = 0; i < 200; i++) await call();
    const batch = 50;
    const samples = [];
    let last = null;
    const begin = performance.now();
    for (let done = 0; done < @CALLS@; done += batch) {
      const start = performance.now();
      for (let i = 0; i < batch; i++) last = await call();
      samples.push((performance.now() - start) / batch);
    }
    const mean = (performance.now() - begin) / (samples.length * batch);
    if (!check(last)) throw new Error('unexpected answer: ' + JSON.stringify(last).slice(0, 200));
    let resolution = Infinity;
    for (let i = 0, first = performance.now(); i < 100000 && resolution === Infinity; i++) {
      const now = performance.now();
      if (now > first) resolution = now - first;
    }
    await report({ calls: samples.length * batch, batch, mean, resolution, samples });
  } catch (error) {
    await report({ error: String(error && error.code) + ': ' + String(error && error.message) });
  }
});
</script>)HTML";

// What answers the page: an executable of the built bundle (e2e::kApplication),
// or a program outside it started with the page's file URL as its argument.
struct Program {
    std::string executable;
    bool inBundle = true;
};

// The floor: the bare WebKitGTK echo program (bare.cpp beside this file),
// whose path the build gives as VELMORA_BRIDGE_BARE.
inline const Program kBareEcho{VELMORA_BRIDGE_BARE, false};

// Runs `program` with the measuring page around `setup`, with `environment`
// added to the process's; prints what went wrong to stderr and returns
// nullopt on failure.
inline std::optional<RoundTrip> measureRoundTrip(const Program& program, const std::string& setup, int calls,
                                                 const std::map<std::string, std::string>& environment = {}) {
    testing::TempDir temp;
    e2e::ReportServer server;
    const std::string page = e2e::replaceAll(
        e2e::replaceAll(e2e::replaceAll(kRoundTripPage, "@SETUP@", setup), "@CALLS@", std::to_string(calls)),
        "@ORIGIN@", server.origin());
    std::filesystem::path executable = program.executable;
    std::vector<std::string> arguments;
    if (program.inBundle) {
        executable = e2e::makeTestBundle(temp, {{"index.html", page}}, {}, program.executable);
    } else {
        // Where the bundle's page would be, so that both report URLs of one length.
        const std::string file = std::string(e2e::kTestBundle) + "/Resources/web/index.html";
        temp.write(file, page);
        arguments.push_back("file://" + (temp / file).string());
    }
    auto variables = e2e::isolatedHome(temp / "home");
    variables.insert(environment.begin(), environment.end());  // the home's own variables win
    e2e::AppProcess app(executable, temp / "app.log", variables, arguments);
    const auto report = server.takeReport(std::chrono::seconds(180));
    app.stop();
    if (!report) {
        std::fprintf(stderr, "%s: the bench page reported nothing. Output:\n%s\n", program.executable.c_str(),
                     app.log().c_str());
        return std::nullopt;
    }
    if (auto error = json::string(*report, "error")) {
        std::fprintf(stderr, "%s: the bench page failed: %s\n", program.executable.c_str(), error->c_str());
        return std::nullopt;
    }
    const auto number = [&](const char* key) { return json::number(*report, key).value_or(-1); };
    RoundTrip result;
    result.calls = static_cast<long long>(number("calls"));
    result.batch = static_cast<long long>(number("batch"));
    result.mean = number("mean");
    result.resolution = number("resolution");
    if (const Json* samples = json::array(*report, "samples")) {
        for (const Json& sample : *samples) {
            if (sample.is_number()) result.samples.push_back(sample.get<double>());
        }
    }
    summarise(result);
    return result;
}

inline void printRoundTrip(const char* title, const RoundTrip& r) {
    std::printf("%s, %lld sequential calls:\n"
                "  median %.3f ms, p95 %.3f ms (per call, over batches of %lld; min %.3f ms, max %.3f ms)\n"
                "  mean %.3f ms over all calls; page timer resolution %.3f ms\n",
                title, r.calls, r.median, r.p95, r.batch, r.min, r.max, r.mean, r.resolution);
}

// The page side of the floor: a client like the bridge script's (a pending map
// keyed by "native-<time>-<n>" ids) posting straight to the native handler.
// Its receive function is defined only when absent: the bare program installs
// none, and an installed one is not the page's to replace.
inline constexpr char kFloorSetup[] = R"JS(
const pending = new Map();
let sequence = 0;
if (!('__velmoraDesktopAgentReceive' in window)) {
  window.__velmoraDesktopAgentReceive = (r) => {
    const done = pending.get(r.id);
    pending.delete(r.id);
    if (done) done(r);
  };
}
const ready = async () => {};
const call = () => new Promise((resolve) => {
  const id = 'native-' + Date.now() + '-' + (++sequence);
  pending.set(id, resolve);
  window.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage({ id, method: 'roundtrip', args: [{ n: sequence }] });
});
const check = (answer) => answer && answer.ok === true && answer.result && answer.result.echo === 'roundtrip';
)JS";

}  // namespace velmora::bench
