// One MCP tool call as the page's "callMcpTool" pays it: the handler's
// session checks on the main thread, the hop to a worker, the saved entry read
// afresh from the store, "mcp.call" through the supervisor, the stand-in's
// MCP client, the MCP server over HTTPS, and the reply back on the main queue.
// Beside its floor, measured in the same run: the same "mcp.call" request
// made by a bare client (the line built, connect, line out, line in, the
// reply parsed) to the same stand-in and server.
//
//   bench_mcp_call [calls]      (at least 1050; default 2100)
//
// Uses the stand-in sidecar of the built bundle, the MCP server of the tests
// (Node, HTTPS with a certificate authority made for the run) and a throwaway
// Application Support folder under /tmp.
// The two take turns call by call (which goes first turning each pair), in 7
// rounds. Target: the median of the rounds' ratios (each round's median over
// the floor's median) <= 1.2; each round's ratio is printed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "SidecarFloor.h"
#include "SidecarHost.h"
#include "Stats.h"
#include "base/Dispatch.h"
#include "base/Json.h"
#include "support/McpFixtureServer.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {
constexpr int kRounds = 7;
}  // namespace

int main(int argc, char** argv) {
    int calls = argc > 1 ? std::atoi(argv[1]) : 2100;
    if (calls < 1050) calls = 1050;

    if (!bench::useBuiltBundle(VELMORA_BENCH_BUNDLE_DIR)) return 1;
    dispatch::markMainThread();
    const testing::TempDir support("/tmp");

    testing::McpFixtureServer server;
    std::ofstream(support / "sidecar-scenario.json") << Json{{"mcp", server.scenario()}}.dump();
    auto sidecarHost = bench::SidecarHost::start(support.path());
    if (!sidecarHost) return 1;
    DesktopAgentHost& host = sidecarHost->host();
    DesktopAgentSidecarSupervisor& supervisor = sidecarHost->supervisor();
    const std::int64_t generation = sidecarHost->generation();

    // One saved server, connected once (both paths reuse its session).
    auto saved = host.mcpConfigurationStore()->saveMcpConfiguration(Json{{"name", "Fixture"}, {"url", server.url()}});
    if (!saved) {
        std::fprintf(stderr, "store: %s\n", saved.error().message.c_str());
        return 1;
    }
    const Json entry = (*saved)["servers"][0];
    const std::string id = entry["id"];
    if (!supervisor.request("mcp.connect", Json{{"id", id}, {"server", entry}}, 30)) return 1;

    const Json toolArguments{{"a", 2}, {"b", 3}};
    const Json argument{{"id", id}, {"name", "add"}, {"arguments", toolArguments}};
    const DesktopAccountBridgeSeam::ResourceSession session{1, "user-1"};
    int failures = 0;
    int sequence = 0;
    auto hostCall = [&] {
        const std::string* reply = sidecarHost->reply(
            [&] { host.mcpMethods().handleMcpToolMethod("call-" + std::to_string(++sequence), "callMcpTool", argument, session); });
        return reply && reply->find("\"ok\":true") != std::string::npos &&
               reply->find("\"text\":\"5\"") != std::string::npos;
    };

    // The bare client a user would write: each call a request of its own (a
    // fresh id, the arguments encoded), and the answer read as a value, as
    // the handler's caller gets it, not left as bytes.
    const bench::BareSidecar bare(supervisor);
    std::string floorReply;
    auto floor = [&] {
        const std::string line =
            bare.line("mcp.call", Json{{"id", id}, {"server", entry}, {"name", "add"}, {"arguments", toolArguments}});
        if (!bare.request(line, &floorReply)) return false;
        // The JSON library's own parser (no exceptions: a bad reply is
        // "discarded"), not the application's json::parse.
        const Json answer = Json::parse(floorReply, nullptr, false);
        return answer.is_object() && answer.value("ok", false) &&
               floorReply.find("\"text\":\"5\"") != std::string::npos;
    };

    // Two figures that place the difference: the saved entry's lookup
    // alone, and the same request through the supervisor from a worker
    // of the queue the handler uses, answered on the main queue.
    auto store = host.mcpConfigurationStore();
    auto lookup = [&] { return store->listMcpConfigurations().ok(); };
    const Json payload{{"id", id}, {"server", entry}, {"name", "add"}, {"arguments", toolArguments}};
    auto seam = host.supervisor();
    auto supervised = [&] {
        return bench::fromWorker([&] { return seam->request("mcp.call", payload, 30, generation, 2'097'152).ok(); });
    };

    for (int i = 0; i < 100; ++i) {
        if (!hostCall() || !floor()) ++failures;
    }
    // Sample by sample, alternating which goes first, so that both see the
    // same machine conditions.
    // Judged on the median of kRounds rounds' ratios (each round's median over
    // its median), each printed.
    std::vector<double> hostSamples, floorSamples, lookupSamples, supervisedSamples;
    bench::RoundRatios rounds;
    const int perRound = calls / kRounds;
    for (int i = 0; i < perRound * kRounds; ++i) {
        bench::samplePair(i, hostSamples, hostCall, floorSamples, floor, failures);
        bench::sample(lookupSamples, lookup, failures);
        bench::sample(supervisedSamples, supervised, failures);
        if ((i + 1) % perRound == 0) rounds.addRound(hostSamples, floorSamples, hostSamples.size() - perRound);
    }
    const bench::Figures h = bench::figures(hostSamples);
    const bench::Figures f = bench::figures(floorSamples);
    std::printf("MCP tool call (add) to an HTTPS MCP server through the stand-in, %d calls each\n", calls);
    std::printf("  callMcpTool handler   median %8.1f us   p95 %8.1f us\n", h.median, h.p95);
    std::printf("  bare mcp.call floor   median %8.1f us   p95 %8.1f us\n", f.median, f.p95);
    const bench::Figures l = bench::figures(lookupSamples);
    const bench::Figures s = bench::figures(supervisedSamples);
    std::printf("  saved entry lookup    median %8.1f us   p95 %8.1f us\n", l.median, l.p95);
    std::printf("  supervisor, worker    median %8.1f us   p95 %8.1f us\n", s.median, s.p95);
    bench::Targets targets("mcp_call");
    rounds.print("callMcpTool / bare mcp.call");
    targets.ratio("callMcpTool / bare mcp.call, median of the rounds' median ratios", rounds.median(), 1.2);
    if (failures != 0) targets.failed(std::to_string(failures) + " calls failed");
    return targets.finish();
}
