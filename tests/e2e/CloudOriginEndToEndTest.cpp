// A local build signed in the way the README gives: the build's bundle step,
// run with VELMORA_CLOUD_ORIGIN as scripts/run runs it, gives the started
// application that origin, and its account requests reach the service there
// (the stand-in account service on a local port).
#include <string>

#include "SignedInApp.h"
#include "support/BundleStep.h"

namespace velmora::e2e {
namespace {

using CloudOriginEndToEnd = SignedInAppTest;

TEST_F(CloudOriginEndToEnd, TheOriginGivenToTheBuildIsWhereTheApplicationSignsIn) {
    const Files web = {{"index.html", page(signInScript() + kAttempt + R"JS(
run(async () => {
  const out = {};
  out.signIn = await attempt(signIn);
  out.whoami = await attempt(() => api.accountRequest({ path: '/api/v1/me/whoami', method: 'GET' }));
  await report(out);
});
)JS")}};
    const auto executable = makeBundle(web, {{kCertificateAuthorityFile, certificateAuthorities()}});

    const auto step = testing::runBundleStep(bundle(), cloudOrigin());
    ASSERT_EQ(step.status, 0) << step.output;
    // The step put the bundle's own page back: the test's goes in again.
    for (const auto& [name, content] : withOrigin(web, server_.origin())) {
        temp_.write(std::string(kTestBundle) + "/Resources/web/" + name, content);
    }
    // Beside the step's Info.plist, only what lets the application trust the
    // stand-in and find it on 127.0.0.1 (a release bundle has neither).
    std::string info = readFile(bundle() / "Info.plist");
    ASSERT_NE(info.find("<string>" + cloudOrigin() + "</string>"), std::string::npos) << info;
    info.insert(info.rfind("</dict>"), testNetworkEntries());
    temp_.write(std::string(kTestBundle) + "/Info.plist", info);
    launch(executable);

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump();
    // Read by pointer: a refused call has no "ok" member.
    EXPECT_EQ(report.value(Json::json_pointer("/signIn/ok/authenticated"), false), true)
        << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report.value(Json::json_pointer("/whoami/ok/user/id"), std::string()), account.account().id)
        << report.dump();
    EXPECT_EQ(account.requestsTo("/api/v1/auth/password/login").size(), 1u);
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
