// The application signed in against the stand-in account service: the page
// bridge's gate opens, and sign-in in the browser reaches the running
// application through a second start with the service's link.
#include <fstream>

#include "SignedInApp.h"
#include "base/DesktopEntry.h"

namespace velmora::e2e {
namespace {

using SignedInEndToEnd = SignedInAppTest;

TEST_F(SignedInEndToEnd, SigningInOpensTheGateForThePagesMethods) {
    start({{"index.html", page(signInScript() + kAttempt + R"JS(
run(async () => {
  const out = {};
  out.before = await attempt(() => api.writeClipboardText('before'));
  out.signIn = await attempt(signIn);
  out.whoami = await attempt(() => api.accountRequest({ path: '/api/v1/me/whoami', method: 'GET' }));
  out.clipboard = await attempt(() => api.writeClipboardText('signed in'));
  out.loginItem = await attempt(() => api.getLaunchAtLogin());
  out.enabled = await attempt(() => api.setLaunchAtLogin(true));
  out.dropped = await attempt(() => api.takeDroppedFiles(['nothing-was-dropped.txt']));
  await report(out);
});
)JS")}},
          accountBundleFiles());
    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["before"]["code"], "authentication_required") << report.dump();
    EXPECT_EQ(report["signIn"]["ok"]["authenticated"], true) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report["whoami"]["ok"]["user"]["id"], account.account().id) << report.dump();
    EXPECT_EQ(report["clipboard"]["ok"], (Json{{"copied", true}})) << report.dump();
    EXPECT_EQ(report["loginItem"]["ok"]["status"], "disabled") << report.dump();
    EXPECT_EQ(report["enabled"]["ok"]["status"], "enabled") << report.dump();
    EXPECT_TRUE(std::filesystem::exists(home() / "config/autostart/app.velmora.desktop.desktop"));
    EXPECT_EQ(report["dropped"]["ok"], (Json{{"items", Json::array()}})) << report.dump();

    // The service saw the page's own fetch: its origin and the session cookie.
    const auto whoami = account.requestsTo("/api/v1/me/whoami");
    ASSERT_EQ(whoami.size(), 1u);
    EXPECT_EQ(whoami[0].header("origin"), testing::StandInAccountService::testOrigin());
    EXPECT_TRUE(account.signedIn(whoami[0]));
    quitApp();
}

// The desktop's browser is a test tool that follows the sign-in page to the
// service and starts the application again with the link it is sent to.
TEST_F(SignedInEndToEnd, ASecondStartWithTheServicesLinkSignsTheRunningApplicationIn) {
    const std::filesystem::path executable = makeBundle({{"index.html", page(signInScript() + kAttempt + R"JS(
run(async () => {
  const out = {};
  out.signIn = await attempt(() => api.signInWithProvider('github'));
  out.whoami = await attempt(() => api.accountRequest({ path: '/api/v1/me/whoami', method: 'GET' }));
  await report(out);
});
)JS")}},
                                                        accountBundleFiles());
    const auto exec = [](const std::string& argument) { return desktop_entry::execArgument(argument).value(); };
    const std::filesystem::path browserCa = bundle() / "Resources/test-account-ca.pem";
    std::filesystem::create_directories(home() / "data/applications");
    std::filesystem::create_directories(home() / "config");
    std::ofstream(home() / "data/applications/velmora-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nNoDisplay=true\n"
        << "MimeType=x-scheme-handler/https;\n"
        << "Exec=" << exec(VELMORA_TEST_BROWSER) << " --ca " << exec(browserCa.string()) << " --connect-to "
        << exec(account.connectTo()) << " --open-with " << exec(executable.string()) << " %u\n";
    std::ofstream(home() / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=velmora-test-browser.desktop\n";

    launch(executable);
    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["signIn"]["ok"]["authenticated"], true) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report["whoami"]["ok"]["user"]["id"], account.account().id) << report.dump();
    ASSERT_EQ(account.requestsTo("/api/v1/auth/oauth/desktop-exchange").size(), 1u);
    // The application registered itself for the callback's scheme.
    const std::string mimeapps = readFile(home() / "config/mimeapps.list");
    EXPECT_NE(mimeapps.find("x-scheme-handler/velmora=app.velmora.desktop.desktop"), std::string::npos) << mimeapps;
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
