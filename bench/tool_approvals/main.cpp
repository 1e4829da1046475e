// A tool call's approval that the mode decides: what a host tool or a metered
// run pays for every tool call it makes ("write" in the workspace mode, a run
// with a workspace root).
// - decision: the decision procedure itself (run, account, declined, grant
//   and policy checks), called on the main thread, as the main thread pays it
//   for every call of every road; beside its floor, measured in the same run:
//   the same checks written by hand over standard containers (the run's
//   generation, the declined tool keys, the app-write grants, the mode and
//   the run's workspace root). Both are timed over batches of calls, a
//   call being shorter than the clock's resolution;
// - round trip: a background thread asks requestRunToolAuthorization, which
//   hops to the main queue, decides and wakes the caller; beside its floor,
//   measured in the same run: the same thread posts an empty item to the main
//   queue and waits on a semaphore for it. The hop is the machine's (its
//   wake-up latency swings with the load); the difference is the decision's.
//
//   bench_tool_approvals [rounds]      (default 20000)
//
// Target: decision median <= 4 x the hand-written decision's median.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Stats.h"
#include "base/Dispatch.h"
#include "base/UserDefaults.h"
#include "host/DesktopAgentHost.h"
#include "permissions/DesktopConfirmationQueue.h"
#include "permissions/DesktopToolPermissions.h"
#include "support/NullPlatform.h"
#include "support/SignedInAccount.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

using Clock = std::chrono::steady_clock;

// One live run with a workspace root.
class OneRun final : public DesktopRunRecordsSeam {
public:
    bool validToolRun(const std::string& runId, std::int64_t generation) const override {
        return runId == "bench-run" && generation == 1;
    }
    bool stillBound(const std::string& runId, const std::string&, std::int64_t generation) const override {
        return validToolRun(runId, generation);
    }
    bool approvalsClosed(const std::string&, std::int64_t) const override { return false; }
    std::optional<std::string> workspaceRoot(const std::string&) const override { return std::string("bench-root"); }
    std::vector<std::pair<std::string, std::int64_t>> boundRuns() const override { return {{"bench-run", 1}}; }
    void stopRun(const std::string&, std::int64_t, StopReason) override {}
    void closeRunApprovals(const std::string&, std::int64_t) override {}
};

// The decision written by hand: what any program deciding "may this run
// use this tool now" keeps and checks, with nothing else around it.
class BareDecision {
public:
    bool decide(const std::string& run, std::int64_t generation, const std::string& tool) const {
        const auto live = runs_.find(run);
        if (live == runs_.end() || live->second != generation) return false;
        const std::string key = std::to_string(generation) + ":" + run;
        if (declined_.count(key + ":" + tool)) return false;
        if (tool == "app_library_write") {
            const auto grant = grants_.find(key);
            if (grant != grants_.end() && grant->second == revision_) return true;
        }
        // The workspace mode lets a run with a workspace root write there.
        return workspaceMode_ && root_ && (tool == "write" || tool == "edit");
    }

private:
    std::unordered_map<std::string, std::int64_t> runs_{{"bench-run", 1}};
    std::unordered_set<std::string> declined_{"1:other-run:write"};
    std::unordered_map<std::string, std::int64_t> grants_{{"1:other-run", 1}};
    std::int64_t revision_ = 1;
    bool workspaceMode_ = true;
    std::optional<std::string> root_ = std::string("bench-root");
};

// Microseconds per call of `call`, timed over batches of `batch` calls.
template <class Call>
std::vector<double> perCall(int rounds, int batch, const Call& call) {
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        for (int j = 0; j < batch; ++j) {
            if (!call()) {
                std::fprintf(stderr, "a call was refused\n");
                std::exit(1);
            }
        }
        micros.push_back(bench::microsSince(start) / batch);
    }
    return micros;
}

// Runs `work` on a background thread `rounds` times, timing each call, while
// this (main) thread serves the main queue.
std::vector<double> measure(int rounds, const std::function<bool()>& work) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    std::atomic<bool> done{false};
    bool allTrue = true;
    std::thread worker([&] {
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            allTrue = work() && allTrue;
            micros.push_back(bench::microsSince(start));
        }
        done = true;
    });
    dispatch::runMainUntil([&] { return done.load(); }, 600);
    worker.join();
    if (!allTrue) {
        std::fprintf(stderr, "a call was refused\n");
        std::exit(1);
    }
    std::sort(micros.begin(), micros.end());
    return micros;
}

