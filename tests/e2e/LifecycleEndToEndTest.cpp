// The agent host's lifecycle in the real application: the sidecar generation
// becomes ready, the loss of the web content process rotates the generation
// and reloads the interface, and neither quitting nor a crash leaves a sidecar
// behind; a start beside a killed instance still on the bus runs.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2EFixture.h"
#include "app/AppIdentity.h"
#include "support/BusPeer.h"
#include "support/PrivateBus.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

using LifecycleEndToEnd = AppTest;

// Asks the bridge for the runtime status until the generation is ready or
// the renderer loss shows, then reports it. Runs on every load of the page.
constexpr char kStatusPage[] = R"JS(
run(async () => {
  const status = await pollStatus(
    (s) => s.agentStatus === 'ready' || s.lastErrorCode === 'RENDERER_PROCESS_TERMINATED');
  await report({ status });
});
)JS";

fs::path proc(int pid, const char* entry) { return fs::path("/proc") / std::to_string(pid) / entry; }

// The fields of /proc/<pid>/stat after the command name: "S <ppid> ...";
// empty when the process is gone.
std::string statFields(int pid) {
    const std::string stat = readFile(proc(pid, "stat"));
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return {};
    return stat.substr(close + 2);
}

int parentOf(int pid) {
    const std::string fields = statFields(pid);
    return fields.size() > 2 ? std::atoi(fields.c_str() + 2) : 0;
}

bool runsFrom(int pid, const fs::path& root) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(proc(pid, "exe"), ec);
    return !ec && exe.string().rfind(root.string(), 0) == 0;
}

std::vector<int> processIds() {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

// The web content processes of the application started from `root`.
std::vector<int> webProcessesOf(const fs::path& root) {
    std::vector<int> found;
    for (int pid : processIds()) {
        if (readFile(proc(pid, "comm")).rfind("WebKitWebProces", 0) != 0) continue;
        for (int ancestor = parentOf(pid), depth = 0; ancestor > 1 && depth < 8; ancestor = parentOf(ancestor), ++depth) {
            if (runsFrom(ancestor, root)) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// Live (not zombie) processes whose command line names a file under `root`
// and the sidecar script.
std::vector<int> sidecarsOf(const fs::path& root) {
    std::vector<int> found;
    for (int pid : processIds()) {
        if (readFile(proc(pid, "cmdline")).find("sidecar.cjs") == std::string::npos) continue;
        std::error_code ec;
        const fs::path cwd = fs::read_symlink(proc(pid, "cwd"), ec);
        if (ec || cwd.string().rfind(root.string(), 0) != 0) continue;
        if (statFields(pid).starts_with('Z')) continue;  // a zombie
        found.push_back(pid);
    }
    return found;
}

TEST_F(LifecycleEndToEnd, RendererLossRotatesTheGenerationAndReloadsTheInterface) {
    const Json first = runPage({{"index.html", page(kStatusPage)}});
    const Json status = first.value("status", Json::object());
    ASSERT_EQ(status.value("agentStatus", ""), "ready") << first.dump() << "\n" << app_->log();
    const std::int64_t generation = status.value("generation", std::int64_t{0});
    ASSERT_GT(generation, 0);
    const fs::path root = bundle();
    EXPECT_FALSE(sidecarsOf(root).empty());

    const auto web = webProcessesOf(root);
    ASSERT_FALSE(web.empty()) << "no web content process found";
    for (int pid : web) ::kill(pid, SIGKILL);

    const auto again = server_.takeReport(left());
    ASSERT_TRUE(again.has_value()) << "the interface was not reloaded:\n" << app_->log();
    const Json reloaded = again->value("status", Json::object());
    EXPECT_EQ(reloaded.value("lastErrorCode", ""), "RENDERER_PROCESS_TERMINATED") << again->dump();
    EXPECT_EQ(reloaded.value("generation", std::int64_t{0}), generation + 1);
    EXPECT_EQ(reloaded.value("agentStatus", ""), "restarting");

    // The ordered shutdown stops the sidecar before the application exits.
    EXPECT_TRUE(quitApp());
    EXPECT_TRUE(sidecarsOf(root).empty());
}

TEST_F(LifecycleEndToEnd, ACrashLeavesNoSidecarEvenOneThatIgnoresItsParent) {
    // The stand-in normally leaves once its parent is gone; this one does not
    // look, as a sidecar of someone else's making may not. The application's
    // data folder is the sidecar's HOME, where it reads its scenario.
    const fs::path support = home() / "data" / "Velmora";
    fs::create_directories(support);
    fs::permissions(support, fs::perms::owner_all);
    std::ofstream(support / "sidecar-scenario.json") << R"({"parentCheck":false})";

    const Json report = runPage({{"index.html", page(kStatusPage)}});
    ASSERT_EQ(report.value("status", Json::object()).value("agentStatus", ""), "ready") << report.dump() << "\n"
                                                                                       << app_->log();
    const fs::path root = bundle();
    ASSERT_FALSE(sidecarsOf(root).empty());

    app_->crash();
    EXPECT_TRUE(eventually([&] { return sidecarsOf(root).empty(); }, left()))
        << "a sidecar outlived the crashed application";
}

// Started again right after it was killed, while the bus still gives the
// killed instance's name: this start asks that instance to take over, the
// bus answers that it left without replying, and the application runs as
// the one instance instead of giving up.
TEST_F(LifecycleEndToEnd, AStartWhileAKilledInstanceStillHoldsTheNameRuns) {
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.start(leftSeconds())) << bus.error();
    environment_["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    testing::BusPeer killed(bus.address());
    const std::string name = app::AppIdentity::instanceIdentifier("app.velmora.desktop", home() / "data", home());
    ASSERT_TRUE(killed.own(name.c_str())) << name;
    killed.leaveOnFirstCall();

    const Json report = runPage({{"index.html", page(kStatusPage)}});
    EXPECT_EQ(report.value("status", Json::object()).value("agentStatus", ""), "ready") << report.dump() << "\n"
                                                                                       << app_->log();
    EXPECT_EQ(killed.droppedCalls(), 1) << "the start did not ask the instance holding the name";
    EXPECT_TRUE(quitApp());
}

}  // namespace
}  // namespace velmora::e2e
