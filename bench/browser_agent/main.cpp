// Agent browser calls: the round trip of an agent "read" through
// DesktopBrowserBridge::performAgent (the account check, admission, the
// binding, the tab choice, two state publications to the shell page and the
// view) beside its floor, measured in the same run: a bare DevTools-pipe
// client sending the same Runtime.evaluate (the same script and action) to
// the same page in a Chromium of the same build (see BareDevTools.h). Also
// printed, to place the difference: the same action sent straight to the
// bridge's view with performAgentActionJSON. In each of 7 rounds the bridge
// and the bare client take turns call by call (which goes first turning each
// pair, so that each side follows a call to the other Chromium as often as to
// its own), then the bridge and the view called directly, half as many pairs.
// Each call's CPU time on this thread is kept beside its time on the clock.
//
//   bench_browser_agent [calls]      (of each side, at least 350; default 2100)
//
// Target: the median of the rounds' ratios (each round's median performAgent
// over its median bare call) <= 1.2; each round's ratio is printed.
#include <algorithm>
#include <chrono>
#include <functional>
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
constexpr int kRounds = 7;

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
    const int calls = std::max(350, argc > 1 ? std::atoi(argv[1]) : 2100);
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
            int failures = 0;
            // `pairs` calls of each of two sides, taking turns, which goes
            // first turning each pair; each call's time on the clock and the
            // calling thread's CPU time (this process's own work: the bridge's
            // layers, the view, the DevTools client) kept.
            auto takeTurns = [&](int pairs, bench::Timed& first, const std::function<bool()>& firstCall,
                                 bench::Timed& second, const std::function<bool()>& secondCall) {
                for (int i = 0; i < pairs; ++i) bench::samplePair(i, first, firstCall, second, secondCall, failures);
            };
            auto bridgeCall = [&] { return !throughBridge(read).contains("error"); };
            auto directCall = [&] { return direct(readText).find("\"error\"") == std::string::npos; };
            auto floorCall = [&] { return floor().has_value(); };
            for (int i = 0; i < 50; ++i) {  // warm all three
                throughBridge(read);
                direct(readText);
                floor();
            }
            // Rounds: the bridge and the bare client taking turns call by call
            // (which goes first turning each pair), then the bridge and the
            // view called directly the same way, half as many.
            bench::Timed bridge, viewDirect, bare, bridgeBeside;
            bench::RoundRatios judged, overView, judgedCpu;
            const int perRound = std::max(50, calls / kRounds);
            for (int round = 0; round < kRounds; ++round) {
                const std::size_t from = bridge.wall.size();
                const std::size_t fromBeside = bridgeBeside.wall.size();
                takeTurns(perRound, bridge, bridgeCall, bare, floorCall);
                takeTurns(perRound / 2, bridgeBeside, bridgeCall, viewDirect, directCall);
                judged.addRound(bridge.wall, bare.wall, from);
                judgedCpu.addRound(bridge.cpu, bare.cpu, from);
                overView.addRound(bridgeBeside.wall, viewDirect.wall, fromBeside);
            }
            std::printf("agent \"read\", %d rounds of %d pairs (performAgent, bare client) and %d pairs (performAgent, view "
                        "direct), %s on Chromium %s\n",
                        kRounds, perRound, perRound / 2, page.c_str(), runtime->engineVersion().c_str());
            std::printf("  %-28s %10s %10s %16s\n", "", "median us", "p95 us", "CPU us, median");
            const auto row = [](const char* name, const bench::Timed& side) {
                const bench::Figures f = bench::figures(side.wall);
                std::printf("  %-28s %10.1f %10.1f %16.1f\n", name, f.median, f.p95, bench::median(side.cpu));
            };
            row("performAgent", bridge);
            row("bare client", bare);
            row("performAgent (beside view)", bridgeBeside);
            row("view direct", viewDirect);
            std::printf("  (CPU: this thread's CPU time during the call)\n");
            std::printf("  state publications %zu, %.0f bytes each on average\n", shellPage->scripts,
                        shellPage->scripts ? static_cast<double>(shellPage->bytes) / shellPage->scripts : 0.0);
            judged.print("performAgent / bare client");
            judgedCpu.print("performAgent / bare client, CPU time (not judged)");
            overView.print("performAgent / view direct (not judged)");
            bench::Targets targets("browser_agent");
            targets.ratio("performAgent read / bare DevTools client, median of the rounds' median ratios",
                          judged.median(), 1.2);
            if (failures != 0) targets.failed(std::to_string(failures) + " calls failed");
            return targets.finish();
        }();
        bool finished = false;
        bridge->shutdown([&] { finished = true; });
        dispatch::runMainUntil([&] { return finished; }, 10.0);
    }
    return status;
}
