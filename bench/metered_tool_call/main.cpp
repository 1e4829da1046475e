// One "read" tool call of a metered run as a poll pays it in the runtime: the
// call begun ("tool_start", its delivery to the page, the phases), "invoke" on
// the stand-in sidecar through the supervisor, the stored result, the upload
// form and "tool-result" to the service (its hop to the main queue and back),
// and the "tool_end". Beside its floor, measured in the same run: the bare
// client a user would write, which builds each call's "invoke" request line
// (the call's own invocation id), sends it (connect, line out, line in),
// reads the answer as a value and sends its result in a "tool-result" body
// to the service's request channel (see BareServiceCall.h).
//
//   bench_metered_tool_call [calls] [rounds]   (calls per round, at least
//                                               300, default 400; rounds at
//                                               least 3, default 7)
//
// Uses the stand-in sidecar of the built bundle and a throwaway Application
// Support folder under /tmp; the fake service answers on the main queue at
// once, and the main thread does nothing but drain that queue. Timing starts
// once the bundle's transport contract is a few seconds old (see
// `bench::waitForSettledContract`).
// Target: the median of the rounds' ratios (each round's tool call median
// over its floor median, the two taking turns call by call) <= 1.3.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BareServiceCall.h"
#include "SidecarFloor.h"
#include "Stats.h"
#include "base/Bundle.h"
#include "base/Dispatch.h"
#include "base/Uuid.h"
#include "host/wiring/HostWiring.h"
#include "metered/runtime/DesktopPublicRuntime.h"
#include "support/FakeMeteredService.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

using Service = testing::FakeMeteredService;

constexpr const char* kRun = "8d7c6b5a-4f3e-4d2c-8b1a-0f9e8d7c6b5a";

}  // namespace

