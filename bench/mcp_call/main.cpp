// One MCP tool call as the page's "callMcpTool" pays it: the handler's
// session checks on the main thread, the hop to a worker, the saved entry read
// afresh from the store, "mcp.call" through the supervisor, the stand-in's
// MCP client, the MCP server over HTTPS, and the reply back on the main queue.
// Beside its floor, measured in the same run: the same "mcp.call" request line
// sent by a bare client (connect, line out, line in) to the same stand-in and
// server.
//
//   bench_mcp_call [calls]      (at least 1000; default 2000)
//
// Uses the stand-in sidecar of the built bundle, the MCP server of the tests
// (Node, HTTPS with a certificate authority made for the run) and a throwaway
// Application Support folder under /tmp.
// Target: median <= 1.2 x the floor's median.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SidecarFloor.h"
#include "Stats.h"
#include "base/Bundle.h"
#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/Uuid.h"
#include "host/DesktopAgentHost.h"
#include "host/PageDeliveryScripts.h"
#include "host/wiring/HostWiring.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"
#include "support/McpFixtureServer.h"
#include "support/NullPlatform.h"
#include "support/SignedInAccount.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using bench::microsSince;

// Counts the replies the host hands the page.
class CountingWebView final : public testing::NullWebView {
public:
    void evaluateScript(const std::string& script, std::function<void(Result<std::string>)>) override {
        if (!script.starts_with(page_delivery::kReplyPrefix)) return;
        ++evaluated;
        last = script;
    }
    int evaluated = 0;
    std::string last;
};

struct Stats {
    double median;
    double p95;
};

Stats stats(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {bench::percentile(samples, 0.5), bench::percentile(samples, 0.95)};
}

}  // namespace

