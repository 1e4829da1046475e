// Metered runs' ends in the real application: a public build signed in
// against the stand-in account service, whose metered endpoints
// (tests/support/StandInMeteredRoutes.h) admit every start.
//
// Abandoned runs: the page starts hundreds of runs and abandons them (never
// polls nor aborts them); the service ends each one at its first lease
// renewal. Runs that are over do not keep the runtime full: a later start is
// admitted.
//
// Stopped runs: the service keeps the runs it admitted going, renewing their
// leases, until they are aborted. The page starts runs one after the other
// and stops each 0 to 30 ms after its start, without waiting for the start's
// answer: while the device check holds the start, while the run is admitted,
// while its start request is out, and after. However early the stop comes, no
// run is left going, and every stop answers success (a second stop of the
// run answers as the first did): on the metered road the service holds none
// and every lease it granted was released; on the sidecar road (the user's
// own model) the stand-in sidecar has no run going.
//
// Repeated stops: on the sidecar road a stop the page repeats is answered as
// the first one was, also for a run whose start the first stop held back
// (the sidecar never heard of it), and the sidecar is left with no run going.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "SignedInApp.h"
#include "base/Json.h"
#include "base/Uuid.h"
#include "support/StandInMeteredRoutes.h"

namespace velmora::e2e {
namespace {

using namespace std::chrono_literals;
using Metered = testing::FakeMeteredService;

// The service's side of the runs: started, and aborted after their start.
// An abort of a run the service does not hold changes nothing (404), as the
// service answers; a run it holds renews its lease until it is aborted.
class ServiceRuns {
public:
    void serve(Metered& metered) {
        metered.on("start", [this](const Metered::Seen& seen) -> std::optional<Metered::Answer> {
            std::lock_guard<std::mutex> lock(mutex_);
            going_.insert(seen.body.value("runId", ""));
            return Metered::ok(Metered::startReply(seen.body));
        });
        metered.on("abort", [this](const Metered::Seen& seen) -> std::optional<Metered::Answer> {
            const std::string runId = seen.body.value("runId", "");
            std::lock_guard<std::mutex> lock(mutex_);
            if (going_.erase(runId)) released_.insert(runId);
            if (!released_.count(runId)) return Metered::error(404, "run_not_found", "The run is unknown.");
            return Metered::ok(Json{{"runId", runId}, {"accepted", true}});
        });
        metered.on("heartbeat", [this](const Metered::Seen& seen) -> std::optional<Metered::Answer> {
            const std::string runId = seen.body.value("runId", "");
            std::lock_guard<std::mutex> lock(mutex_);
            if (!going_.count(runId)) return Metered::error(404, "run_not_found", "The run is unknown.");
            return Metered::ok(Json{{"runId", runId}, {"clientLease", Metered::lease()}});
        });
    }
    std::set<std::string> going() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return going_;
    }
    std::size_t released() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_.size();
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> going_;
    std::set<std::string> released_;
};

class MeteredRecordsEndToEnd : public SignedInAppTest {
protected:
    void SetUp() override {
        SignedInAppTest::SetUp();
        if (IsSkipped()) return;
        publicBuild = true;
        testing::serveMetered(account, metered);
        // The service ended every run it was left with.
        metered.on("heartbeat", [](const Metered::Seen& seen) -> std::optional<Metered::Answer> {
            return Metered::ok(Json{{"runId", seen.body.value("runId", "")},
                                    {"clientLease", Metered::lease()},
                                    {"terminal", true},
                                    {"status", "failed"},
                                    {"code", "client_idle"}});
        });
    }

    std::set<std::string> runIdsOf(const std::string& op) {
        std::set<std::string> ids;
        for (const auto& seen : metered.requests(op)) ids.insert(seen.body.value("runId", ""));
        return ids;
    }

