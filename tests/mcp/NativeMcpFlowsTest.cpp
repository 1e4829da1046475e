// The sidecar's own MCP configurations end to end: the page connects a
// configuration that needs a browser sign-in through the real confirmation
// queue, the sign-in page opens, the callback pasted into the masked field
// reaches the stand-in sidecar, and nothing of it is left anywhere else.
#include <fstream>
#include <iterator>

#include "models/ModelsTestSupport.h"
#include "permissions/DesktopWorkspaces.h"

namespace velmora::testing {
namespace {

constexpr char kSentinel[] = "cb-sentinel-7f3a9c41e2";

class NativeMcpFlowsTest : public ModelsHostTest {
protected:
    void SetUp() override {
        ModelsHostTest::SetUp();
        scenario(Json{{"mcpNative",
                       Json{{"journal", true},
                            {"servers", Json::array({Json{{"id", "pi-docs"},
                                                          {"name", "Docs"},
                                                          {"disclosure", "command: docs-mcp --stdio"},
                                                          {"needsAuth", true},
                                                          {"verificationUrl", "https://auth.example.com/authorize"}},
                                                     Json{{"id", "pi-plain"}, {"name", "Plain"}}})}}}});
    }

    // Calls `method` and answers the prompt it shows with the first button.
    Json callThroughPrompt(const std::string& method, const Json& argument, const std::string& fieldText = "") {
        const std::size_t before = replies().size();
        call(method, Json::array({argument}));
        runUntil([&] { return !presenter.sheets.empty(); }, 10);
        presenter.click(0, fieldText);
        runUntil([&] { return replies().size() > before; }, 10);
        return replies()[before];
    }

    // Whether `text` is in a file anywhere under `folder`.
    static bool anyFileContains(const fs::path& folder, const std::string& text) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (ec || !it->is_regular_file(ec)) continue;
            std::ifstream in(it->path(), std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(NativeMcpFlowsTest, ConnectSignInAndPasteTheCallback) {
    const Json listed = callAndWait("listNativePiMcp", Json{{"conversationId", "c1"}});
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    EXPECT_EQ(listed["result"]["servers"].size(), 2u);
    EXPECT_EQ(listed["result"]["servers"][0]["status"], "disconnected");

    // Connecting asks first, shows what the configuration runs, then starts
    // the sign-in the configuration needs in the browser.
    const Json connected = callThroughPrompt("connectNativePiMcp", Json{{"conversationId", "c1"}, {"id", "pi-docs"}});
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    EXPECT_EQ(connected["result"], (Json{{"id", "pi-docs"}, {"name", "Docs"}, {"status", "needs-auth"}}));
    ASSERT_FALSE(presenter.shown.empty());
    EXPECT_EQ(presenter.shown.back().messageText, "连接 Pi MCP 服务？");
    EXPECT_EQ(presenter.shown.back().detailText, "command: docs-mcp --stdio");
    EXPECT_EQ(opener.openedUris, std::vector<std::string>{"https://auth.example.com/authorize"});

    // The callback pasted into the masked field completes the sign-in.
    const Json pasted =
        callThroughPrompt("pasteNativePiMcpCallback", Json{{"conversationId", "c1"}, {"id", "pi-docs"}},
                          std::string("http://127.0.0.1:7777/callback?code=") + kSentinel);
    ASSERT_EQ(pasted["ok"], true) << pasted.dump();
    EXPECT_EQ(pasted["result"]["status"], "connected");
    ASSERT_TRUE(presenter.shown.back().textField);
    EXPECT_TRUE(presenter.shown.back().textField->secure);
    EXPECT_EQ(journal("mcp-native")["codes"], Json::array({Json{{"id", "pi-docs"}, {"empty", false}}}));
    EXPECT_EQ(callAndWait("nativePiMcpStatus", Json{{"conversationId", "c1"}, {"id", "pi-docs"}})["result"]["status"],
              "connected");

    // The connection belongs to the project it was made for.
    const fs::path project = applicationSupport() / "project";
    fs::create_directories(project);
    auto& workspaces = static_cast<DesktopWorkspaces&>(host->workspaces()).state();
    workspaces.conversationWorkspaces["c2"] = {{"path", project.string()}, {"rootId", "root-2"}, {"mode", "coding"}};
    EXPECT_EQ(callAndWait("nativePiMcpStatus", Json{{"conversationId", "c2"}, {"id", "pi-docs"}})["result"]["status"],
              "disconnected");
    const Json requests = journal("mcp-native")["requests"];
    EXPECT_EQ(requests.back(), (Json{{"action", "mcp.native.status"}, {"id", "pi-docs"}, {"mode", "coding"}}));

    // The pasted text went into the one request and nowhere else.
    EXPECT_FALSE(anyFileContains(supportRoot(), kSentinel));
    for (const Json& reply : replies()) EXPECT_EQ(reply.dump().find(kSentinel), std::string::npos);
}

TEST_F(NativeMcpFlowsTest, DeclinedConnectsNothing) {
    const std::size_t before = replies().size();
    call("connectNativePiMcp", Json::array({Json{{"conversationId", "c1"}, {"id", "pi-plain"}}}));
    runUntil([&] { return !presenter.sheets.empty(); }, 10);
    presenter.click(1);
    runUntil([&] { return replies().size() > before; }, 10);
    EXPECT_EQ(replies()[before]["error"], error("MCP_CANCELLED", "Connection was cancelled."));
    for (const Json& r : journal("mcp-native")["requests"]) EXPECT_NE(r["action"], "mcp.native.connect");
    EXPECT_TRUE(opener.openedUris.empty());
}

}  // namespace
}  // namespace velmora::testing
