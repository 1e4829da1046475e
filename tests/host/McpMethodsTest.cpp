// The MCP page methods against a recording supervisor: the saved servers'
// settings with the disconnect that follows an edit, and the tool methods'
// checks, payloads, generation and account binding.
#include <sys/stat.h>

#include "base/Unicode.h"
#include "base/Uuid.h"
#include "host/HostTestSupport.h"

namespace velmora::testing {
namespace {

// Page calls go through the host to a fake supervisor, which records each request and answers with
// whatever function respondWith last set. Saved servers live in a real file under the support
// root, so a test can also spoil that file's mode. Editing or removing a server sends a disconnect
// of its own, so tests that expect no requests empty the record after their preparation. Where
// timing matters, the answering function waits on a semaphore, which lets a test act while a
// request is under way.
constexpr char kUnavailableMessage[] = "MCP 配置文件无法读取或保存，原始配置未改动。";

class McpMethodsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        makeHost();
        // The default answer repeats the action name, so a reply shows which action reached the
        // supervisor.
        respondWith([](const std::string& action, const Json&) -> HostResult<Json> {
            return Json{{"action", action}, {"status", "connected"}};
        });
        clearEvaluations();
    }

    // Saves a server and returns its catalog entry.
    Json saveServer(const std::string& name, const std::string& url) {
        const Json reply = callAndWait("saveMcpConfiguration", Json{{"name", name}, {"url", url}});
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        // The reply carries the whole list of servers, and a newly added one is at its end.
        return reply["result"]["servers"].back();
    }
    fs::path storeFile() const { return supportRoot() / "Support" / "desktop-agent" / "mcp-connections.json"; }
};

TEST_F(McpMethodsTest, SettingsRoundTripAndOnlyAnEditOrRemovalDisconnects) {
    EXPECT_EQ(callAndWait("listMcpConfigurations", Json::object())["result"], (Json{{"servers", Json::array()}}));
    const Json entry = saveServer(" Docs ", "https://docs.example.com/mcp");
    // The spaces around the name are trimmed before it is stored.
    EXPECT_EQ(entry["name"], "Docs");
    EXPECT_TRUE(fakes.supervisor->recorded().empty()) << "a new entry has nothing connected to drop";

    const std::string id = entry["id"];
    // The id makes this an edit of the saved entry; the first save had none and created one.
    const Json edited = callAndWait("saveMcpConfiguration", Json{{"id", id}, {"name", "Docs 2"}, {"url", "https://d2.example.com/"}});
    EXPECT_EQ(edited["result"]["servers"][0]["url"], "https://d2.example.com/");
    auto disconnects = requestsOf("mcp.disconnect");
    ASSERT_EQ(disconnects.size(), 1u);
    // This disconnect carries the id alone, while disconnectMcp called by the page also sends the
    // saved server entry.
    EXPECT_EQ(disconnects[0].payload, (Json{{"id", id}}));
    EXPECT_EQ(disconnects[0].timeout, 30);
    EXPECT_EQ(disconnects[0].maxResponseBytes, 2'097'152u);
    EXPECT_FALSE(disconnects[0].generationOverride) << "the current generation, not the one of the call";

    // A failed disconnect changes nothing for the page: the removal stands.
    respondWith([](const std::string&, const Json&) -> HostResult<Json> {
        return fail("IPC_UNAVAILABLE", "The local agent is not running.");
    });
    const Json removed = callAndWait("removeMcpConfiguration", Json{{"id", id}});
    EXPECT_EQ(removed["ok"], true) << removed.dump();
    EXPECT_EQ(removed["result"], (Json{{"servers", Json::array()}}));
    // One from the edit and one from the removal; the second was sent even though it failed.
    EXPECT_EQ(requestsOf("mcp.disconnect").size(), 2u);

    // The store's refusals reach the page as they are, and disconnect nothing.
    const Json refused = callAndWait("saveMcpConfiguration", Json{{"name", "x"}, {"url", "http://x.example.com/"}});
    EXPECT_EQ(refused["error"]["code"], "MCP_CONFIG_INVALID");
    EXPECT_EQ(refused["error"]["message"], "请输入名称和不含认证信息的 HTTPS MCP 地址；此入口不接受命令、请求头或凭据。");
    // The id was removed above, and removing it again is an error, not a silent success.
    const Json missing = callAndWait("removeMcpConfiguration", Json{{"id", id}});
    EXPECT_EQ(missing["error"]["code"], "MCP_CONFIG_INVALID");
    EXPECT_EQ(requestsOf("mcp.disconnect").size(), 2u);
}

