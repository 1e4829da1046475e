// The sidecar supervisor's stored generation in the real application: a
// folder standing where the generation file belongs is set aside and the
// application starts with a working sidecar; and while restarts flush the
// next generation to a slow disk, the page's calls that read the generation
// are answered at once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "SignedInApp.h"
#include "base/Json.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

using SupervisorStorageEndToEnd = AppTest;

TEST_F(SupervisorStorageEndToEnd, AFolderInPlaceOfTheGenerationFileIsSetAsideAndTheSidecarAnswers) {
    const fs::path agent = home() / "data" / "Velmora" / "desktop-agent";
    const fs::path generationFile = agent / "connection-generation";
    fs::create_directories(generationFile);
    for (const fs::path& folder : {home() / "data" / "Velmora", agent}) fs::permissions(folder, fs::perms::owner_all);
    std::ofstream(generationFile / "kept.txt") << "the user's bytes";

    const Json report = runPage({{"index.html", page(R"JS(
run(async () => {
  const api = window.velmoraDesktopAgent;
  const status = await pollStatus((s) => s.agentStatus === 'ready');
  let capabilities;
  try { capabilities = { ok: await api.capabilities() }; }
  catch (error) { capabilities = { code: error.code, message: error.message }; }
  await report({ status, capabilities });
});
)JS")}});
    EXPECT_EQ(report["status"].value("agentStatus", ""), "ready") << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report["status"].value("generation", std::int64_t{0}), 1) << report.dump();
    EXPECT_TRUE(report["capabilities"].contains("ok")) << "the sidecar answers: " << report.dump();

    EXPECT_EQ(readFile(generationFile), "1\n");
    const fs::path aside = agent / "connection-generation.unreadable";
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(aside)));
    EXPECT_EQ(readFile(aside / "kept.txt"), "the user's bytes");
    EXPECT_TRUE(quitApp());
}

using SupervisorSlowDiskEndToEnd = SignedInAppTest;

// Each flush of the generation file takes 1.5 s longer (a preloaded test
// tool that also logs when each flush began and ended). A page call that
// reads the generation while a restart flushes must be answered before the
// flush ends. Only calls sent in the first half of a flush are judged, so a
// busy machine has 0.75 s to answer each, far more than an answer beside the
// flush takes, while a call that waits for the flush is always late.
constexpr int kFlushDelayMs = 1500;

// The flushes the preloaded tool logged: [from, to] in wall-clock ms.
std::vector<std::pair<std::int64_t, std::int64_t>> slowFlushes(const std::string& log) {
    std::vector<std::pair<std::int64_t, std::int64_t>> flushes;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        long long from = 0;
        long long to = 0;
        if (std::sscanf(line.c_str(), "slow flush from %lld to %lld:", &from, &to) == 2) flushes.emplace_back(from, to);
    }
    return flushes;
}

TEST_F(SupervisorSlowDiskEndToEnd, PageCallsAreAnsweredWhileRestartsFlushTheGeneration) {
    environment_["LD_PRELOAD"] = VELMORA_SLOW_FLUSH_PRELOAD;
    environment_["VELMORA_TEST_SLOW_FLUSH_NAME"] = "connection-generation";
    environment_["VELMORA_TEST_SLOW_FLUSH_MS"] = std::to_string(kFlushDelayMs);
    start({{"index.html", page(signInScript() + kAttempt + R"JS(
const events = [];
window.addEventListener('velmora:desktop-agent-event', (event) => events.push(event.detail));
run(async () => {
  const out = {};
  out.signIn = await signIn();
  out.ready = (await pollStatus((s) => s.agentStatus === 'ready')).agentStatus;
  out.restarts = [];
  for (let i = 0; i < 10; i++) {
    const seen = events.length;
    const restart = await attempt(() => api.restartLocalAgent());
    // Calls back to back until the restart has ended, so that calls are in
    // flight all through its flush: [sent, answered] each.
    const calls = [];
    let ended = null;
    let failure = null;
    // No deadline of its own: a restart that never ends is the test's hang
    // guard's to catch, and `progress` says which restart it was.
    while (!ended && !failure) {
      if (calls.length % 50 === 0) progress({ waitingFor: 'the end of restart ' + (i + 1), calls: calls.length });
      const sent = Date.now();
      const mode = await attempt(() => api.getToolPermissionMode({}));
      calls.push([sent, Date.now()]);
      if (!mode.ok) failure = mode;
      ended = events.slice(seen).find((e) => e.kind === 'sidecar_restarted' || e.kind === 'sidecar_restart_failed');
    }
    out.restarts.push({ restart, ended, failure, calls });
    await pollStatus((s) => s.agentStatus === 'ready');
  }
  await report(out);
});
)JS")}},
          accountBundleFiles());

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    ASSERT_EQ(report["ready"], "ready") << report.dump() << "\n" << app_->log();
    ASSERT_EQ(report["restarts"].size(), 10u) << report.dump();
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    for (const Json& restart : report["restarts"]) {
        EXPECT_EQ(restart["restart"], (Json{{"ok", Json{{"ok", true}}}})) << restart.dump();
        EXPECT_EQ(restart["failure"], nullptr) << restart.dump();
        EXPECT_EQ(restart["ended"].value("kind", ""), "sidecar_restarted") << restart.dump();
        for (const Json& call : restart["calls"]) calls.emplace_back(call[0].get<std::int64_t>(), call[1].get<std::int64_t>());
    }

    // One flush at start-up, then one per restart. Every call sent in the
    // first half of a flush was answered before the flush ended; most
    // restarts' flushes had such calls (a machine busy enough may hold the
    // page up past the half of a few).
    const std::string log = app_->log();
    const auto flushes = slowFlushes(log);
    ASSERT_GE(flushes.size(), 11u) << log;
    std::size_t flushesWithCalls = 0;
    std::vector<std::int64_t> waits;  // of the judged calls, printed as figures
    for (const auto& [from, to] : flushes) {
        std::size_t judged = 0;
        for (const auto& [sent, answered] : calls) {
            if (sent < from || sent > from + kFlushDelayMs / 2) continue;
            ++judged;
            waits.push_back(answered - sent);
            EXPECT_LT(answered, to) << "a call sent " << sent - from << " ms into a flush was answered "
                                    << answered - to << " ms after it ended";
        }
        if (judged > 0) ++flushesWithCalls;
    }
    EXPECT_GE(flushesWithCalls, 5u) << "the calls did not overlap the restarts' flushes";
    if (!waits.empty()) {
        std::sort(waits.begin(), waits.end());
        std::printf("calls during flushes: %zu, answered in median %lld ms, 95th percentile %lld ms, slowest %lld ms\n",
                    waits.size(), static_cast<long long>(waits[waits.size() / 2]),
                    static_cast<long long>(waits[waits.size() * 95 / 100]), static_cast<long long>(waits.back()));
    }
    const std::int64_t last = report["restarts"][9]["ended"].value("generation", std::int64_t{0});
    EXPECT_EQ(readFile(home() / "data" / "Velmora" / "desktop-agent" / "connection-generation"),
              std::to_string(last) + "\n");
    EXPECT_TRUE(quitApp());
}

}  // namespace
}  // namespace velmora::e2e
