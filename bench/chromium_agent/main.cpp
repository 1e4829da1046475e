// Agent page actions: round trip of "read" and of "click" through
// VNBrowserView::performAgentActionJSON (median and 95th percentile), each
// beside a floor measured in the same run: a bare DevTools-pipe client that
// sends the same Runtime.evaluate (the same script and action) to the same
// page in a Chromium of the same build, started with the same switches, on
// one thread with blocking reads.
//
//   bench_chromium_agent [calls]      (at least 500; default 2000)
//
// The clicks are previews (no user gesture): a performed click waits 0.6 s
// for a navigation by design, which would measure the wait, not the path.
// The two sides take turns call by call, so that both meet the same load and
// each call meets a browser that sat idle while the other side's call ran
// (as an agent's calls, seconds apart, do). In batches, what one browser
// still does after its batch (on the same two processors, when pinned) falls
// on the other side's batch: the view's calls ran about 100 us slower in a
// batch right after the floor's than after a batch of their own.
// Target: median <= 1.2 x the bare client's median, for each action; the
// program ends with status 1 when an action misses it or a call fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "AgentBrowser.h"
#include "BareDevTools.h"
#include "Stats.h"
#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "chromium/VNBrowserRuntime.h"
#include "chromium/VNBrowserView.h"
#include "support/TempDir.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

using bench::microsSince;

constexpr char kPage[] = R"html(<!doctype html><title>Bench</title>
<main><h1>Orders</h1><p>Recent orders of the account, newest first.</p>
<table><tbody>
<tr><td>1001</td><td>Lamp</td><td>shipped</td></tr><tr><td>1002</td><td>Desk</td><td>open</td></tr>
<tr><td>1003</td><td>Chair</td><td>open</td></tr><tr><td>1004</td><td>Shelf</td><td>returned</td></tr>
</tbody></table>
<form><input aria-label="Search orders"><select aria-label="Status"><option>open</option><option>shipped</option></select>
<button type=button id=go aria-label="Search">Search</button></form>
<p>Showing 4 of 4 orders.</p><a href="/help">Help</a></main>)html";

}  // namespace

int main(int argc, char** argv) {
    const int calls = std::max(500, argc > 1 ? std::atoi(argv[1]) : 2000);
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
        std::shared_ptr<chromium::VNBrowserView> view;
        std::string script;
        bench::BareDevTools::Page barePage;

        status = [&]() -> int {
            auto started = runtime->startWithProfilePath((folder / "profiles").string());
            if (!started) {
                std::fprintf(stderr, "runtime: %s\n", started.error().message.c_str());
                return 1;
            }
            if (!bare.start(folder.path())) {
                std::fprintf(stderr, "the bare client's Chromium did not start\n");
                return 1;
            }
            {
                auto created = runtime->createBrowser(host, platform::Rect{0, 0, 1024, 768},
                                                      (folder / "profiles" / "bench").string(), nullptr);
                if (!created) return 1;
                view = std::static_pointer_cast<chromium::VNBrowserView>(created.value());
            }

            // Ours: navigate (waits for the load) and a first snapshot for a ref.
            auto agent = [&](const std::string& action) { return bench::agentAction(*view, action); };
            {
                auto snapshot = json::parse(agent(json::write(Json{{"action", "navigate"}, {"url", page}}).value_or("")));
                // On a busy machine the load may outlast the navigate call: as
                // its answer says, a snapshot is asked for shortly after.
                for (int tries = 0; tries < 120 && snapshot && json::string(*snapshot, "status") == "loading"; ++tries) {
                    dispatch::runMainUntil([] { return false; }, 0.5);
                    snapshot = json::parse(agent(R"({"action":"snapshot"})"));
                }
                if (!snapshot || json::string(*snapshot, "action") != "snapshot") {
                    std::fprintf(stderr, "navigate: %s\n", snapshot ? json::write(*snapshot)->c_str() : "?");
                    return 1;
                }
            }

            // The floor's page and isolated world, set up the same way.
            {
                auto opened = bare.open(page);
                auto read = files::readBounded(fs::path(VELMORA_BENCH_RESOURCES) / "browser-agent.js", 8u << 20);
                if (!opened || !read) {
                    std::fprintf(stderr, "the bare client has no isolated world\n");
                    return 1;
                }
                barePage = *opened;
                script = *read;
            }
            {
                // The same snapshot in both, for the click's ref.
                auto snapshot = json::parse(agent(R"({"action":"snapshot"})"));
                std::string ref;
                if (const Json* elements = snapshot ? json::array(*snapshot, "elements") : nullptr) {
                    for (const auto& element : *elements) {
                        if (json::string(element, "name") == "Search") ref = json::string(element, "ref").value_or("");
                    }
                }
                bare.agent(barePage, bench::BareDevTools::agentExpression(script, R"({"action":"snapshot","controlEpoch":0})"));
                if (ref.empty()) {
                    std::fprintf(stderr, "no button in the snapshot\n");
                    return 1;
                }

                const std::vector<std::pair<std::string, Json>> actions = {
                    {"read", Json{{"action", "read"}}},
                    {"click", Json{{"action", "click"}, {"ref", ref}, {"preview", true}}},
                };
                std::printf("agent page actions, %d calls each, %s on Chromium %s\n", calls, page.c_str(),
                            runtime->engineVersion().c_str());
                bench::Targets targets("chromium_agent");
                for (const auto& [name, action] : actions) {
                    const std::string ours = json::write(action).value_or("");
                    Json withEpoch = action;
                    withEpoch["controlEpoch"] = 0;
                    const std::string bareAction =
                        bench::BareDevTools::agentExpression(script, json::write(withEpoch).value_or(""));
                    std::vector<double> viewSamples, bareSamples;
                    int failures = 0;
                    for (int i = 0; i < 20; ++i) {  // warm both
                        agent(ours);
                        bare.agent(barePage, bareAction);
                    }
                    while (static_cast<int>(viewSamples.size()) < calls) {
                        {
                            const auto t0 = Clock::now();
                            const std::string result = agent(ours);
                            viewSamples.push_back(microsSince(t0));
                            if (result.find("\"error\"") != std::string::npos) ++failures;
                        }
                        {
                            const auto t0 = Clock::now();
                            auto reply = bare.agent(barePage, bareAction);
                            bareSamples.push_back(microsSince(t0));
                            if (!reply) ++failures;
                        }
                    }
                    const bench::Figures v = bench::figures(viewSamples);
                    const bench::Figures b = bench::figures(bareSamples);
                    const double ratio = v.median / b.median;
                    std::printf("  %-5s  view      median %8.1f us   p95 %8.1f us\n", name.c_str(), v.median, v.p95);
                    std::printf("         bare      median %8.1f us   p95 %8.1f us\n", b.median, b.p95);
                    targets.ratio(name + " view / bare, median", ratio, 1.2);
                    if (failures) targets.failed(name + ": " + std::to_string(failures) + " calls failed");
                }
                return targets.finish();
            }
        }();
        if (view) view->close();
        bool finished = false;
        runtime->shutdownWithCompletion([&] { finished = true; });
        dispatch::runMainUntil([&] { return finished; }, 10.0);
    }
    return status;
}
