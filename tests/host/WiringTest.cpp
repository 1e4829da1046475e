// The host with the application's real components where they exist.
#include <thread>

#include "host/HostTestSupport.h"
#include "host/wiring/HostWiring.h"

namespace velmora::testing {
namespace {

class WiringTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        auto made = DesktopAgentHost::create(supportRoot() / "Support", applicationHostComponents());
        ASSERT_TRUE(made.ok()) << made.error().code << " " << made.error().message;
        host = *made;
        host->attach(webView, window);
    }
};

TEST_F(WiringTest, TheRealSupervisorReportsItsGenerationAndItsErrors) {
    EXPECT_TRUE(fs::is_regular_file(supportRoot() / "Support" / "desktop-agent" / "connection-generation"));
    EXPECT_GE(host->publicRuntimeStatus()["generation"].get<std::int64_t>(), 1);

    // No sidecar has been started: the page gets the supervisor's own code.
    host->sendRuntimeDescriptor("descriptor");
    waitForReplies(1);
    Json error = lastReply()["error"];
    EXPECT_TRUE(error["code"].get<std::string>().starts_with("IPC_")) << error.dump();
    EXPECT_NE(error["code"], "DESKTOP_AGENT_FAILED");
}

TEST_F(WiringTest, CredentialStorageFollowsTheBundle) {
    for (auto [value, expected] : {std::pair<const char*, const char*>{"private-file", "private-file"},
                                   {"keychain", "keychain"}}) {
        bundle().setInfo({{"VelmoraCredentialStorage", std::string(value)}});
        EXPECT_EQ(applicationHostComponents().credentialStore()->persistentCredentialStorage(), expected);
    }
}

}  // namespace
}  // namespace velmora::testing