void report(const char* name, const std::vector<double>& sorted) {
    std::printf("%-11s median %8.3f us   p90 %8.3f us   p99 %8.3f us\n", name, bench::percentile(sorted, 0.5),
                bench::percentile(sorted, 0.9), bench::percentile(sorted, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    dispatch::markMainThread();
    testing::TempDir folder;
    UserDefaults defaults(folder.path() / "defaults.json");

    DesktopAgentHost::Components components;
    auto account = std::make_shared<testing::SignedInAccount>("bench-user");
    components.accountBridge = [account](DesktopAccountBridgeSeam::Arguments) { return account; };
    components.runRecords = [](std::weak_ptr<DesktopAgentHost>) { return std::make_shared<OneRun>(); };
    components.confirmationQueue = [] { return DesktopConfirmationQueue::make(); };
    components.toolPermissions = [&defaults](std::weak_ptr<DesktopAgentHost> host) {
        return DesktopToolPermissions::make(std::move(host), defaults);
    };
    auto made = DesktopAgentHost::create(folder.path() / "Support", std::move(components));
    if (!made) {
        std::fprintf(stderr, "host: %s\n", made.error().message.c_str());
        return 1;
    }
    std::shared_ptr<DesktopAgentHost> host = *made;
    auto webView = std::make_shared<testing::NullWebView>();
    auto window = std::make_shared<testing::NullWindow>();
    host->attach(webView, window);
    auto& permissions = static_cast<DesktopToolPermissions&>(host->toolPermissions());
    permissions.policy().activate("bench-user");
    permissions.policy().setMode(DesktopToolPermissionMode::workspace);

    const Json input{{"preview", {{"path", "/projects/bench/notes.md"}}}};
    auto floor = [] {
        dispatch::Semaphore done;
        dispatch::main().async([&done] { done.signal(); });
        done.wait();
        return true;
    };
    auto decide = [&] { return permissions.requestRunToolAuthorization("bench-run", 1, "write", input, nullptr); };

    // The decision alone, on the main thread, beside the hand-written one,
    // batch by batch in turn.
    auto noKey = [] { return std::string("unused"); };
    auto decideInline = [&] {
        bool allowed = false;
        permissions.authorizeRunTool("bench-run", 1, "write", input, noKey, [&allowed](bool a) { allowed = a; });
        return allowed;
    };
    const BareDecision bare;
    const std::string run = "bench-run";
    const std::string tool = "write";
    auto decideBare = [&] { return bare.decide(run, 1, tool); };
    constexpr int kBatch = 100;
    std::vector<double> inline_, bareInline;
    for (int pass = 0; pass < 10; ++pass) {
        auto d = perCall(rounds / kBatch / 10 + 1, kBatch, decideInline);
        auto b = perCall(rounds / kBatch / 10 + 1, kBatch, decideBare);
        inline_.insert(inline_.end(), d.begin(), d.end());
        bareInline.insert(bareInline.end(), b.begin(), b.end());
    }
    std::sort(inline_.begin(), inline_.end());
    std::sort(bareInline.begin(), bareInline.end());

    // Warm both paths, then alternate so that both see the same machine.
    measure(rounds / 10 + 1, floor);
    measure(rounds / 10 + 1, decide);
    std::vector<double> floorAll;
    std::vector<double> decideAll;
    for (int pass = 0; pass < 4; ++pass) {
        auto f = measure(rounds / 4, floor);
        auto d = measure(rounds / 4, decide);
        floorAll.insert(floorAll.end(), f.begin(), f.end());
        decideAll.insert(decideAll.end(), d.begin(), d.end());
    }
    std::sort(floorAll.begin(), floorAll.end());
    std::sort(decideAll.begin(), decideAll.end());
    std::printf("tool approval decided by the mode, %d rounds each\n", rounds);
    report("decision", inline_);
    report("by hand", bareInline);
    report("floor", floorAll);
    report("round trip", decideAll);
    std::printf("round trip - floor (median): %.1f us\n",
                bench::percentile(decideAll, 0.5) - bench::percentile(floorAll, 0.5));
    const double decision = bench::percentile(inline_, 0.5);
    const double byHand = bench::percentile(bareInline, 0.5);
    host.reset();
    dispatch::drainMain();
    bench::Targets targets("tool_approvals");
    targets.ratio("decision / hand-written decision, median", decision / byHand, 4.0);
    return targets.finish();
}