int main(int argc, char** argv) {
    const int calls = std::max(300, argc > 1 ? std::atoi(argv[1]) : 400);
    const int rounds = std::max(3, argc > 2 ? std::atoi(argv[2]) : 7);

    if (!bench::useBuiltBundle(VELMORA_BENCH_BUNDLE_DIR)) return 1;
    if (!bench::waitForSettledContract()) return 1;
    dispatch::markMainThread();
    const testing::TempDir support("/tmp");
    auto made = DesktopAgentSidecarSupervisor::create(support.path());
    if (!made) {
        std::fprintf(stderr, "supervisor: %s\n", made.error().message.c_str());
        return 1;
    }
    std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor = *made;
    if (!supervisor->start() || !supervisor->waitUntilReady(10)) {
        std::fprintf(stderr, "the sidecar did not start\n");
        supervisor->stop();
        return 1;
    }

    Service service;
    const auto serviceChannel = service.channel();
    DesktopPublicRuntimeSeam::Arguments arguments;
    arguments.account = std::make_shared<testing::FakeMeteredAccount>(service);
    arguments.supervisor = hostSupervisor(supervisor);
    auto runtime = DesktopPublicRuntime::make(std::move(arguments));
    const std::int64_t generation = supervisor->generation();

    const Json authority{{"accountId", Service::kAccount}, {"browserAllowed", false}};
    const Json input{{"path", "notes.txt"}};
    const bench::BareSidecar bare(*supervisor);
    // The "invoke" line of the tool call `id`, as the runtime sends it.
    const auto invokeLineOf = [&](const std::string& id) {
        return bare.line("invoke", Json{{"authority", authority},
                                        {"invocationId", "public-" + id},
                                        {"tool", "read"},
                                        {"input", input},
                                        {"approval", true},
                                        {"mutationContext", {{"conversationId", "bench"}, {"turnId", ""}, {"runId", kRun}}},
                                        {"timeoutMs", 30000}});
    };
    const std::string invokeLine = invokeLineOf("6a1f3c2e-4b5d-4e6f-8a7b-9c0d1e2f3a4b");

    std::vector<std::string> ids, floorIds, freshIds;
    for (int i = 0; i < calls * rounds + 100; ++i) {
        ids.push_back(uuid::make());
        floorIds.push_back(uuid::make());
        freshIds.push_back(uuid::make());
    }

    std::vector<double> toolSamples, floorSamples, invokeSamples, freshSamples, reportSamples, supervisedSamples,
        reportCallSamples;
    bench::RoundRatios ratios;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        const Json start{{"runId", kRun}, {"authority", authority}, {"conversationId", "bench"}, {"prompt", "Hello"}};
        if (auto admitted = runtime->start(start, generation); !admitted || !runtime->contains(kRun)) {
            ++failures;
            done = true;
            return;
        }
        // The poll's events and its response are prepared before they are
        // timed, as the floor's request line and report are.
        std::vector<Json> events;
        events.reserve(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            events.push_back(Json{{"sequence", 2 * static_cast<std::int64_t>(i + 1)},
                                  {"type", "tool_call"},
                                  {"toolCallId", ids[i]},
                                  {"toolName", "read"},
                                  {"input", input}});
        }
        const Json response = Service::pollReply(Json{{"runId", kRun}});
        std::size_t next = 0;
        auto toolCall = [&] {
            Json page = Json::array();
            auto executed = runtime->executeToolCall(kRun, events[next++], response, false, page);
            return executed && page.size() == 2 && page[1].value("type", "") == "tool_end" &&
                   page[1]["result"].value("tool", "") == "read";
        };
        const Json report{{"runId", kRun},
                          {"toolCallId", "6a1f3c2e-4b5d-4e6f-8a7b-9c0d1e2f3a4b"},
                          {"result", {{"tool", "read"}, {"invocationId", "public-x"}, {"input", input}}},
                          {"clientLeaseEpoch", Service::kEpoch}};
        auto invoke = [&] { return bare.request(invokeLine); };
        // The bare invoke of a new invocation each time, its reply not read:
        // the sidecar answers one invocation id repeated more cheaply.
        std::size_t nextFresh = 0;
        auto invokeFresh = [&] { return bare.request(invokeLineOf(freshIds[nextFresh++])); };
        const bench::BareServiceCall service(serviceChannel, DesktopPublicRuntime::kPathPrefix);
        auto tell = [&] { return service.post("tool-result", report, Service::kAccount); };
        // The bare client a user would write: each call a request line of its
        // own (its invocation id, a fresh request id), the answer read as a
        // value, and the result it carries reported to the service.
        std::size_t nextFloor = 0;
        std::string floorReply;
        auto floor = [&] {
            const std::string& id = floorIds[nextFloor++];
            if (!bare.request(invokeLineOf(id), &floorReply)) return false;
            auto answer = json::parse(floorReply);
            if (!answer || !answer->is_object() || !answer->value("ok", false)) return false;
            // The sidecar's answer holds the tool's {"result", "activity"}.
            const auto invoked = answer->find("result");
            if (invoked == answer->end() || !invoked->is_object()) return false;
            const auto result = invoked->find("result");
            if (result == invoked->end() || !result->is_object() || result->value("tool", "") != "read") return false;
            return service.post("tool-result",
                                Json{{"runId", kRun},
                                     {"toolCallId", id},
                                     {"result", std::move(*result)},
                                     {"clientLeaseEpoch", Service::kEpoch}},
                                Service::kAccount);
        };
        // The same "invoke" through the supervisor, as the runtime sends it.
        const Json invokePayload = json::parse(invokeLine).value()["payload"];
        auto seam = hostSupervisor(supervisor);
        auto supervised = [&] { return seam->request("invoke", invokePayload, 32, generation, 2'097'152).ok(); };

        // The same "tool-result" through the runtime's service call (its
        // encoder and contract check, the hop to the main queue and back).
        auto reportCall = [&] { return runtime->call("tool-result", report, "POST").ok(); };

        for (int i = 0; i < 100; ++i) {
            if (!toolCall() || !floor()) ++failures;
        }
        for (int round = 0; round < rounds; ++round) {
            const std::size_t from = toolSamples.size();
            for (int i = 0; i < calls; ++i) {
                bench::samplePair(i, toolSamples, toolCall, floorSamples, floor, failures);
                bench::sample(invokeSamples, invoke, failures);
                bench::sample(freshSamples, invokeFresh, failures);
                bench::sample(reportSamples, tell, failures);
                bench::sample(supervisedSamples, supervised, failures);
                bench::sample(reportCallSamples, reportCall, failures);
            }
            ratios.addRound(toolSamples, floorSamples, from);
        }
        done = true;
    });
    dispatch::runMainUntil([&] { return done.load(); }, 900.0);
    worker.join();
    runtime->cancelLocally(kRun);
    dispatch::runMainUntil([] { return false; }, 0.1);
    supervisor->stop();

    const bench::Figures t = bench::figures(toolSamples);
    const bench::Figures f = bench::figures(floorSamples);
    const bench::Figures v = bench::figures(invokeSamples);
    const bench::Figures n = bench::figures(freshSamples);
    const bench::Figures r = bench::figures(reportSamples);
    const bench::Figures s = bench::figures(supervisedSamples);
    const bench::Figures c = bench::figures(reportCallSamples);
    std::printf("metered \"read\" tool call through the stand-in sidecar, %d rounds of %d calls each\n", rounds, calls);
    std::printf("  tool call                     median %8.1f us   p95 %8.1f us\n", t.median, t.p95);
    std::printf("  floor (bare invoke + report)  median %8.1f us   p95 %8.1f us\n", f.median, f.p95);
    std::printf("  bare invoke alone, one line   median %8.1f us   p95 %8.1f us\n", v.median, v.p95);
    std::printf("  bare invoke alone, new ids    median %8.1f us   p95 %8.1f us\n", n.median, n.p95);
    std::printf("  bare tool-result alone        median %8.1f us   p95 %8.1f us\n", r.median, r.p95);
    std::printf("  invoke via the supervisor     median %8.1f us   p95 %8.1f us\n", s.median, s.p95);
    std::printf("  tool-result via the runtime   median %8.1f us   p95 %8.1f us\n", c.median, c.p95);
    // The part of the difference that is the supervisor's own request (line
    // encoding, socket options, reply parsing), which the bare client skips.
    std::printf("  over the supervisor's invoke + bare report: %.3f\n",
                s.median + r.median > 0 ? t.median / (s.median + r.median) : 0.0);
    ratios.print("tool call / bare invoke + bare report");
    bench::Targets targets("metered_tool_call");
    targets.ratio("tool call / bare invoke + bare report, median of the rounds", ratios.median(), 1.3);
    if (failures.load() != 0) targets.failed(std::to_string(failures.load()) + " calls failed");
    return targets.finish();
}
