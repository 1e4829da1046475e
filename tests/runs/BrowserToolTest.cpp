// The browser host tool on its two roads: the agent browser (approved per
// call, driven on the main thread while the run is still bound) and the Quelt
// browser (inputs checked, tools that may change anything approved, the call
// performed by the sidecar and its answer dropped for a run that stopped).
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "RunsTestSupport.h"

namespace velmora::testing {
namespace {

// Calls performBrowser for kRun at generation 3 and checks both the answer and how far the call
// got: the prompt, the bridge or the sidecar, and the mark for web content.
class BrowserToolTest : public RunsTest {
protected:
    void SetUp() override {
        RunsTest::SetUp();
        bindToolRun();
        // `allow` is read when a prompt is answered, so a test can switch it between calls without
        // setting a new handler.
        permissions->decide = [this](const std::string&, const Json&) { return allow.load(); };
    }

    // Prompts are waited for, which the main thread may not do. Tests that want that refusal call
    // performBrowser directly.
    Json perform(const Json& input) {
        return onWorker([&] { return runs().performBrowser(kRun, "conv-1", 3, input); });
    }
    // Builds the accepted shape of exactly three keys. The default is an empty object and not a
    // missing key, because a call without arguments is invalid.
    static Json quelt(const std::string& tool, Json arguments = Json::object()) {
        return Json{{"action", "quelt"}, {"mcpTool", tool}, {"arguments", std::move(arguments)}};
    }
    // Without a saved Quelt server a checked and approved call ends in QUELT_NOT_CONFIGURED. A
    // failed assertion here ends this helper, not the test that called it.
    void saveQuelt() {
        auto saved = host->mcpConfigurationStore()->saveMcpConfiguration(
            Json{{"name", "Quelt"}, {"url", "quelt://local"}});
        ASSERT_TRUE(saved.ok());
    }
    // The record the app-library tool looks at before a read, so a true value here means that
    // later library reads of this run need a confirmation.
    bool webRead() const { return runs().records().webReadLibraryRuns.count(kRun) > 0; }

    std::atomic<bool> allow{true};
};

TEST_F(BrowserToolTest, TheAgentBrowserRunsApprovedCallsOfABoundRun) {
    browserBridge->agentResult = Json{{"ok", true}, {"tabId", 2}};
    const Json input{{"action", "navigate"}, {"url", "https://example.com/"}};
    EXPECT_EQ(perform(input), (Json{{"ok", true}, {"tabId", 2}}));
    ASSERT_EQ(browserBridge->agentCalls.size(), 1u);
    EXPECT_EQ(browserBridge->agentCalls[0], input);
    // The bridge is handed a check along with the call, to ask whether the run is still current
    // while it works.
    EXPECT_TRUE(browserBridge->lastCurrent());
    EXPECT_TRUE(webRead());
    auto asked = permissions->askedSoFar();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].tool, "browser");
    // The prompt shows the action name and leaves the address out.
    EXPECT_EQ(asked[0].input, (Json{{"preview", {{"commandSummary", "navigate"}}}}));
    EXPECT_FALSE(asked[0].captures);
    // The run's `current` follows the run records.
    runs().records().cancelledStarts.insert(kRun);
    // No new call was made: the check handed over earlier reads the run records anew, so it turns
    // false as soon as the run stops.
    EXPECT_FALSE(browserBridge->lastCurrent());
    runs().records().cancelledStarts.clear();

    // Without an action the prompt names the browser.
    (void)perform(Json{{"tabId", 2}});
    EXPECT_EQ(permissions->askedSoFar().back().input, (Json{{"preview", {{"commandSummary", "browser"}}}}));
}

TEST_F(BrowserToolTest, TheBrowserDeliveryRunsTheTool) {
    browserBridge->agentResult = Json{{"ok", true}};
    // This action goes out as it is, while the library's poll replaces it with its own.
    browserDelivery->pendingAction = "browser.pending";
    browserDelivery->pendingInput = Json{{"action", "snapshot"}};
    // The poll performs the tool and waits for its prompt, so it has to run off the main thread.
    onWorker([&] {
        host->hostToolPolls().pollBrowser(kRun, 3);
        return Json();
    });
    ASSERT_EQ(requestsOf("browser.pending").size(), 1u);
    EXPECT_EQ(requestsOf("browser.pending")[0].generationOverride, 3);
    EXPECT_EQ(browserDelivery->performed, (Json{{"ok", true}}));
}

