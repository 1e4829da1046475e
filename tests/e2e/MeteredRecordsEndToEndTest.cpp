// The metered runtime's run records in the real application: a public build
// signed in against the stand-in account service, whose metered endpoints
// (tests/support/StandInMeteredRoutes.h) admit every start. The page starts
// hundreds of runs and abandons them (never polls nor aborts them); the
// service ends each one at its first lease renewal. Runs that are over do
// not keep the runtime full: a later start is admitted.
#include <chrono>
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
  for (let i = 0; i < 2400; i++) {
    const go = await fetch(ORIGIN + '/go');
    if (go.ok) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  out.next = await startRun(NEXT);
  out.nextAdmitted = admitted(out.next);
  await report(out);
});
)JS")}},
          accountBundleFiles());

    // Three hundred admissions through the stand-in take a while on a busy
    // machine.
    const auto first = server_.takeReport(std::chrono::seconds(240));
    ASSERT_TRUE(first) << "the page did not finish its starts\n" << app_->log();
    const Json& abandoned = *first;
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
        120s))
        << "not every admitted run heard from the service";
    server_.addPage("/go", "go");

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report.value("nextAdmitted", false), true) << report["next"].dump() << "\n" << abandoned.dump();
    EXPECT_EQ(runIdsOf("start").count(next), 1u);
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
