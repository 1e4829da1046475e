// scripts/run without a display: the application runs on a virtual display
// that scripts/lib/with-virtual-display starts (on a free display number,
// with a session bus of its own), and a second start there while it runs
// reaches the running instance and ends, as a second start on a desktop does.
// The test's own display and bus are kept from both starts.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "E2EFixture.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

using VirtualDisplayEndToEnd = AppTest;

// The display a start's first line names, or empty.
std::string displayNamed(const std::string& log) {
    std::smatch match;
    static const std::regex display("virtual display,? (Xvfb )?(:[0-9]+)");
    return std::regex_search(log, match, display) ? match[2].str() : "";
}

TEST_F(VirtualDisplayEndToEnd, ASecondStartWithoutADisplayReachesTheRunningInstance) {
    const fs::path executable =
        makeBundle({{"index.html", page("run(async () => { await report({ display: 'shown' }); });")}});
    Files environment = isolatedHome(home());
    const fs::path runtime = temp_ / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    environment["XDG_RUNTIME_DIR"] = runtime.string();
    environment["DISPLAY"] = "";
    environment["DBUS_SESSION_BUS_ADDRESS"] = "";

    AppProcess first(VELMORA_WITH_VIRTUAL_DISPLAY, temp_ / "first.log", environment, {executable.string()});
    const Json report = awaitReport();
    EXPECT_EQ(report.value("display", ""), "shown");
    const std::string display = displayNamed(first.log());
    ASSERT_FALSE(display.empty()) << "the first start names no display:\n" << first.log();
    EXPECT_NE(display, std::getenv("DISPLAY")) << "a display of its own";

    AppProcess second(VELMORA_WITH_VIRTUAL_DISPLAY, temp_ / "second.log", environment, {executable.string()});
    EXPECT_TRUE(eventually([&] { return !second.running(); }, left()))
        << "the second start runs on beside the first:\n" << second.log();
    EXPECT_EQ(second.state(), "exited with status 0") << second.log();
    EXPECT_EQ(displayNamed(second.log()), display) << second.log();
    EXPECT_TRUE(first.running()) << first.log();
    // One application: the second start handed over instead of staying.
    int applications = 0;
    for (int pid : testing::processesNaming(executable.string())) {
        applications += testing::commandLineOf(pid).rfind(executable.string(), 0) == 0;
    }
    EXPECT_EQ(applications, 1);

    // Quitting the application ends the first start, and with it the display
    // and the bus, which no other start uses any more.
    EXPECT_EQ(first.stop(), 0) << first.log();
    EXPECT_TRUE(testing::noProcessNaming((runtime / "velmora-run").string(), leftSeconds()))
        << "the virtual display or its bus outlived the last start";
}

// Without Xvfb on the PATH, a start without a display says so at once and
// ends, instead of waiting for a display that never comes.
TEST_F(VirtualDisplayEndToEnd, AMissingXvfbIsSaidAtOnce) {
    // A PATH with what the script itself needs, and no Xvfb.
    const fs::path bin = temp_ / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"bash", "dirname", "env"}) {
        for (const char* folder : {"/usr/bin", "/bin"}) {
            if (fs::exists(fs::path(folder) / tool)) {
                fs::create_symlink(fs::path(folder) / tool, bin / tool);
                break;
            }
        }
    }
    Files environment = isolatedHome(home());
    environment["PATH"] = bin.string();
    environment["DISPLAY"] = "";
    environment["WAYLAND_DISPLAY"] = "";
    environment["DBUS_SESSION_BUS_ADDRESS"] = "";

    AppProcess start(VELMORA_WITH_VIRTUAL_DISPLAY, temp_ / "start.log", environment, {"/bin/true"});
    EXPECT_TRUE(eventually([&] { return !start.running(); }, left()))
        << "the start waits without Xvfb:\n" << start.log();
    EXPECT_EQ(start.state(), "exited with status 1") << start.log();
    EXPECT_NE(start.log().find("Xvfb"), std::string::npos) << start.log();
    EXPECT_NE(start.log().find("not installed"), std::string::npos) << start.log();
}

}  // namespace
}  // namespace velmora::e2e
