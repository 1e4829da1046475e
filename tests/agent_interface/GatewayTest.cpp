// The gateway stand-in as a real process: its configuration, the ready
// signal, a request relayed through it, and its end.
#include <future>

#include "AutomationTestSupport.h"
#include "base/PrivateFiles.h"

namespace velmora::testing {
namespace {

class GatewayTest : public AutomationTest {
protected:
    Json connectionFile() {
        auto text = files::readBounded(supportFolder() / "connection.json", 1 << 20);
        return text ? json::parse(*text).value_or(Json()) : Json();
    }
    bool gatewayReady() { return fs::exists(supportFolder() / "connection.json"); }
    // The gateway has written its whole connection file (it may exist, empty
    // or partly written, a moment before).
    bool gatewayWroteItsFile() { return connectionFile().contains("sessionToken"); }
};

TEST_F(GatewayTest, StartsWithItsConfigurationAndRelaysRequests) {
    variables_["VELMORA_AGENT_ENABLE_LOOPBACK_HTTP"] = "1";
    variables_["VELMORA_AGENT_HTTP_PORT"] = "65535";
    makeHost();
    int changes = 0;
    host_->setOnStateChanged([&] { ++changes; });
    enableHost();
    EXPECT_EQ(changes, 1);
    // "ready" republishes the state.
    ASSERT_TRUE(eventually([&] { return changes == 2; }));
    const Json connection = connectionFile();
    EXPECT_EQ(connection["sessionToken"], host_->session()->token);
    EXPECT_EQ(connection["socketPath"], (host_->session()->directory / "api.sock").string());
    EXPECT_EQ(connection["port"], 65535);
    EXPECT_EQ(connection["pid"], host_->gatewayProcess()->processIdentifier());

    // An outside agent's request reaches the page through the gateway.
    answerPage([](const FakeWebView::FunctionCall& call) -> Result<std::string> {
        return json::write(Json{{"ok", true}, {"operation", call.arguments["request"]["operation"]}}).value();
    });
    const fs::path api = host_->session()->directory / "api.sock";
    auto reply = std::async(std::launch::async, [&] {
        return socketExchange(api, Json{{"apiVersion", host_->apiVersion()}, {"operation", "notes.list"}}.dump() + "\n");
    });
    ASSERT_TRUE(eventually([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(reply.get(), "{\"ok\":true,\"operation\":\"notes.list\"}\n");

    const int pid = host_->gatewayProcess()->processIdentifier();
    host_->stop();
    EXPECT_TRUE(eventually([&] { return !processAlive(pid); }));
    EXPECT_FALSE(gatewayReady());  // this session's connection file goes with it
}

TEST_F(GatewayTest, ItsExitEndsTheSessionButNotTheSwitch) {
    writeScenario(R"({"gateway":{"exitAfterMs":300}})");
    makeHost();
    enableHost();
    const fs::path directory = host_->session()->directory;
    ASSERT_TRUE(eventually([&] { return !host_->enabled(); }));
    EXPECT_FALSE(gatewayReady());
    EXPECT_TRUE(eventually([&] { return !fs::exists(directory); }));
    EXPECT_EQ(defaults_->boolean("VelmoraAgentOperationsEnabled"), true);

    // So the next start turns it on again.
    writeScenario("{}");
    makeHost();
    ASSERT_TRUE(host_->restore().ok());
    EXPECT_TRUE(host_->enabled());
}

TEST_F(GatewayTest, AnotherSessionsConnectionFileIsLeftAlone) {
    makeHost();
    for (const std::string& content : {std::string(R"({"sessionToken":"someone-else"})"), std::string("{not json")}) {
        // The previous row leaves its file behind; the gateway's own file is
        // what says it is ready, so it must not be mistaken for that.
        fs::remove(supportFolder() / "connection.json");
        enableHost();
        ASSERT_TRUE(eventually([&] { return gatewayWroteItsFile(); }));
        temp_.write("support/agent-interface/connection.json", content);
        host_->stop();
        EXPECT_EQ(files::readBounded(supportFolder() / "connection.json", 1 << 20).value(), content);
    }
}

TEST_F(GatewayTest, OneThatIgnoresSigtermIsKilled) {
    writeScenario(R"({"gateway":{"ignoreSigterm":true}})");
    timing_.killGraceSeconds = 0.3;
    makeHost();
    enableHost();
    ASSERT_TRUE(eventually([&] { return gatewayReady(); }));
    const int pid = host_->gatewayProcess()->processIdentifier();
    host_->stop();
    EXPECT_TRUE(eventually([&] { return !processAlive(pid); }));
}

TEST_F(GatewayTest, NeverReadyStillServesAndStops) {
    writeScenario(R"({"gateway":{"neverReady":true}})");
    makeHost();
    int changes = 0;
    host_->setOnStateChanged([&] { ++changes; });
    enableHost();
    ASSERT_TRUE(eventually([&] { return gatewayReady(); }));
    dispatch::drainMain();
    EXPECT_EQ(changes, 1);
    host_->stop();
}

TEST_F(GatewayTest, NoRuntimeFailsTheStartAndLeavesNothing) {
    makeHost();
    fs::remove(bundleRoot() / "Resources" / "runtime" / "node");
    auto refused = host_->enable();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (DesktopAutomationHost::InterfaceError{"POSIX", ENOENT}));
    EXPECT_FALSE(host_->enabled());
    EXPECT_EQ(host_->gatewayProcess(), nullptr);
    EXPECT_TRUE(eventually([&] { return fs::is_empty(tmp()); }));
}

}  // namespace
}  // namespace velmora::testing
