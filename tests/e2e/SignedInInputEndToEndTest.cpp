// Input in the real window, signed in: the pointer is the X server's, so
// these run while no other test does.
#include <thread>

#include "SignedInApp.h"

namespace velmora::e2e {
namespace {

using SignedInInputEndToEnd = SignedInAppTest;

// In a public build the device is checked while the user is active: a click
// in the real window counts (a capture-phase controller on the GTK window).
TEST_F(SignedInInputEndToEnd, AClickInTheWindowOfAPublicBuildChecksTheDevice) {
    publicBuild = true;
    start({{"index.html", page(signInScript() + kAttempt + R"JS(
run(async () => {
  const out = {};
  out.signIn = await attempt(signIn);
  out.whoami = await attempt(() => api.accountRequest({ path: '/api/v1/me/whoami', method: 'GET' }));
  await report(out);
});
)JS")}},
          accountBundleFiles());
    const Json report = awaitReport();
    ASSERT_EQ(report["signIn"]["ok"]["authenticated"], true) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report["whoami"]["ok"]["user"]["id"], account.account().id) << report.dump();
    ASSERT_EQ(account.requestsTo("/api/v1/me/devices/register").size(), 1u);

    std::string window;
    ASSERT_TRUE(eventually(
        [&] {
            window = firstLine(runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Velmora$"}));
            return !window.empty();
        },
        left()));
    // Nothing has asked since the sign-in: no input yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(account.requestsTo("/api/v1/me/devices/current").empty());
    runCommand({"xdotool", "mousemove", "--window", window, "400", "300", "click", "1"});
    EXPECT_TRUE(eventually([&] { return !account.requestsTo("/api/v1/me/devices/current").empty(); }, left()));
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
