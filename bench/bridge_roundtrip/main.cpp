// Measures the bridge round trip of the real application: a page call posted
// to the host, answered by script evaluation, received by the page. After a
// warm-up the page makes its calls one after another and reports the median
// and the 95th percentile of the round trip.
//
// WebKit gives pages performance.now() at 1 ms resolution, coarser than one
// round trip, so each sample is the mean of a batch of 20 back-to-back calls
// timed together; the mean over all calls is exact.
//
//   bench_bridge_roundtrip [calls]      (at least 1000; default 4000)
//
// Needs an X display: run it through tests/support/with-test-session (the
// `run` script beside this file does).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "AppHarness.h"

using namespace velmora;

namespace {

constexpr char kPage[] = R"HTML(<!doctype html><meta charset=utf-8><script>
const pending = new Map();
let sequence = 0;
window.__velmoraDesktopAgentReceive = (r) => { const done = pending.get(r.id); pending.delete(r.id); if (done) done(r); };
const call = (method) => new Promise((resolve) => {
  const id = 'native-' + Date.now() + '-' + (++sequence);
  pending.set(id, resolve);
  window.webkit.messageHandlers.velmoraDesktopAgentNative.postMessage({ id, method, args: [{ n: sequence }] });
});
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
window.addEventListener('load', async () => {
  for (let i = 0; i < 200; i++) await call('warmup');
  const batch = 20;
  const samples = [];
  const begin = performance.now();
  for (let done = 0; done < @CALLS@; done += batch) {
    const start = performance.now();
    for (let i = 0; i < batch; i++) await call('roundtrip');
    samples.push((performance.now() - start) / batch);
  }
  const mean = (performance.now() - begin) / (samples.length * batch);
  samples.sort((a, b) => a - b);
  let resolution = Infinity;
  for (let i = 0, last = performance.now(); i < 100000 && resolution === Infinity; i++) {
    const now = performance.now();
    if (now > last) resolution = now - last;
  }
  await fetch('@ORIGIN@/report', { method: 'POST', body: JSON.stringify({
    calls: samples.length * batch, batch, mean, median: percentile(samples, 0.5), p95: percentile(samples, 0.95),
    min: samples[0], max: samples[samples.length - 1], resolution,
  }) });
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
    const int calls = argc > 1 ? std::atoi(argv[1]) : 4000;
    if (calls < 1000) {
        std::fprintf(stderr, "usage: %s [calls >= 1000]\n", argv[0]);
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "No display: run through tests/support/with-test-session.\n");
        return 2;
    }
    e2e::TempFolder temp;
    e2e::ReportServer server;
    const std::string page = replaced(replaced(kPage, "@CALLS@", std::to_string(calls)), "@ORIGIN@", server.origin());
    const auto executable =
        e2e::makeTestBundle(VELMORA_BUILT_BUNDLE, temp.path() / "VelmoraDesktop.app", {{"index.html", page}});
    const auto home = temp.path() / "home";
    std::filesystem::create_directories(home);  // WebKitGTK crashes without $HOME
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
    const auto number = [&](const char* key) { return json::number(*report, key).value_or(-1); };
    std::printf("bridge round trip (page -> native -> page), %lld sequential calls:\n"
                "  median %.3f ms, p95 %.3f ms (per call, over batches of %lld; min %.3f ms, max %.3f ms)\n"
                "  mean %.3f ms over all calls; page timer resolution %.3f ms\n",
                static_cast<long long>(number("calls")), number("median"), number("p95"),
                static_cast<long long>(number("batch")), number("min"), number("max"), number("mean"),
                number("resolution"));
    return 0;
}
