// Browsing against the stand-in sidecar, a real Node.js process on a real
// unix socket, through the application's wiring: what reaches the sidecar,
// and the reply limits of a preview and of a read.
#include <csignal>
#include <fstream>

#include "host/HostTestSupport.h"
#include "host/wiring/HostWiring.h"
#include "permissions/DesktopWorkspaces.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Runs the host with its real wiring and a live sidecar process; only the account bridge is a
// fake. Each test sends a page call with browse() and then checks the reply, or the payload that
// the sidecar script wrote down.
class BrowseSidecarTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        bundle().linkSidecar(VELMORA_TEST_NODE, VELMORA_TEST_SIDECAR_SCRIPT);
        auto c = applicationHostComponents();
        c.accountBridge = fakes.components().accountBridge;
        makeHost(std::move(c));
        host->start();
        // The sidecar starts in its own process, so a browse sent before the status is "ready"
        // could fail for reasons the tests do not mean to check.
        runUntil([&] { return host->state().agentStatus == "ready"; }, 15);
        project = support() / "project";
        fs::create_directories(project);
        auto& workspaces = static_cast<DesktopWorkspaces&>(host->workspaces());
        // The binding goes straight into the state, so no folder panel is involved. Its rootId has
        // to match the "r1" that browse() sends.
        workspaces.state().conversationWorkspaces["c1"] = {{"path", project.string()}, {"rootId", "r1"},
                                                           {"mode", "workspace-agent"}};
    }
    void TearDown() override {
        // SetUp may have failed before makeHost, which leaves host null.
        if (host) host->stop();
        HostTest::TearDown();
    }

    // The sidecar's HOME.
    fs::path support() const { return supportRoot() / "Support"; }
    Json browse(const std::string& operation) {
        // Counted before the call, so an earlier reply cannot be taken for this one.
        const std::size_t before = replies().size();
        call("browseWorkspace", Json{{"conversationId", "c1"}, {"rootId", "r1"}, {"operation", operation}});
        runUntil([&] { return replies().size() > before; }, 15);
        return replies().back();
    }
    // Reads one JSON payload per line. A missing file gives an empty list, and a line that does
    // not parse is skipped, so the size check in the test catches both.
    std::vector<Json> recordedPayloads() const {
        std::ifstream in(support() / "workspace-browse.jsonl");
        std::vector<Json> out;
        for (std::string line; std::getline(in, line);) {
            if (auto value = json::parse(line)) out.push_back(*value);
        }
        return out;
    }

    fs::path project;
};

TEST_F(BrowseSidecarTest, TheSidecarReceivesTheSevenMembersAndAReadOnlyAuthority) {
    host->state().mode = DesktopMode::workspaceAgent;
    Json reply = browse("ls");
    EXPECT_EQ(reply["result"], (Json{{"operation", "ls"}, {"path", "."}, {"entries", Json::array()}})) << reply;
    auto payloads = recordedPayloads();
    ASSERT_EQ(payloads.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : payloads[0].items()) keys.push_back(key);
    // Sorted because the test is about which members exist, not their order.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"authority", "conversationId", "directory", "hints", "operation", "path",
                                              "projectDisplayName"}));
    const Json& authority = payloads[0]["authority"];
    EXPECT_EQ(authority["mode"], "workspace-readonly");
    EXPECT_EQ(authority["sessionId"], host->supervisor()->sessionId());
    EXPECT_EQ(authority["workspace"]["rootPath"], project.string());
    EXPECT_EQ(authority["workspace"]["hostCommandsAllowed"], false);
}

TEST_F(BrowseSidecarTest, APreviewMayCarryThreeMegabytesButAReadMayNot) {
    // The temporary stream closes at the end of this statement, so the scenario is on disk before
    // the first browse.
    std::ofstream(support() / "sidecar-scenario.json")
        << R"({"actions": {"workspace.browse": {"contentBytes": 3145728}}})";
    // 3145728 bytes is 3 * 1048576. That lies above the 2097152 a read may carry and below the
    // 12582912 of a preview, so one scenario passes the first and fails the second.
    Json preview = browse("preview");
    ASSERT_EQ(preview["ok"], true) << preview["error"];
    EXPECT_EQ(preview["result"]["content"].get<std::string>().size(), 3145728u);
    Json read = browse("read");
    EXPECT_EQ(read["error"]["code"], "IPC_RESPONSE_LIMIT");
}

}  // namespace
}  // namespace velmora::testing