TEST_F(BrowserToolTest, TheAgentBrowserRefusesWithoutApprovalABoundRunOrABrowser) {
    const Json input{{"action", "snapshot"}};
    allow = false;
    EXPECT_EQ(perform(input), (Json{{"error", "browser_approval_denied"}}));
    allow = true;
    EXPECT_EQ(runs().performBrowser(kRun, "conv-1", 3, input), (Json{{"error", "browser_approval_denied"}}))
        << "the main thread cannot wait for a prompt";

    // The call still says conv-1, so the approved call finds no matching binding and is not passed
    // on.
    runs().records().browserRuns[kRun].conversation = "conv-2";
    EXPECT_EQ(perform(input), (Json{{"error", "browser_unavailable"}}));
    runs().records().browserRuns[kRun].conversation = "conv-1";
    // An empty bridge stands for a host without a browser. The approval does not help, and the
    // code is the same as for a lost binding.
    host->setBrowserBridge({});
    EXPECT_EQ(perform(input), (Json{{"error", "browser_unavailable"}}));
    EXPECT_TRUE(browserBridge->agentCalls.empty());
    // A refused call has shown the run no web content, so its library reads stay free of the extra
    // confirmation.
    EXPECT_FALSE(webRead());
}

TEST_F(BrowserToolTest, QueltInputsAreChecked) {
    const Json invalid{{"error", "MCP_INPUT_INVALID"}};
    // {"action":"quelt","mcpTool":"js","arguments":{"code":""}} is 56 bytes.
    const std::size_t frame = json::write(quelt("js", {{"code", ""}})).value().size();
    // The input must hold the three expected keys and no other, with a known tool name as text, an
    // object of arguments and at most 32,000 bytes in all.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"no tool", Json{{"action", "quelt"}}},
        {"an extra key", Json{{"action", "quelt"}, {"mcpTool", "js"}, {"arguments", Json::object()}, {"extra", 1}}},
        {"a tool not allowed", quelt("shell")},
        {"a tool that is not text", Json{{"action", "quelt"}, {"mcpTool", 1}, {"arguments", Json::object()}}},
        {"arguments not an object", Json{{"action", "quelt"}, {"mcpTool", "js"}, {"arguments", "x"}}},
        {"no arguments", Json{{"action", "quelt"}, {"mcpTool", "doctor"}}},
        {"32,001 bytes", quelt("js", {{"code", std::string(32001 - frame, 'x')}})},
    };
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(perform(input), invalid);
    }
    // Most of these name `js`, which does need approval, so the empty list shows that the check
    // comes before the prompt.
    EXPECT_TRUE(permissions->askedSoFar().empty());
    // 32,000 bytes pass the check (and reach the configuration lookup).
    EXPECT_EQ(json::string(perform(quelt("js", {{"code", std::string(32000 - frame, 'x')}})), "error"),
              "QUELT_NOT_CONFIGURED");
}

TEST_F(BrowserToolTest, QueltReadOnlyToolsAskNothingOtherToolsAskWithTheirCode) {
    const Json notConfigured{{"error", "QUELT_NOT_CONFIGURED"},
                             {"message", "Connect Quelt in Settings > Tools and connections first."}};
    EXPECT_EQ(perform(quelt("doctor")), notConfigured);
    EXPECT_TRUE(permissions->askedSoFar().empty());
    // Saved servers, none of them Quelt.
    ASSERT_TRUE(host->mcpConfigurationStore()
                    ->saveMcpConfiguration(Json{{"name", "Docs"}, {"url", "https://mcp.example.com/"}})
                    .ok());
    // Having some server saved is not enough. The lookup has to find Quelt among them, and it
    // still asks nothing for a read-only tool.
    EXPECT_EQ(perform(quelt("sites_search")), notConfigured);

    // "js" shows the first 500 characters of its code; a refusal ends it.
    std::string code;
    // Alternates a one-byte and a three-byte character, so a pair takes 4 bytes. The first 500
    // characters are 250 pairs or 1,000 bytes, and a limit counted in bytes would give a different
    // text.
    for (int i = 0; i < 2000; ++i) code += (i % 2 ? "文" : "a");
    allow = false;
    // The refusal comes back although no server is configured for Quelt, so the approval is
    // settled before the configuration is looked at.
    EXPECT_EQ(perform(quelt("js", {{"code", code}})), (Json{{"error", "QUELT_PERMISSION_DENIED"}}));
    auto asked = permissions->askedSoFar();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].tool, "quelt_browser");
    EXPECT_EQ(asked[0].input["preview"]["commandSummary"], code.substr(0, 250 * 4));
    // Without code the tool's name.
    (void)perform(quelt("js_reset"));
    EXPECT_EQ(permissions->askedSoFar().back().input, (Json{{"preview", {{"commandSummary", "js_reset"}}}}));
    EXPECT_TRUE(requestsOf("mcp.browser-call").empty());

    // A stopped run: a read-only tool is refused, a prompt is never shown on
    // the main thread.
    allow = true;
    runs().records().cancelledStarts.insert(kRun);
    // No prompt stands between a read-only tool and the sidecar, so the binding has to be checked
    // on its own. A stopped run gets the same code as a declined prompt.
    EXPECT_EQ(perform(quelt("doctor")), (Json{{"error", "QUELT_PERMISSION_DENIED"}}));
    runs().records().cancelledStarts.clear();
    EXPECT_EQ(runs().performBrowser(kRun, "conv-1", 3, quelt("js")), (Json{{"error", "QUELT_PERMISSION_DENIED"}}));
}