TEST_F(McpMethodsTest, AnEditIsAnsweredOnlyOnceTheDisconnectIsOver) {
    const std::string id = saveServer("Docs", "https://docs.example.com/")["id"];
    // Shared ownership: the answering function holds its own copy, so the semaphore outlives this
    // test body if the worker is still using it.
    auto release = std::make_shared<dispatch::Semaphore>();
    respondWith([release](const std::string&, const Json&) -> HostResult<Json> {
        release->wait();
        return Json::object();
    });
    const std::size_t before = replies().size();
    call("saveMcpConfiguration", Json::array({Json{{"id", id}, {"name", "Docs"}, {"url", "https://new.example.com/"}}}));
    // Once the request is recorded, the save has reached its disconnect step and is held there by
    // the semaphore.
    runUntil([&] { return fakes.supervisor->requestCount("mcp.disconnect") == 1; });
    // Delivers whatever is already queued for the page, so an answer sent too early would show in
    // the count below.
    dispatch::drainMain();
    EXPECT_EQ(replies().size(), before) << "no answer while the sidecar drops the old connection";
    release->signal();
    waitForReplies(before + 1);
    EXPECT_EQ(replies().back()["result"]["servers"][0]["url"], "https://new.example.com/");
}

TEST_F(McpMethodsTest, ToolMethodsSendTheSavedEntryUnderTheAcceptedGeneration) {
    const Json entry = saveServer("Docs", "https://docs.example.com/mcp");
    const std::string id = entry["id"];
    // An upper-case UUID, to show that the operation id is put into lower case before it is sent.
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    const std::string upper = [&] {
        std::string text = uuid::make();
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();
    struct Row {
        std::string method;
        Json argument;
        std::string action;
        Json payload;
    };
    // The server member is the entry as saved, looked up by id, and not something the page
    // supplies. An operationId that is no UUID is left out without an error, and the unknown
    // member "extra" is not passed on.
    const Row rows[] = {
        {"connectMcp", Json{{"id", id}}, "mcp.connect", Json{{"id", id}, {"server", entry}}},
        {"disconnectMcp", Json{{"id", id}, {"operationId", "not-a-uuid"}}, "mcp.disconnect",
         Json{{"id", id}, {"server", entry}}},
        {"mcpStatus", Json{{"id", id}, {"operationId", upper}}, "mcp.status",
         Json{{"id", id}, {"server", entry}, {"operationId", unicode::toLowerAscii(upper)}}},
        {"callMcpTool", Json{{"id", id}, {"name", "echo"}, {"arguments", Json{{"text", "hi"}}}, {"extra", 1}},
         "mcp.call", Json{{"id", id}, {"server", entry}, {"name", "echo"}, {"arguments", Json{{"text", "hi"}}}}},
    };
    for (const Row& row : rows) {
        // Set before the call, so 3 is the generation the host finds when it accepts the call, and
        // the request must then carry it.
        fakes.supervisor->generationValue = 3;
        const Json reply = callAndWait(row.method, row.argument);
        EXPECT_EQ(reply["result"], (Json{{"action", row.action}, {"status", "connected"}})) << row.method;
        auto sent = requestsOf(row.action);
        ASSERT_FALSE(sent.empty()) << row.method;
        EXPECT_EQ(sent.back().payload, row.payload) << row.method;
        EXPECT_EQ(sent.back().generationOverride, 3) << row.method;
        EXPECT_EQ(sent.back().timeout, 30) << row.method;
        EXPECT_EQ(sent.back().maxResponseBytes, 2'097'152u) << row.method;
    }

    // Any JSON value comes back unchanged, and the sidecar's own error too.
    respondWith([](const std::string&, const Json&) -> HostResult<Json> {
        return Json::array({1, "two", Json{{"three", nullptr}}});
    });
    EXPECT_EQ(callAndWait("mcpStatus", Json{{"id", id}})["result"], Json::array({1, "two", Json{{"three", nullptr}}}));
    respondWith([](const std::string&, const Json&) -> HostResult<Json> {
        return fail("IPC_TIMEOUT", "The desktop sidecar did not answer in time.");
    });
    EXPECT_EQ(callAndWait("callMcpTool", Json{{"id", id}, {"name", "slow"}, {"arguments", Json::object()}})["error"],
              error("IPC_TIMEOUT", "The desktop sidecar did not answer in time."));
}

TEST_F(McpMethodsTest, NothingIsSentForAnUnsavedServerOrBadToolInput) {
    const std::string id = saveServer("Docs", "https://docs.example.com/")["id"];
    // Saved and then removed, which gives an id of the right form that no longer belongs to any
    // server.
    const std::string removed = saveServer("Gone", "https://gone.example.com/")["id"];
    ASSERT_EQ(callAndWait("removeMcpConfiguration", Json{{"id", removed}})["ok"], true);
    // Removing the second server sent a disconnect. The record is emptied so that the check after
    // the loop covers the rows alone.
    fakes.supervisor->set(fakes.supervisor->requests, std::vector<FakeSupervisor::Request>{});

    const Json chooseSaved = error("MCP_CONFIG_INVALID", "Choose a saved MCP connection.");
    const Json badInput = error("MCP_INPUT_INVALID", "Provide tool arguments as an object.");
    struct Row {
        std::string method;
        Json argument;
        Json expected;
    };
    // The server is looked up before the tool input is checked: the fifth row has both an unknown
    // id and an array as arguments, and gets the error about the server. An id must match exactly,
    // so a trailing space fails. Arguments must be a JSON object; the string "{}" is not parsed
    // into one, and a missing name counts as bad input too.
    const Row rows[] = {
        {"mcpStatus", Json{{"id", removed}}, chooseSaved},
        {"connectMcp", Json{{"id", unicode::toLowerAscii(id) + " "}}, chooseSaved},
        {"connectMcp", Json{{"id", 7}}, chooseSaved},
        {"disconnectMcp", Json::object(), chooseSaved},
        {"callMcpTool", Json{{"id", removed}, {"name", "echo"}, {"arguments", Json::array()}}, chooseSaved},
        {"callMcpTool", Json{{"id", id}, {"name", "echo"}, {"arguments", Json::array()}}, badInput},
        {"callMcpTool", Json{{"id", id}, {"arguments", Json::object()}}, badInput},
        {"callMcpTool", Json{{"id", id}, {"name", "echo"}, {"arguments", "{}"}}, badInput},
        {"callMcpTool", Json{{"id", id}, {"name", "echo"}}, badInput},
    };
    for (const Row& row : rows) EXPECT_EQ(callAndWait(row.method, row.argument)["error"], row.expected) << row.argument.dump();
    EXPECT_TRUE(fakes.supervisor->recorded().empty());

    // A saved file that breaks the rules fails every tool method.
    ASSERT_EQ(::chmod(storeFile().c_str(), 0644), 0);
    for (const char* method : {"connectMcp", "disconnectMcp", "mcpStatus", "callMcpTool"}) {
        // This argument is complete even for callMcpTool, so the failure can only come from the
        // file.
        EXPECT_EQ(callAndWait(method, Json{{"id", id}, {"name", "echo"}, {"arguments", Json::object()}})["error"],
                  error("MCP_CONFIG_UNAVAILABLE", kUnavailableMessage))
            << method;
    }
    EXPECT_TRUE(fakes.supervisor->recorded().empty());
}

// Asked on the main thread, or read on the worker from the account's own
// copy of its session: the same outcomes.
TEST_F(McpMethodsTest, AnAnswerGoesOnlyToTheAccountThatAsked) {
    const Json accountChanged = error("MCP_CANCELLED", "Account changed.");
    for (const bool copyForOtherThreads : {false, true}) {
        SCOPED_TRACE(copyForOtherThreads ? "the account keeps a copy for other threads" : "asked on the main thread");
        // Set again on each turn, because the first turn leaves the account at session 2.
        fakes.account->resourceSession = DesktopAccountBridgeSeam::ResourceSession{1, "user-1"};
        if (copyForOtherThreads) fakes.account->keepCopyForOtherThreads();
        fakes.supervisor->set(fakes.supervisor->requests, std::vector<FakeSupervisor::Request>{});
        // The store still holds the first turn's server, so the second turn saves under another
        // name.
        const std::string id = saveServer(copyForOtherThreads ? "Docs 2" : "Docs", "https://docs.example.com/")["id"];

        // Signed out while the call is with the sidecar: the sidecar's answer
        // is dropped.
        auto release = std::make_shared<dispatch::Semaphore>();
        respondWith([release](const std::string&, const Json&) -> HostResult<Json> {
            release->wait();
            return Json{{"content", Json::array()}};
        });
        const std::size_t before = replies().size();
        call("callMcpTool", Json::array({Json{{"id", id}, {"name", "echo"}, {"arguments", Json::object()}}}));
        // The session must change after the request has gone out and before its answer, so the
        // test waits until the request is recorded.
        runUntil([&] { return fakes.supervisor->requestCount("mcp.call") == 1; });
        // The user stays the same and only the number goes from 1 to 2. The answer is still
        // dropped, so matching the user alone is not enough.
        fakes.account->resourceSession = DesktopAccountBridgeSeam::ResourceSession{2, "user-1"};
        // The change is published as well as assigned, for the turn in which the worker reads the
        // account's copy.
        fakes.account->publishSession();
        release->signal();
        waitForReplies(before + 1);
        EXPECT_EQ(replies().back()["error"], accountChanged);

        // A session that is already stale when the work starts sends nothing,
        // and its answer says so before any other fault of the request: a
        // missing id, or a saved file that breaks the rules.
        fakes.supervisor->set(fakes.supervisor->requests, std::vector<FakeSupervisor::Request>{});
        // Session 1, while the account is now at 2. It is handed straight to the tool method,
        // since this test needs a session that is out of date from the beginning.
        const DesktopAccountBridgeSeam::ResourceSession stale{1, "user-1"};
        host->mcpMethods().handleMcpToolMethod("stale-1", "connectMcp", Json{{"id", id}}, stale);
        runUntil([&] { return !replies().empty() && replies().back()["id"] == "stale-1"; });
        EXPECT_EQ(replies().back()["error"], accountChanged);
        // With a current session, the missing id would give "Choose a saved MCP connection."
        host->mcpMethods().handleMcpToolMethod("stale-2", "connectMcp", Json::object(), stale);
        runUntil([&] { return !replies().empty() && replies().back()["id"] == "stale-2"; });
        EXPECT_EQ(replies().back()["error"], accountChanged);
        // With a current session, this mode would give MCP_CONFIG_UNAVAILABLE.
        ASSERT_EQ(::chmod(storeFile().c_str(), 0644), 0);
        host->mcpMethods().handleMcpToolMethod("stale-3", "connectMcp", Json{{"id", id}}, stale);
        runUntil([&] { return !replies().empty() && replies().back()["id"] == "stale-3"; });
        EXPECT_EQ(replies().back()["error"], accountChanged);
        // Covers all three stale calls, since the record was emptied before the first of them.
        EXPECT_TRUE(fakes.supervisor->recorded().empty());
        // The next turn saves to the same file, which the store would refuse with the wider mode.
        ASSERT_EQ(::chmod(storeFile().c_str(), 0600), 0);
    }
}

}  // namespace
}  // namespace velmora::testing