    // What the service holds of the runs, for the tests that serve it.
    ServiceRuns service;
    testing::FakeMeteredService metered;
};

TEST_F(MeteredRecordsEndToEnd, ThreeHundredAbandonedStartsLeaveANewStartAdmitted) {
    constexpr int kAbandoned = 300;
    Json ids = Json::array();
    for (int i = 0; i < kAbandoned; ++i) ids.push_back(uuid::make());
    const std::string next = uuid::make();
    start({{"index.html", page(signInScript() + std::string(kAttempt) + "const IDS = " + ids.dump() +
                                 ";\nconst NEXT = '" + next + "';\n" + R"JS(
const startRun = (runId) => attempt(() => api.startRun({ runId, conversationId: 'conversation-abandoned',
                                                        turnId: 'turn-' + runId, prompt: 'Hello.', history: [] }));
const admitted = (answer) => answer.ok && answer.ok.startOutcome !== 'not-accepted';
run(async () => {
  const out = { accepted: 0, refused: {} };
  out.signIn = await signIn();
  for (let i = 0; i < IDS.length; i += 10) {
    const answers = await Promise.all(IDS.slice(i, i + 10).map(startRun));
    for (const answer of answers) {
      if (admitted(answer)) {
        out.accepted++;
      } else {
        const code = answer.code || (answer.ok && answer.ok.code) || 'unknown';
        out.refused[code] = (out.refused[code] || 0) + 1;
      }
    }
  }
  await report({ phase: 'abandoned', accepted: out.accepted, refused: out.refused });
  await waitForTest('/go');
  out.next = await startRun(NEXT);
  out.nextAdmitted = admitted(out.next);
  await report(out);
});
)JS")}},
          accountBundleFiles());

    // Three hundred admissions through the stand-in take a while on a busy
    // machine: the test's hang guard is the bound.
    const Json abandoned = awaitReport();
    ASSERT_EQ(abandoned.value("phase", ""), "abandoned") << abandoned.dump() << "\n" << app_->log();
    ASSERT_GE(abandoned.value("accepted", 0), 256) << abandoned.dump();
    // Every run the service admitted has had its lease renewed once, and the
    // service answered that it ended.
    const std::set<std::string> started = runIdsOf("start");
    EXPECT_TRUE(eventually(
        [&] {
            const std::set<std::string> renewed = runIdsOf("heartbeat");
            for (const std::string& id : started) {
                if (!renewed.count(id)) return false;
            }
            return true;
        },
        left()))
        << "not every admitted run heard from the service";
    server_.addPage("/go", "go");

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report.value("nextAdmitted", false), true) << report["next"].dump() << "\n" << abandoned.dump();
    EXPECT_EQ(runIdsOf("start").count(next), 1u);
    quitApp();
}

// What a road's runs left: the stops that did not answer success (code and
// count), and the starts' answers (code or status, and count).
std::string summary(const Json& runs) {
    Json stops = Json::object();
    Json starts = Json::object();
    for (const Json& run : runs) {
        const Json& stopped = run["stopped"];
        if (!stopped.contains("ok")) stops[stopped.value("code", "?")] = stops.value(stopped.value("code", "?"), 0) + 1;
        const Json& started = run["started"];
        const std::string answer = started.contains("ok")
                                       ? "ok " + started["ok"].value("status", started["ok"].value("code", "?"))
                                       : started.value("code", "?");
        starts[answer] = starts.value(answer, 0) + 1;
    }
    return "stops that failed: " + stops.dump() + ", starts: " + starts.dump();
}

TEST_F(MeteredRecordsEndToEnd, NoRunStoppedRightAfterItsStartGoesOnOnEitherRoad) {
    service.serve(metered);
    constexpr int kRuns = 60;
    Json meteredIds = Json::array();
    Json ownIds = Json::array();
    for (int i = 0; i < kRuns; ++i) {
        meteredIds.push_back(uuid::make());
        ownIds.push_back(uuid::make());
    }
    start({{"index.html", page(signInScript() + "const METERED = " + meteredIds.dump() + ";\nconst OWNER = " +
                               ownIds.dump() + ";\n" + R"JS(
const settle = (call) => call().then((ok) => ({ ok }), (error) => ({ code: error.code, message: error.message }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Starts the run and stops it `delay` ms later (in the same turn for 0),
// without waiting for the start's answer; then stops it once more.
const startThenStop = async (input, delay) => {
  const started = settle(() => api.startRun(input));
  if (delay > 0) await sleep(delay);
  const stopped = settle(() => api.abortRun(input.runId));
  const run = { runId: input.runId, delay, started: await started, stopped: await stopped };
  run.stoppedAgain = await settle(() => api.abortRun(input.runId));
  return run;
};
run(async () => {
  const out = { metered: [], owner: [] };
  out.signIn = await signIn();
  for (let i = 0; i < METERED.length; i++) {
    out.metered.push(await startThenStop({ runId: METERED[i], conversationId: 'conversation-stopped',
                                           turnId: 'turn-' + i, prompt: 'Stop me.', history: [] }, i % 31));
  }
  for (let i = 0; i < OWNER.length; i++) {
    out.owner.push(await startThenStop({ runId: OWNER[i], conversationId: 'conversation-stopped-own',
                                         prompt: 'Stop me.', useUserModel: true }, i % 31));
  }
  out.idle = await settle(() => api.reconcileIdleRuns());
  await report(out);
});
)JS")}},
          accountBundleFiles());

    // A hundred and twenty starts through the stand-ins on a busy machine.
    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report["signIn"].dump();
    ASSERT_EQ(report["metered"].size(), static_cast<std::size_t>(kRuns));
    ASSERT_EQ(report["owner"].size(), static_cast<std::size_t>(kRuns));

    // Metered: every stop answered success, and the service holds no run:
    // each one it admitted was aborted there, its lease released.
    for (const Json& run : report["metered"]) {
        EXPECT_TRUE(run["stopped"].contains("ok")) << "the stop " << run.dump() << " failed";
        EXPECT_EQ(run["stoppedAgain"], run["stopped"]) << "the second stop of " << run.dump();
    }
    EXPECT_TRUE(eventually([&] { return service.going().empty(); }, left()))
        << service.going().size() << " metered runs go on at the service (" << service.released()
        << " were aborted there); " << summary(report["metered"]);

    // The user's own model: every stop answered success, also the ones that
    // reached the sidecar before its start, and the stand-in sidecar has no
    // run going.
    for (const Json& run : report["owner"]) {
        EXPECT_TRUE(run["stopped"].contains("ok")) << "the stop " << run.dump() << " failed";
        EXPECT_EQ(run["stoppedAgain"], run["stopped"]) << "the second stop of " << run.dump();
    }
    const Json& idle = report["idle"];
    ASSERT_TRUE(idle.contains("ok")) << idle.dump();
    EXPECT_EQ(idle["ok"].value("activeRuns", -1), 0) << idle.dump() << "; " << summary(report["owner"]);
    quitApp();
}

TEST_F(MeteredRecordsEndToEnd, AStopRepeatedOnTheSidecarRoadIsAnsweredAsTheFirstOne) {
    // The shipped build: the user's own model, on the sidecar, with no
    // device check before a start. The sidecar answers a start's receipt
    // 100 ms late, so the stops that come 0 to 300 ms after a start find it
    // held back (nothing of the run went out yet), on its way or done.
    publicBuild = false;
    const std::filesystem::path sidecarHome = home() / "data" / "Velmora";
    std::filesystem::create_directories(sidecarHome);
    std::filesystem::permissions(sidecarHome, std::filesystem::perms::owner_all);
    std::ofstream(sidecarHome / "sidecar-scenario.json")
        << Json{{"actions", {{"local-context.receipt", {{"delayMs", 100}}}}}}.dump();
    constexpr int kTries = 300;
    Json ids = Json::array();
    for (int i = 0; i < kTries; ++i) ids.push_back(uuid::make());
    start({{"index.html", page(signInScript() + "const IDS = " + ids.dump() + ";\n" + R"JS(
const settle = (call) => call().then((ok) => ({ ok }), (error) => ({ code: error.code, message: error.message }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Starts the run (in a conversation of its own) and, `delay` ms later, stops
// it; stops it again as soon as that stop answered, and once more after the
// start answered.
const stopRepeatedly = async (runId, delay) => {
  const started = settle(() => api.startRun({ runId, conversationId: 'conversation-' + runId, prompt: 'Stop me.',
                                              useUserModel: true }));
  if (delay > 0) await sleep(delay);
  const stops = [await settle(() => api.abortRun(runId))];
  stops.push(await settle(() => api.abortRun(runId)));
  const start = await started;
  stops.push(await settle(() => api.abortRun(runId)));
  return { runId, delay, start, stops };
};
run(async () => {
  const out = { tries: 0, failed: [], statuses: {} };
  out.signIn = await signIn();
  // Ten at a time.
  for (let i = 0; i < IDS.length; i += 10) {
    const tries = await Promise.all(IDS.slice(i, i + 10).map((runId, j) => stopRepeatedly(runId, i + j)));
    for (const tried of tries) {
      out.tries++;
      const first = JSON.stringify(tried.stops[0]);
      const same = tried.stops.every((stop) => JSON.stringify(stop) === first);
      if (!tried.stops[0].ok || !same) {
        if (out.failed.length < 10) out.failed.push(tried);
        continue;
      }
      const status = tried.stops[0].ok.status;
      out.statuses[status] = (out.statuses[status] || 0) + 1;
    }
  }
  out.idle = await settle(() => api.reconcileIdleRuns());
  await report(out);
});
)JS")}},
          accountBundleFiles());

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report["signIn"].dump();
    EXPECT_EQ(report.value("tries", 0), kTries);
    EXPECT_TRUE(report["failed"].empty()) << "stops that failed or changed their answer (at most ten tries): "
                                          << report["failed"].dump(1);
    // Both kinds of stop were tried: of runs whose start was held back
    // ("stopped") and of runs the sidecar held and aborted ("aborted").
    EXPECT_GT(report["statuses"].value("stopped", 0), 0) << report["statuses"].dump();
    EXPECT_GT(report["statuses"].value("aborted", 0), 0) << report["statuses"].dump();
    const Json& idle = report["idle"];
    ASSERT_TRUE(idle.contains("ok")) << idle.dump();
    EXPECT_EQ(idle["ok"].value("activeRuns", -1), 0) << idle.dump();
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
