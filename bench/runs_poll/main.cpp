// One local poll step of a run, as the page's "pollEvents" pays it without the
// page: the run handler's binding checks on the main thread, the hop to a
// worker, the browser delivery's and the app library's pending asks, "run.poll",
// and the reply back on the main queue. Beside its floor, measured in the same
// run: a bare client making the same three requests (connect, line out, line
// in) one after another against the same stand-in sidecar. Two more figures
// place the difference: the same bare requests made from a worker (the hop
// there and back), and the same three requests through the supervisor from a
// worker (the supervisor's own cost added); what the handler adds to the last
// is its own.
//
//   bench_runs_poll [polls]      (at least 1000; default 3000)
//
// The run is held at an approval that nobody decides, so that every poll is
// an ordinary, non-terminal one; it asks for events after the last one, as a
// page that is up to date does. Uses the stand-in sidecar of the built bundle
// and a throwaway Application Support folder under /tmp.
// Target: median <= 1.25 x the floor's median.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SidecarFloor.h"
#include "SidecarHost.h"
#include "runs/DesktopRuns.h"
#include "Stats.h"
#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/Uuid.h"
#include "runs/DesktopRuns.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

using Clock = std::chrono::steady_clock;
using bench::microsSince;

// A delivery that asks the sidecar for the run's pending request at every
// poll, as the real delivery does when nothing is kept for the run.
class AskingDelivery final : public DesktopBrowserDeliverySeam {
public:
    explicit AskingDelivery(std::string action) : action_(std::move(action)) {}
    void poll(const std::string& runId, std::int64_t generation, Rpc rpc, Perform) override {
        if (!rpc(action_, Json{{"runId", runId}, {"generation", generation}})) ++failures;
    }
    void close(const std::string&, std::int64_t) override {}
    std::atomic<int> failures{0};

private:
    std::string action_;
};

}  // namespace

