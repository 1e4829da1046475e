// What the signed-in public build lets out of its diagnostics: secrets the
// stand-in sidecar puts into its runtime descriptor never reach the text
// "copyRedactedDiagnostics" gives the page to copy, and secrets in the
// detail of a metered run's failure never reach the diagnostics the page
// reads nor the files on disk.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SignedInApp.h"
#include "base/Json.h"
#include "base/Uuid.h"
#include "support/StandInMeteredRoutes.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using MeteredService = testing::FakeMeteredService;

// Planted in the descriptor the stand-in sidecar answers.
const Json kDescriptor = {
    {"runtime", "node"},
    {"version", "20"},
    {"proxy", "http://velmora:Pr0xy-Pa55word@proxy.internal:3128"},
    {"environment", {{"GITHUB_TOKEN", "ghp_R7dK2mQ9xL4vT8nB3wY6zP1cF5hJ0sA2eG4u"}, {"LANG", "C.UTF-8"}}},
    {"lastError", "upstream said: Authorization: Bearer Descr1ptorBearerT0ken"},
    {"model", "hf_aBcDeFgHiJkLmNoPqRsTuVwXyZaBcDeFgH"},
};
const std::vector<std::string> kDescriptorSecrets = {"Pr0xy-Pa55word", "R7dK2mQ9xL4vT8nB3wY6zP1cF5hJ0sA2eG4u",
                                                     "Descr1ptorBearerT0ken", "aBcDeFgHiJkLmNoPqRsTuVwXyZaBcDeFgH"};

// The detail of the run's failure, as the service sends it.
const std::string kFailureDetail =
    "provider call failed with npm_4Fq8mZ2xK9pL3vN7bR1tY6wE0sA5dC8hJ2gU; storage "
    "AccountKey=Zm9vYmFyYmF6cXV4cXV1eA0KZm9vYmFyYmF6== ; netrc machine api.example.com login ci password "
    "n3trcS3cretValue ; bot MTIzNDU2Nzg5MDEyMzQ1Njc4OQ.GhJkLm.aBcDeFgHiJkLmNoPqRsTuVwXyZ012345678";
const std::vector<std::string> kFailureSecrets = {"4Fq8mZ2xK9pL3vN7bR1tY6wE0sA5dC8hJ2gU",
                                                  "Zm9vYmFyYmF6cXV4cXV1eA0KZm9vYmFyYmF6", "n3trcS3cretValue",
                                                  "aBcDeFgHiJkLmNoPqRsTuVwXyZ012345678"};

class DiagnosticsEndToEnd : public SignedInAppTest {
protected:
    void SetUp() override {
        SignedInAppTest::SetUp();
        if (IsSkipped()) return;
        publicBuild = true;
        testing::serveMetered(account, metered);
        // The service ends every run at its first poll, failed, with a detail.
        metered.on("poll", [](const MeteredService::Seen& seen) -> std::optional<MeteredService::Answer> {
            Json reply = MeteredService::pollReply(
                seen.body, Json::array({{{"sequence", 1},
                                         {"type", "run_failed"},
                                         {"code", "PROVIDER_UNAVAILABLE"},
                                         {"detail", kFailureDetail}}}));
            reply["terminal"] = true;
            reply["status"] = "failed";
            return MeteredService::ok(std::move(reply));
        });
        // The stand-in sidecar reads its scenario in its HOME, the
        // application's data folder.
        fs::create_directories(dataFolder());
        fs::permissions(dataFolder(), fs::perms::owner_all);
        std::ofstream(dataFolder() / "sidecar-scenario.json")
            << Json{{"actions", {{"runtime.descriptor", {{"result", kDescriptor}}}}}}.dump();
    }

    fs::path dataFolder() const { return home() / "data" / "Velmora"; }

    // Every diagnostics file's bytes.
    std::string diagnosticsOnDisk() const {
        std::string bytes;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dataFolder() / "diagnostics-v1", ec)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            bytes += content.str();
        }
        return bytes;
    }

    MeteredService metered;
};

TEST_F(DiagnosticsEndToEnd, SecretsOfTheDescriptorAndOfAFailureStayOutOfWhatThePageGets) {
    const std::string runId = uuid::make();
    start({{"index.html", page(signInScript() + std::string(kAttempt) + "const RUN = '" + runId + "';\n" + R"JS(
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
run(async () => {
  const out = {};
  out.signIn = await signIn();
  // The descriptor comes once the sidecar is ready.
  for (let i = 0; i < 300; i++) {
    out.copied = await attempt(() => api.copyRedactedDiagnostics());
    if (out.copied.ok && JSON.parse(out.copied.ok.text).descriptor) break;
    await sleep(100);
  }
  out.started = await attempt(() => api.startRun({ runId: RUN, conversationId: 'conversation-diagnostics',
                                                   turnId: 'turn-1', prompt: 'Hello.', history: [] }));
  let after = 0;
  for (let i = 0; i < 300 && out.started.ok; i++) {
    const polled = await attempt(() => api.pollEvents(RUN, undefined, after));
    if (!polled.ok) { out.pollFailure = polled; break; }
    for (const event of polled.ok.events || []) after = Math.max(after, event.sequence);
    if (polled.ok.terminal) { out.status = polled.ok.status; break; }
    await sleep(100);
  }
  out.diagnostics = await attempt(() => api.readRunDiagnostics({ runId: RUN }));
  await report(out);
});
)JS")}},
          accountBundleFiles());

    const Json report = awaitReport(std::chrono::seconds(120));
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report.dump();

    // The copied text holds the descriptor, its secrets redacted.
    ASSERT_TRUE(report["copied"].contains("ok")) << report.dump();
    const std::string copied = report["copied"]["ok"].value("text", "");
    const Json parsed = json::parse(copied).value_or(Json());
    ASSERT_TRUE(parsed.contains("descriptor")) << copied;
    EXPECT_EQ(parsed["descriptor"].value("runtime", ""), "node") << copied;
    EXPECT_EQ(parsed["descriptor"]["environment"].value("LANG", ""), "C.UTF-8") << copied;
    for (const std::string& secret : kDescriptorSecrets) {
        EXPECT_EQ(copied.find(secret), std::string::npos) << secret << " in the copied text: " << copied;
    }
    EXPECT_NE(copied.find("[redacted]"), std::string::npos) << copied;

    // The failed run's diagnostics: the page's rows and the files.
    EXPECT_EQ(report.value("status", ""), "failed") << report.dump() << "\n" << app_->log();
    ASSERT_TRUE(report["diagnostics"].contains("ok")) << report.dump();
    std::string detail;
    for (const Json& row : report["diagnostics"]["ok"].value("rows", Json::array())) {
        if (row.value("kind", "") == "runtime_terminal") detail = row.value("detail", "");
    }
    ASSERT_FALSE(detail.empty()) << report["diagnostics"].dump();
    EXPECT_NE(detail.find("[redacted]"), std::string::npos) << detail;
    const std::string onDisk = diagnosticsOnDisk();
    ASSERT_NE(onDisk.find("runtime_terminal"), std::string::npos) << onDisk;
    for (const std::string& secret : kFailureSecrets) {
        EXPECT_EQ(detail.find(secret), std::string::npos) << secret << " in the page's row: " << detail;
        EXPECT_EQ(onDisk.find(secret), std::string::npos) << secret << " on disk: " << onDisk;
    }
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
