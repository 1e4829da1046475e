// Saved MCP servers end to end: the page saves a server, connects it, calls
// its tools and edits and removes it, through the stand-in sidecar's MCP
// client and a real MCP server over HTTPS under a public name.
#include <csignal>

#include "models/ModelsTestSupport.h"
#include "base/Uuid.h"
#include "support/McpFixtureServer.h"

namespace velmora::testing {
namespace {

class McpConnectionsTest : public ModelsHostTest {
protected:
    void SetUp() override {
        ModelsHostTest::SetUp();
        Json mcp = server.scenario();
        mcp["journal"] = true;
        scenario(Json{{"mcp", mcp}});
    }
    void TearDown() override {
        ModelsHostTest::TearDown();
        const int pid = server.processIdentifier();
        server_.reset();
        EXPECT_TRUE(sidecar_test::processGone(pid)) << "the MCP server outlived its test";
    }

    // The sidecar's record of its MCP requests ({action, id}).
    std::vector<Json> sidecarRequests() {
        const Json requests = journal("mcp").value("requests", Json::array());
        return {requests.begin(), requests.end()};
    }
    std::size_t serverMessages(const std::string& method) const {
        std::size_t n = 0;
        for (const Json& entry : server.journal()) n += entry["method"] == method ? 1 : 0;
        return n;
    }

    std::unique_ptr<McpFixtureServer> server_ = std::make_unique<McpFixtureServer>();
    McpFixtureServer& server = *server_;
};

TEST_F(McpConnectionsTest, SaveConnectCallEditAndRemove) {
    const Json saved = callAndWait("saveMcpConfiguration", Json{{"name", "Fixture"}, {"url", server.url()}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    const Json entry = saved["result"]["servers"][0];
    const std::string id = entry["id"];
    EXPECT_TRUE(sidecarRequests().empty()) << "a new entry disconnects nothing";

    const Json connected = callAndWait("connectMcp", Json{{"id", id}, {"operationId", uuid::make()}});
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    EXPECT_EQ(connected["result"]["status"], "connected");
    EXPECT_EQ(connected["result"]["serverInfo"]["name"], "fixture");
    Json names = Json::array();
    for (const Json& tool : connected["result"]["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, Json::array({"echo", "add", "fail", "hang"}));

    // Tool results reach the page exactly as the server sent them.
    const Json arguments{{"text", "\u4F60\u597D"}, {"list", Json::array({1, 2.5, nullptr})}};
    const Json echoed = callAndWait("callMcpTool", Json{{"id", id}, {"name", "echo"}, {"arguments", arguments}});
    EXPECT_EQ(echoed["result"], (Json{{"content", Json::array({Json{{"type", "text"}, {"text", arguments.dump()}}})},
                                      {"structuredContent", Json{{"echo", arguments}}}}))
        << echoed.dump();
    const Json sum = callAndWait("callMcpTool", Json{{"id", id}, {"name", "add"}, {"arguments", Json{{"a", 2}, {"b", 3}}}});
    EXPECT_EQ(sum["result"]["content"][0]["text"], "5");
    const Json failed = callAndWait("callMcpTool", Json{{"id", id}, {"name", "fail"}, {"arguments", Json::object()}});
    EXPECT_EQ(failed["result"]["isError"], true) << "a tool's own error is its result";
    EXPECT_EQ(callAndWait("mcpStatus", Json{{"id", id}})["result"]["status"], "connected");
    EXPECT_EQ(serverMessages("initialize"), 1u) << "one session serves every call";

    // Editing the entry drops its live session before the page hears back.
    const Json edited = callAndWait("saveMcpConfiguration", Json{{"id", id}, {"name", "Renamed"}, {"url", server.url()}});
    EXPECT_EQ(edited["result"]["servers"][0]["name"], "Renamed");
    EXPECT_EQ(serverMessages("DELETE"), 1u);
    EXPECT_EQ(callAndWait("mcpStatus", Json{{"id", id}})["result"]["status"], "disconnected");

    const Json removed = callAndWait("removeMcpConfiguration", Json{{"id", id}});
    EXPECT_EQ(removed["result"], (Json{{"servers", Json::array()}}));
    EXPECT_EQ(sidecarRequests().back(), (Json{{"action", "mcp.disconnect"}, {"id", id}}));

    // A removed server cannot be named any more: nothing reaches the sidecar.
    const std::size_t before = sidecarRequests().size();
    for (const char* method : {"connectMcp", "mcpStatus", "callMcpTool"}) {
        const Json refused = callAndWait(method, Json{{"id", id}, {"name", "echo"}, {"arguments", Json::object()}});
        EXPECT_EQ(refused["error"], error("MCP_CONFIG_INVALID", "Choose a saved MCP connection.")) << method;
    }
    EXPECT_EQ(sidecarRequests().size(), before);
}

TEST_F(McpConnectionsTest, AHangingToolHoldsUpNoOtherCallAndOversizedAnswersAreRefused) {
    const std::string id = callAndWait("saveMcpConfiguration", Json{{"name", "F"}, {"url", server.url()}})["result"]["servers"][0]["id"];
    call("callMcpTool", Json::array({Json{{"id", id}, {"name", "hang"}, {"arguments", Json::object()}}}));
    const std::string hanging = lastCallId();
    const Json echoed = callAndWait("callMcpTool", Json{{"id", id}, {"name", "echo"}, {"arguments", Json{{"x", 1}}}});
    EXPECT_EQ(echoed["result"]["structuredContent"]["echo"], (Json{{"x", 1}}));
    for (const Json& reply : replies()) EXPECT_NE(reply["id"], hanging) << "the hanging call is still waiting";

    Json mcp = server.scenario();
    mcp["journal"] = true;
    scenario(Json{{"mcp", mcp}, {"actions", Json{{"mcp.status", Json{{"fault", "oversized"}, {"times", 1}}}}}});
    EXPECT_EQ(callAndWait("mcpStatus", Json{{"id", id}})["error"]["code"], "IPC_RESPONSE_LIMIT");
}

TEST_F(McpConnectionsTest, SigningOutWhileACallIsWithTheSidecarDropsItsAnswer) {
    const std::string id = callAndWait("saveMcpConfiguration", Json{{"name", "F"}, {"url", server.url()}})["result"]["servers"][0]["id"];
    ASSERT_EQ(callAndWait("connectMcp", Json{{"id", id}})["ok"], true);
    Json mcp = server.scenario();
    mcp["journal"] = true;
    scenario(Json{{"mcp", mcp}, {"actions", Json{{"mcp.call", Json{{"delayMs", 400}}}}}});

    call("callMcpTool", Json::array({Json{{"id", id}, {"name", "echo"}, {"arguments", Json{{"secret", "s"}}}}}));
    const std::string callId = lastCallId();
    runUntil([&] { return serverMessages("tools/call") == 1; });
    fakes.account->resourceSession.reset();  // signed out
    runUntil([&] {
        for (const Json& r : replies()) {
            if (r["id"] == callId) return true;
        }
        return false;
    });
    for (const Json& r : replies()) {
        if (r["id"] == callId) {
            EXPECT_EQ(r["error"], error("MCP_CANCELLED", "Account changed.")) << r.dump();
        }
    }
}

}  // namespace
}  // namespace velmora::testing
