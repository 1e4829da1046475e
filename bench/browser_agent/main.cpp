// Agent browser calls: the round trip of an agent "read" through
// DesktopBrowserBridge::performAgent (the account check, admission, the
// binding, the tab choice, two state publications to the shell page and the
// view) beside its floor, measured in the same run: a bare DevTools-pipe
// client sending the same Runtime.evaluate (the same script and action) to
// the same page in a Chromium of the same build (see BareDevTools.h). Also
// printed, to place the difference: the same action sent straight to the
// bridge's view with performAgentActionJSON. The sides alternate in batches
// so that all meet the same load; the medians by place in the batch show what
// a switch from the other Chromium costs each side.
//
//   bench_browser_agent [calls]      (at least 500; default 2000)
//
// Target: the bridge's median <= 1.2 x the bare client's median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AgentBrowser.h"
#include "BareDevTools.h"
#include "Stats.h"
#include "base/ChildPipe.h"
#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "browser/DesktopBrowserBridge.h"
#include "chromium/VNBrowserRuntime.h"
#include "support/FakeWebView.h"
#include "support/NullPlatform.h"
#include "support/TempDir.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 10;

constexpr char kPage[] = R"html(<!doctype html><title>Bench</title>
<main><h1>Orders</h1><p>Recent orders of the account, newest first.</p>
<table><tbody>
<tr><td>1001</td><td>Lamp</td><td>shipped</td></tr><tr><td>1002</td><td>Desk</td><td>open</td></tr>
<tr><td>1003</td><td>Chair</td><td>open</td></tr><tr><td>1004</td><td>Shelf</td><td>returned</td></tr>
</tbody></table>
<form><input aria-label="Search orders"><button type=button aria-label="Search">Search</button></form>
<p>Showing 4 of 4 orders.</p><a href="/help">Help</a></main>)html";

// The shell page as the bridge sees it: scripts are taken (their size
// counted) and dropped, as a web view hands them to its page process.
class ShellPage final : public testing::NullWebView {
public:
    void evaluateScript(const std::string& script, std::function<void(Result<std::string>)>) override {
        ++scripts;
        bytes += script.size();
    }
    void flushCookies(std::function<void()> completion) override {
        if (completion) completion();
    }