TEST_F(BrowserToolTest, QueltCallsGoToTheSidecarWhileTheRunIsBound) {
    saveQuelt();
    // Echoes the tool name, which lets the test tell this answer from one made up by the host.
    answerWith("mcp.browser-call", [](const Json& payload) -> HostResult<Json> {
        return Json{{"content", Json::array()}, {"tool", payload["input"]["mcpTool"]}};
    });
    EXPECT_EQ(perform(quelt("docs_get", {{"topic", "js"}})), (Json{{"content", Json::array()}, {"tool", "docs_get"}}));
    auto sent = requestsOf("mcp.browser-call");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["runId"], kRun);
    // The whole checked input is passed on, and the saved server goes beside it.
    EXPECT_EQ(sent[0].payload["input"], quelt("docs_get", {{"topic", "js"}}));
    EXPECT_EQ(sent[0].payload["server"]["url"], "quelt://local");
    EXPECT_EQ(sent[0].generationOverride, 3);
    // 2,097,152 bytes is 2 x 1024 x 1024, or 2 MiB.
    EXPECT_EQ(sent[0].maxResponseBytes, 2'097'152u);
    EXPECT_FALSE(webRead()) << "reading the docs reads no web page";

    EXPECT_EQ(json::string(perform(quelt("site_run")), "tool"), "site_run");
    // The mark depends on the tool: docs_get left it unset, and site_run sets it.
    EXPECT_TRUE(webRead());

    // A reply that is not an object cannot be handed on as a result, so the call is reported as
    // unconfirmed.
    answerWith("mcp.browser-call", [](const Json&) -> HostResult<Json> { return Json::array(); });
    EXPECT_EQ(perform(quelt("doctor")), (Json{{"error", "MCP_CALL_UNCONFIRMED"}}));
    // The sidecar's error code is passed on and its message is dropped.
    answerWith("mcp.browser-call", [](const Json&) -> HostResult<Json> {
        return fail("IPC_TIMEOUT", "The local agent did not answer in time.");
    });
    EXPECT_EQ(perform(quelt("doctor")), (Json{{"error", "IPC_TIMEOUT"}}));

    // The run stops while the sidecar works: its answer is dropped.
    answerWith("mcp.browser-call", [this](const Json&) -> HostResult<Json> {
        // Records the stop on the main thread and waits for it, so it is in place before the
        // answer returns. The tool checks the binding again after the call and then drops the
        // content.
        dispatch::main().sync([this] { runs().records().cancelledStarts.insert(kRun); });
        return Json{{"content", Json::array()}};
    });
    EXPECT_EQ(perform(quelt("doctor")), (Json{{"error", "browser_run_stopped"}}));
}

// A public build hands the metered runtime the host's two tools; once the
// host is gone they answer that it is.
class MeteredHostToolsTest : public BrowserToolTest {
protected:
    // Chosen by an override because the host is already built when a test body starts.
    Info info() override { return publicBuild(); }
};

TEST_F(MeteredHostToolsTest, TheRuntimesCallbacksRunTheHostsToolsWhileItLives) {
    // Copies of the two callbacks, which outlive the host below just as a runtime still holding
    // them would.
    const auto library = fakes.publicRuntime->arguments.library;
    const auto browser = fakes.publicRuntime->arguments.browser;
    ASSERT_TRUE(library && browser);
    browserBridge->agentResult = Json{{"ok", true}};
    const Json snapshot{{"action", "snapshot"}};
    // A mutation beside another key reaches the tool's own check.
    const Json invalidWrite{{"mutation", Json::object()}, {"note", 1}};
    EXPECT_EQ(onWorker([&] { return browser(kRun, "conv-1", 3, snapshot); }), (Json{{"ok", true}}));
    // While the host lives, the answer comes from the tool's own check of the mutation, which
    // proves that the call went through.
    EXPECT_EQ(onWorker([&] { return library(kRun, "conv-1", 3, invalidWrite); }),
              (Json{{"isError", true}, {"code", "APP_MUTATION_INVALID"}}));

    host.reset();
    // Runs what is still queued on the main thread, so nothing left over from the host is pending
    // when the callbacks are used.
    dispatch::drainMain();
    // Called straight from the main thread, where a living host would answer
    // browser_approval_denied. The different code shows that the host is looked for first.
    EXPECT_EQ(browser(kRun, "conv-1", 3, snapshot), (Json{{"error", "browser_host_unavailable"}}));
    // The same invalid write now gets the unavailable code, so its contents are no longer looked
    // at.
    EXPECT_EQ(library(kRun, "conv-1", 3, invalidWrite), (Json{{"isError", true}, {"code", "APP_LIBRARY_UNAVAILABLE"}}));
}

}  // namespace
}  // namespace velmora::testing
