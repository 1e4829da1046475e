// The runtimeStatus round trip as the page sees it: a packaged page of the real
// application calls window.velmoraDesktopAgent.runtimeStatus() through the
// installed bridge script and times each call with performance.now() after a
// warm-up; it reports the median and the 95th percentile.
//
//   bench_bridge_runtime_status [calls [floor-median-ms]]
//
// calls: at least 1000 (default 2000). With the floor's median (the skeleton
// round trip of bench/bridge_roundtrip, measured in the same run by `run`),
// the ratio to it is printed too. Needs an X display: use the `run` script.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "AppHarness.h"

using namespace velmora;

namespace {

constexpr char kPage[] = R"HTML(<!doctype html><meta charset=utf-8><script>
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
const report = (body) => fetch('@ORIGIN@/report', { method: 'POST', body: JSON.stringify(body) });
window.addEventListener('load', async () => {
  const api = window.velmoraDesktopAgent;
  if (!api || typeof api.runtimeStatus !== 'function') {
    await report({ wired: false });
    return;
  }
  try {
    for (let i = 0; i < 200; i++) await api.runtimeStatus();
    const samples = [];
    let last = null;
    const begin = performance.now();
    for (let i = 0; i < @CALLS@; i++) {
      const start = performance.now();
      last = await api.runtimeStatus();
      samples.push(performance.now() - start);
    }
    const mean = (performance.now() - begin) / samples.length;
    samples.sort((a, b) => a - b);
    let resolution = Infinity;
    for (let i = 0, first = performance.now(); i < 100000 && resolution === Infinity; i++) {
      const now = performance.now();
      if (now > first) resolution = now - first;
    }
    await report({
      wired: true, calls: samples.length, median: percentile(samples, 0.5), p95: percentile(samples, 0.95),
      min: samples[0], max: samples[samples.length - 1], mean, resolution, agentStatus: last && last.agentStatus,
    });
  } catch (error) {
    await report({ wired: true, error: String(error && error.code) + ': ' + String(error && error.message) });
  }
});
</script>)HTML";

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    const double floorMedian = argc > 2 ? std::atof(argv[2]) : 0;
    if (calls < 1000) {
        std::fprintf(stderr, "usage: %s [calls >= 1000 [floor-median-ms]]\n", argv[0]);
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "No display: run through bench/bridge_runtime_status/run.\n");
        return 2;
    }
    e2e::TempFolder temp;
    e2e::ReportServer server;
    const std::string page = replaced(replaced(kPage, "@CALLS@", std::to_string(calls)), "@ORIGIN@", server.origin());
    const auto executable =
        e2e::makeTestBundle(VELMORA_BUILT_BUNDLE, temp.path() / "VelmoraDesktop.app", {{"index.html", page}});
    const auto home = temp.path() / "home";
    std::filesystem::create_directories(home);
    e2e::AppProcess app(executable, temp.path() / "app.log",
                        {{"HOME", home.string()},
                         {"XDG_DATA_HOME", (home / "data").string()},
                         {"XDG_CACHE_HOME", (home / "cache").string()},
                         {"XDG_CONFIG_HOME", (home / "config").string()}});
    const auto report = server.takeReport(std::chrono::seconds(120));
    app.stop();
    if (!report) {
        std::fprintf(stderr, "The bench page reported nothing. Application output:\n%s\n", app.log().c_str());
        return 1;
    }
    if (json::boolean(*report, "wired") != true) {
        std::printf("runtimeStatus round trip: the application does not install the agent host's bridge yet "
                    "(no window.velmoraDesktopAgent); nothing measured.\n");
        return 3;
    }
    if (auto error = json::string(*report, "error")) {
        std::fprintf(stderr, "runtimeStatus failed in the page: %s\n", error->c_str());
        return 1;
    }
    const auto number = [&](const char* key) { return json::number(*report, key).value_or(-1); };
    const double median = number("median");
    std::printf("runtimeStatus round trip (page -> host -> page), %lld calls: median %.3f ms, p95 %.3f ms "
                "(min %.3f ms, max %.3f ms; mean %.4f ms; timer resolution %.3f ms)\n",
                static_cast<long long>(number("calls")), median, number("p95"), number("min"), number("max"),
                number("mean"), number("resolution"));
    if (floorMedian > 0) {
        const double ratio = median / floorMedian;
        std::printf("runtimeStatus median / skeleton floor median = %.3f / %.3f = %.2fx (target <= 1.50x): %s\n",
                    median, floorMedian, ratio, ratio <= 1.5 ? "met" : "NOT met");
    } else if (argc > 2) {
        std::printf("The floor's median is below the page's timer resolution; compare the means instead.\n");
    }
    return 0;
}