    std::size_t scripts = 0;
    std::size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int calls = std::max(500, argc > 1 ? std::atoi(argv[1]) : 2000);
    // As the application's process is set up at its start.
    child_pipe::ignoreSigpipeInProcess();
    dispatch::markMainThread();
    const testing::TempDir folder("/tmp");
    const bench::OrdersPage orders(kPage);
    const std::string page = orders.url();
    int status = 1;
    {
        auto runtime =
            chromium::VNBrowserRuntime::create(bench::runtimeEnvironment(VELMORA_BENCH_RESOURCES, folder.path()));
        bench::BareDevTools bare;
        bench::NullSurfaceHost host;

        browser::DesktopBrowserBridge::Environment browserEnvironment;
        browserEnvironment.applicationSupport = folder / "support";
        browserEnvironment.identity = [] { return std::optional<std::string>("bench-user"); };
        browserEnvironment.resourceFolder = fs::path(VELMORA_BENCH_RESOURCES);
        browserEnvironment.engine = runtime;
        auto bridge = browser::DesktopBrowserBridge::make(std::move(browserEnvironment));
        testing::FakeWebViewConfiguration configuration;
        bridge->install(configuration);
        auto shellPage = std::make_shared<ShellPage>();
        bridge->attach(shellPage, &host);
        bridge->syncIdentity();

        auto throughBridge = [&](const Json& input) {
            auto result = std::make_shared<std::optional<Json>>();
            bridge->performAgent("bench-run", "bench-conversation", 1, input, [] { return true; },
                                 [result](Json answer) { *result = std::move(answer); });
            dispatch::runMainUntil([&] { return result->has_value(); }, 30.0);
            return result->value_or(Json{{"error", "timeout"}});
        };

        status = [&]() -> int {
            // The run's tab: made, loaded and snapshotted through the bridge.
            const Json loaded = throughBridge(Json{{"action", "navigate"}, {"url", page}});
            if (loaded.contains("error")) {
                std::fprintf(stderr, "navigate: %s\n", json::write(loaded).value_or("?").c_str());
                return 1;
            }
            const std::string tab = json::string(loaded, "tabId").value_or("");
            const auto found = bridge->views().find(tab);
            if (found == bridge->views().end()) {
                std::fprintf(stderr, "the run's tab has no view\n");
                return 1;
            }
            const auto view = found->second;
            auto direct = [&](const std::string& action) { return bench::agentAction(*view, action); };

            // The floor's Chromium and page.
            if (!bare.start(folder.path())) {
                std::fprintf(stderr, "the bare client's Chromium did not start\n");
                return 1;
            }
            const auto barePage = bare.open(page);
            const auto script = files::readBounded(fs::path(VELMORA_BENCH_RESOURCES) / "browser-agent.js", 8u << 20);
            if (!barePage || !script) {
                std::fprintf(stderr, "the bare client has no page\n");
                return 1;
            }
            const std::string bareRead = bench::BareDevTools::agentExpression(*script, R"({"action":"read","controlEpoch":0})");
            auto floor = [&] { return bare.agent(*barePage, bareRead); };

            const Json read{{"action", "read"}};
            const std::string readText = json::write(read).value_or("");
            std::vector<double> bridgeSamples, directSamples, floorSamples;
            // Samples by place in their batch: [side * kBatch + place].
            std::vector<std::vector<double>> byPlace(3 * kBatch);
            int failures = 0;
            for (int i = 0; i < 20; ++i) {  // warm all three
                throughBridge(read);
                direct(readText);
                floor();
            }
            while (static_cast<int>(bridgeSamples.size()) < calls) {
                for (int i = 0; i < kBatch; ++i) {
                    const auto t0 = Clock::now();
                    const Json result = throughBridge(read);
                    bridgeSamples.push_back(bench::microsSince(t0));
                    byPlace[i].push_back(bridgeSamples.back());
                    if (result.contains("error")) ++failures;
                }
                for (int i = 0; i < kBatch; ++i) {
                    const auto t0 = Clock::now();
                    const std::string result = direct(readText);
                    directSamples.push_back(bench::microsSince(t0));
                    byPlace[kBatch + i].push_back(directSamples.back());
                    if (result.find("\"error\"") != std::string::npos) ++failures;
                }
                for (int i = 0; i < kBatch; ++i) {
                    const auto t0 = Clock::now();
                    const auto reply = floor();
                    floorSamples.push_back(bench::microsSince(t0));
                    byPlace[2 * kBatch + i].push_back(floorSamples.back());
                    if (!reply) ++failures;
                }
            }
            const bench::Figures b = bench::figures(bridgeSamples);
            const bench::Figures d = bench::figures(directSamples);
            const bench::Figures f = bench::figures(floorSamples);
            std::printf("agent \"read\", %d calls each, %s on Chromium %s\n", calls, page.c_str(),
                        runtime->engineVersion().c_str());
            std::printf("  performAgent   median %8.1f us   p95 %8.1f us\n", b.median, b.p95);
            std::printf("  view direct    median %8.1f us   p95 %8.1f us\n", d.median, d.p95);
            std::printf("  bare client    median %8.1f us   p95 %8.1f us\n", f.median, f.p95);
            std::printf("  medians by place in the batch (us):\n");
            const char* sides[] = {"performAgent", "view direct", "bare client"};
            for (int side = 0; side < 3; ++side) {
                std::printf("    %-13s", sides[side]);
                for (int i = 0; i < kBatch; ++i) std::printf(" %6.0f", bench::median(byPlace[side * kBatch + i]));
                std::printf("\n");
            }
            std::printf("  state publications %zu, %.0f bytes each on average\n", shellPage->scripts,
                        shellPage->scripts ? static_cast<double>(shellPage->bytes) / shellPage->scripts : 0.0);
            std::printf("  performAgent / view direct, median: %.3f\n", b.median / d.median);
            bench::Targets targets("browser_agent");
            targets.ratio("performAgent read / bare DevTools client, median", b.median / f.median, 1.2);
            if (failures != 0) targets.failed(std::to_string(failures) + " calls failed");
            return targets.finish();
        }();
        bool finished = false;
        bridge->shutdown([&] { finished = true; });
        dispatch::runMainUntil([&] { return finished; }, 10.0);
    }
    return status;
}