int main(int argc, char** argv) {
    int polls = argc > 1 ? std::atoi(argv[1]) : 3000;
    if (polls < 1000) polls = 1000;

    if (!bench::useBuiltBundle(VELMORA_BENCH_BUNDLE_DIR)) return 1;
    dispatch::markMainThread();
    const testing::TempDir support("/tmp");
    // Every run started from now on stops at a tool call nobody decides.
    std::ofstream(support / "sidecar-scenario.json")
        << R"({"approvalEvents": [{"toolName": "write", "toolCallId": "held"}]})";

    auto browser = std::make_shared<AskingDelivery>("browser.pending");
    auto library = std::make_shared<AskingDelivery>("app-library.pending");
    auto sidecarHost = bench::SidecarHost::start(support.path(), [&](DesktopAgentHost::Components& c) {
        auto deliveries = std::make_shared<int>(0);
        c.browserDelivery = [deliveries, browser, library]() -> std::shared_ptr<DesktopBrowserDeliverySeam> {
            return (*deliveries)++ == 0 ? browser : library;
        };
    });
    if (!sidecarHost) return 1;
    DesktopAgentSidecarSupervisor& supervisor = sidecarHost->supervisor();
    const std::int64_t generation = sidecarHost->generation();

    // A run held at its approval, its events read up to there.
    const std::string runId = uuid::make();
    if (!supervisor.request("run.start", Json{{"runId", runId}, {"prompt", "hold"}}, 5)) return 1;
    std::int64_t after = 0;
    for (int i = 0; i < 20; ++i) {
        auto reply = supervisor.request("run.poll", Json{{"runId", runId}, {"generation", generation}}, 5);
        if (!reply) return 1;
        for (const Json& event : (*reply)["events"]) after = std::max<std::int64_t>(after, event["sequence"]);
    }
    static_cast<DesktopRuns&>(sidecarHost->host().runs()).records().runGenerations[runId] = generation;
    auto& runs = static_cast<DesktopRuns&>(sidecarHost->host().runs());
    const Json args = Json::array({Json{{"runId", runId}, {"afterSequence", after}}});

    int failures = 0;
    int sequence = 0;
    auto hostPoll = [&] {
        const std::string* reply =
            sidecarHost->reply([&] { runs.pollEvents("poll-" + std::to_string(++sequence), &args, false); });
        return reply && reply->find("\"ok\":true") != std::string::npos &&
               reply->find("\"terminal\":false") != std::string::npos;
    };

    const bench::BareSidecar bare(supervisor);
    const std::string browserLine = bare.line("browser.pending", Json{{"runId", runId}, {"generation", generation}});
    const std::string libraryLine =
        bare.line("app-library.pending", Json{{"runId", runId}, {"generation", generation}});
    const std::string pollLine =
        bare.line("run.poll", Json{{"runId", runId}, {"generation", generation}, {"afterSequence", after}});
    auto floor = [&] {
        return bare.request(browserLine) && bare.request(libraryLine) && bare.request(pollLine);
    };

    // The same three requests through the supervisor, and the floor, each
    // from a worker of the queue the handler uses, answered on the main
    // queue.
    auto seam = sidecarHost->host().supervisor();
    auto supervised = [&] {
        return seam->request("browser.pending", Json{{"runId", runId}, {"generation", generation}}, 30, generation)
                   .ok() &&
               seam->request("app-library.pending", Json{{"runId", runId}, {"generation", generation}}, 30,
                             generation)
                   .ok() &&
               seam->request("run.poll", Json{{"runId", runId}, {"generation", generation}, {"afterSequence", after}},
                             30)
                   .ok();
    };
    auto floorFromWorker = [&] { return bench::fromWorker(floor); };
    auto supervisedFromWorker = [&] { return bench::fromWorker(supervised); };

    for (int i = 0; i < 200; ++i) {
        if (!hostPoll() || !floor()) ++failures;
    }
    // Sample by sample, alternating which goes first, so that both see the
    // same machine conditions (the load of a shared machine swings faster
    // than blocks of samples last).
    std::vector<double> hostSamples, floorSamples, workerFloorSamples, supervisedSamples;
    auto sample = [&](std::vector<double>& into, const std::function<bool()>& call) {
        auto t0 = Clock::now();
        if (!call()) ++failures;
        into.push_back(microsSince(t0));
    };
    for (int i = 0; i < polls; ++i) {
        if (i % 2 == 0) {
            sample(hostSamples, hostPoll);
            sample(floorSamples, floor);
        } else {
            sample(floorSamples, floor);
            sample(hostSamples, hostPoll);
        }
        sample(workerFloorSamples, floorFromWorker);
        sample(supervisedSamples, supervisedFromWorker);
    }
    const bench::Figures h = bench::figures(hostSamples);
    const bench::Figures f = bench::figures(floorSamples);
    const bench::Figures w = bench::figures(workerFloorSamples);
    const bench::Figures s = bench::figures(supervisedSamples);
    std::printf("local run poll step (browser.pending, app-library.pending, run.poll), %d polls each\n", polls);
    std::printf("  pollEvents handler                  median %8.1f us   p95 %8.1f us\n", h.median, h.p95);
    std::printf("  bare floor                          median %8.1f us   p95 %8.1f us\n", f.median, f.p95);
    std::printf("  bare floor from a worker            median %8.1f us   p95 %8.1f us\n", w.median, w.p95);
    std::printf("  supervisor requests from a worker   median %8.1f us   p95 %8.1f us\n", s.median, s.p95);
    std::printf("  the handler over the supervisor's requests: %.3f\n", h.median / s.median);
    failures += browser->failures + library->failures;
    bench::Targets targets("runs_poll");
    targets.ratio("poll step / bare client, median", h.median / f.median, 1.25);
    if (failures != 0) targets.failed(std::to_string(failures) + " polls failed");
    return targets.finish();
}