int main(int argc, char** argv) {
    int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (calls < 1000) calls = 1000;

    auto bundle = Bundle::at(VELMORA_BENCH_BUNDLE_DIR);
    if (!bundle) {
        std::fprintf(stderr, "bundle missing at %s\n", VELMORA_BENCH_BUNDLE_DIR);
        return 1;
    }
    Bundle::overrideMain(*bundle);
    dispatch::markMainThread();
    char pattern[] = "/tmp/vmc-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path support = pattern;

    int status = 0;
    {
        testing::McpFixtureServer server;
        std::ofstream(support / "sidecar-scenario.json") << Json{{"mcp", server.scenario()}}.dump();

        auto made = DesktopAgentSidecarSupervisor::create(support);
        if (!made) {
            std::fprintf(stderr, "supervisor: %s\n", made.error().message.c_str());
            return 1;
        }
        std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor = *made;
        DesktopAgentHost::Components c = applicationHostComponents();
        c.supervisor = [supervisor](const fs::path&) -> HostResult<std::shared_ptr<DesktopAgentSidecarSupervisorSeam>> {
            return hostSupervisor(supervisor);
        };
        c.accountBridge = [](DesktopAccountBridgeSeam::Arguments) {
            return std::make_shared<testing::SignedInAccount>();
        };
        c.scheduledTasks = nullptr;
        auto host = DesktopAgentHost::create(support, std::move(c));
        if (!host) {
            std::fprintf(stderr, "host: %s\n", host.error().message.c_str());
            return 1;
        }
        auto webView = std::make_shared<CountingWebView>();
        (*host)->attach(webView, std::make_shared<testing::NullWindow>());
        if (!supervisor->start() || !supervisor->waitUntilReady(5)) {
            std::fprintf(stderr, "the sidecar did not start\n");
            return 1;
        }
        supervisor->setOnEvent([](const Json&) {});
        const std::int64_t generation = supervisor->generation();

        // One saved server, connected once (both paths reuse its session).
        auto saved = (*host)->mcpConfigurationStore()->saveMcpConfiguration(
            Json{{"name", "Fixture"}, {"url", server.url()}});
        if (!saved) {
            std::fprintf(stderr, "store: %s\n", saved.error().message.c_str());
            return 1;
        }
        const Json entry = (*saved)["servers"][0];
        const std::string id = entry["id"];
        if (!supervisor->request("mcp.connect", Json{{"id", id}, {"server", entry}}, 30)) return 1;

        const Json toolArguments{{"a", 2}, {"b", 3}};
        const Json argument{{"id", id}, {"name", "add"}, {"arguments", toolArguments}};
        const DesktopAccountBridgeSeam::ResourceSession session{1, "user-1"};
        int failures = 0;
        int sequence = 0;
        auto hostCall = [&] {
            const int before = webView->evaluated;
            (*host)->handleMcpToolMethod("call-" + std::to_string(++sequence), "callMcpTool", argument, session);
            if (!dispatch::runMainUntil([&] { return webView->evaluated > before; }, 30)) return false;
            return webView->last.find("\"ok\":true") != std::string::npos &&
                   webView->last.find("\"text\":\"5\"") != std::string::npos;
        };

        const std::string socketPath = supervisor->socketURL().string();
        const std::string token = bench::sidecarToken(supervisor->processIdentifier().value_or(-1));
        const std::string callLine =
            Json{{"id", uuid::make()},
                 {"token", token},
                 {"generation", generation},
                 {"action", "mcp.call"},
                 {"payload", Json{{"id", id}, {"server", entry}, {"name", "add"}, {"arguments", toolArguments}}}}
                .dump() +
            "\n";
        auto floor = [&] { return bench::bareRequest(socketPath, callLine); };

        // Two figures that place the difference: the saved entry's lookup
        // alone, and the same request through the supervisor from a worker
        // of the queue the handler uses, answered on the main queue.
        auto store = (*host)->mcpConfigurationStore();
        auto lookup = [&] { return store->listMcpConfigurations().ok(); };
        const Json payload{{"id", id}, {"server", entry}, {"name", "add"}, {"arguments", toolArguments}};
        auto seam = (*host)->supervisor();
        auto supervised = [&] {
            std::atomic<bool> done{false};
            bool ok = false;
            dispatch::global().async([&] {
                ok = seam->request("mcp.call", payload, 30, generation, 2'097'152).ok();
                dispatch::main().async([&] { done = true; });
            });
            return dispatch::runMainUntil([&] { return done.load(); }, 30) && ok;
        };

        for (int i = 0; i < 100; ++i) {
            if (!hostCall() || !floor()) ++failures;
        }
        // Sample by sample, alternating which goes first, so that both see the
        // same machine conditions.
        std::vector<double> hostSamples, floorSamples, lookupSamples, supervisedSamples;
        auto sample = [&](std::vector<double>& into, const std::function<bool()>& call) {
            auto t0 = Clock::now();
            if (!call()) ++failures;
            into.push_back(microsSince(t0));
        };
        for (int i = 0; i < calls; ++i) {
            if (i % 2 == 0) {
                sample(hostSamples, hostCall);
                sample(floorSamples, floor);
            } else {
                sample(floorSamples, floor);
                sample(hostSamples, hostCall);
            }
            sample(lookupSamples, lookup);
            sample(supervisedSamples, supervised);
        }
        const Stats h = stats(hostSamples);
        const Stats f = stats(floorSamples);
        std::printf("MCP tool call (add) to an HTTPS MCP server through the stand-in, %d calls each\n", calls);
        std::printf("  callMcpTool handler   median %8.1f us   p95 %8.1f us\n", h.median, h.p95);
        std::printf("  bare mcp.call floor   median %8.1f us   p95 %8.1f us\n", f.median, f.p95);
        const Stats l = stats(lookupSamples);
        const Stats s = stats(supervisedSamples);
        std::printf("  saved entry lookup    median %8.1f us   p95 %8.1f us\n", l.median, l.p95);
        std::printf("  supervisor, worker    median %8.1f us   p95 %8.1f us\n", s.median, s.p95);
        std::printf("  median ratio %.3f (target <= 1.2)\n", h.median / f.median);
        if (failures != 0) {
            std::printf("  failures: %d\n", failures);
            status = 1;
        } else if (h.median / f.median > 1.2) {
            status = 2;
        }
        supervisor->stop();
        host->reset();
        dispatch::drainMain();
    }
    std::error_code ec;
    fs::remove_all(support, ec);
    return status;
}
