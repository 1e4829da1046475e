// The native Pi MCP methods against a recording supervisor, a confirmation
// queue the test answers and a recording opener: the authority each request
// is bound to, the request sequences, the prompts, the sign-in page that may
// be opened, and every way a flow goes stale.
#include <sys/stat.h>

#include "host/HostTestSupport.h"
#include "support/FakeExternalOpener.h"

namespace velmora::testing {
namespace {

// A confirmation queue whose prompts wait until the test answers them; a key
// already waiting is refused, as the real queue refuses it.
class AnsweredQueue final : public DesktopConfirmationQueueSeam {
public:
    // Holds what `enqueue` received, apart from the window. `current` is kept as a callable
    // because it has to be evaluated when the prompt is answered, not when it is queued.
    struct Asked {
        std::string key;
        ConfirmationPrompt prompt;
        Current current;
        Completion completion;
    };
    // A refused key returns false and drops the completion without calling it, so the caller has
    // to end its flow from the return value. `shown` keeps every accepted prompt even after its
    // answer, which lets a test prove that none was raised.
    bool enqueue(std::string key, std::weak_ptr<platform::Window>, ConfirmationPrompt prompt, Current current,
                 Completion completion) override {
        // Only waiting prompts are compared, by whole key, so a key can be used again once its
        // prompt has been answered.
        for (const Asked& a : waiting) {
            if (a.key == key) return false;
        }
        // The copy must come before the move below, which leaves `prompt` without its contents.
        shown.push_back(prompt);
        waiting.push_back({std::move(key), std::move(prompt), std::move(current), std::move(completion)});
        return true;
    }
    // Does nothing, so a prompt stays in `waiting` until the test answers it.
    void cancel(const std::string&) override {}
    void setPresentation(platform::PromptPresenter*, const platform::FilePanels*) override {}

    // The user answers the oldest prompt with `response`; as the real queue,
    // a prompt no longer current ends aborted.
    void answer(int response, std::string text = "") {
        // Needs a waiting prompt, since front() on an empty vector is undefined. The entry is
        // taken out before its completion runs, so a completion that queues another prompt neither
        // disturbs this one nor finds its key still taken.
        Asked asked = std::move(waiting.front());
        waiting.erase(waiting.begin());
        if (!asked.current()) response = kAbortResponse;
        asked.completion({response, std::move(text)});
    }

    std::vector<Asked> waiting;
    std::vector<ConfirmationPrompt> shown;
};

constexpr char kSession[] = "11111111-2222-4333-8444-555555555555";

class NativeMcpMethodsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        auto components = fakes.components();
        auto shared = queue;
        // The queue has to be in the components before makeHost builds the host from them. The
        // lambda holds its own shared pointer, so it does not depend on the fixture.
        components.confirmationQueue = [shared] { return shared; };
        makeHost(std::move(components));
        DesktopHostShellServices services;
        services.opener = &opener;
        host->setShellServices(services);
        // The default reply echoes the action, so a result shows which request it came from. Its
        // "connected" status also keeps flows from going on to a sign-in.
        respondWith([](const std::string& action, const Json&) -> HostResult<Json> {
            return Json{{"action", action}, {"status", "connected"}};
        });
        clearEvaluations();
    }

    // Replaces the whole binding, so a mode from an earlier call does not linger; without `mode`
    // the key is left out altogether. The root id is derived from the conversation: "c2" gives
    // "root-c2".
    void bind(const std::string& conversation, const fs::path& folder, std::optional<std::string> mode = {}) {
        auto& binding = fakes.workspaces->conversationWorkspaces[conversation];
        binding = {{"path", folder.string()}, {"rootId", "root-" + conversation}};
        if (mode) binding["mode"] = *mode;
    }
    // The authority expected for a conversation with no bound folder: chat mode and a null
    // workspace.
    Json chatAuthority() const {
        return Json{{"sessionId", kSession}, {"mode", "chat"}, {"accountId", "user-1"}, {"workspace", nullptr}};
    }

    std::shared_ptr<AnsweredQueue> queue = std::make_shared<AnsweredQueue>();
    FakeExternalOpener opener;
    TempDir projects;
};

TEST_F(NativeMcpMethodsTest, EachMethodSendsItsSequenceUnderTheConversationsAuthority) {
    // Without a binding: the chat authority, whatever folder the host has.
    fakes.workspaces->workspaceURL = projects.path();
    // The host's own folder and root id are set as decoys: the payload below must still have a
    // null workspace.
    fakes.workspaces->workspaceRootId = "root-panel";
    Json reply = callAndWait("listNativePiMcp", Json{{"conversationId", "c1"}});
    EXPECT_EQ(reply["result"], (Json{{"action", "mcp.native.catalog"}, {"status", "connected"}})) << reply.dump();
    auto sent = fakes.supervisor->recorded();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, (Json{{"authority", chatAuthority()}}));
    EXPECT_EQ(sent[0].timeout, 75);
    EXPECT_EQ(sent[0].maxResponseBytes, 2'097'152u);
    EXPECT_EQ(sent[0].generationOverride, 3);
    // The latest conversation is remembered by the host, and a flow started for another one makes
    // the earlier flow stale, as AFlowEndsOnceItsContextChanged shows.
    EXPECT_EQ(host->mcpMethods().nativeMcpConversationId(), "c1");

    // A bound folder: its run authority in the binding's mode; an unknown
    // mode reads as read-only.
    const fs::path folder = projects.path() / "proj";
    fs::create_directories(folder);
    struct ModeRow {
        std::optional<std::string> mode;
        std::string sent;
    };
    // A missing mode and the unknown "root" both fall back to workspace-readonly, while "coding"
    // passes through unchanged. A bad value therefore narrows what the conversation may do instead
    // of widening it.
    for (const ModeRow& row : {ModeRow{std::nullopt, "workspace-readonly"}, ModeRow{"coding", "coding"},
                               ModeRow{"root", "workspace-readonly"}}) {
        bind("c2", folder, row.mode);
        // Earlier requests are cleared so that the size check counts this row's request alone.
        fakes.supervisor->set(fakes.supervisor->requests, std::vector<FakeSupervisor::Request>{});
        reply = callAndWait("disconnectNativePiMcp", Json{{"conversationId", "c2"}, {"id", "pi-docs"}});
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        sent = fakes.supervisor->recorded();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].action, "mcp.native.disconnect");
        const Json& authority = sent[0].payload["authority"];
        EXPECT_EQ(authority["mode"], row.sent);
        EXPECT_EQ(authority["workspace"]["rootPath"], folder.string());
        EXPECT_EQ(authority["workspace"]["rootId"], "root-c2");
        EXPECT_EQ(sent[0].payload["id"], "pi-docs");
    }

    // The conversation comes from the focus when the argument names none.
    fakes.workspaces->focusedConversationId = "c1";
    fakes.supervisor->set(fakes.supervisor->requests, std::vector<FakeSupervisor::Request>{});
    respondWith([](const std::string& action, const Json&) -> HostResult<Json> {
        if (action == "mcp.native.status") return Json{{"status", "needs-auth"}};
        return Json::array({"not", "an", "object"});
    });
    // One call makes two requests here: the status reply says needs-auth and signingIn is true, so
    // the method goes on to wait for the login. The result is taken from the second reply, the
    // array, not from the status.
    reply = callAndWait("nativePiMcpStatus", Json{{"id", "pi-docs"}, {"signingIn", true}});
    EXPECT_EQ(actions(), (std::vector<std::string>{"mcp.native.status", "mcp.native.login.wait"}));
    EXPECT_EQ(reply["result"], Json::object()) << "a reply that is not an object reads as {}";
    EXPECT_EQ(fakes.supervisor->recorded()[1].payload, (Json{{"authority", chatAuthority()}, {"id", "pi-docs"}}));

    // A wait only for a boolean true, and only for those two statuses.
    fakes.supervisor->set(fakes.supervisor->requests, std::vector<FakeSupervisor::Request>{});
    // The responder still answers needs-auth, so the argument alone holds back the wait: the
    // string "true" and the number 1 do not count as true.
    for (const Json& signingIn : {Json("true"), Json(1), Json(false)}) {
        callAndWait("nativePiMcpStatus", Json{{"id", "pi-docs"}, {"signingIn", signingIn}});
    }
    // Now the other half: signingIn is a real true, but a connected status leaves nothing to wait
    // for. The zero count below covers both this call and the loop.
    respondWith([](const std::string&, const Json&) -> HostResult<Json> { return Json{{"status", "connected"}}; });
    callAndWait("nativePiMcpStatus", Json{{"id", "pi-docs"}, {"signingIn", true}});
    EXPECT_EQ(fakes.supervisor->requestCount("mcp.native.login.wait"), 0u);
}

TEST_F(NativeMcpMethodsTest, RefusalsBeforeAnythingIsSent) {
    const Json denied = error("WORKSPACE_DENIED", "The selected project is unavailable.");
    const Json choose = error("MCP_CONFIG_INVALID", "Choose a Pi MCP configuration.");
    const fs::path real = projects.path() / "real";
    fs::create_directories(real);
    // The link points to a real directory, so its refusal comes from being a link and not from a
    // missing target.
    fs::create_symlink(real, projects.path() / "link");
    // This folder is not created, and the binding only stores its path. The refusal thus comes
    // when the method is called, not when the folder is bound.
    bind("gone", projects.path() / "deleted");
    bind("linked", projects.path() / "link");
    bind("file", projects.path() / "plain.txt");
    { std::ofstream(projects.path() / "plain.txt") << "x"; }

    struct Row {
        std::string method;
        Json argument;
        Json expected;
    };
    // "pi-" plus 76 characters makes 79, the longest id shown to be accepted; the row that appends
    // one more "x" reaches 80 and is refused.
    const std::string pi79 = "pi-" + std::string(76, 'x');
    const Row rows[] = {
        {"listNativePiMcp", Json{{"conversationId", "gone"}}, denied},
        {"connectNativePiMcp", Json{{"conversationId", "linked"}, {"id", "pi-a"}}, denied},
        {"nativePiMcpStatus", Json{{"conversationId", "file"}, {"id", "pi-a"}}, denied},
        {"listNativePiMcp", Json{{"conversationId", std::string(161, 'c')}}, denied},
        {"connectNativePiMcp", Json{{"conversationId", "c"}, {"id", pi79 + "x"}}, choose},
        {"disconnectNativePiMcp", Json{{"conversationId", "c"}, {"id", "docs"}}, choose},
        {"nativePiMcpStatus", Json{{"conversationId", "c"}, {"id", 7}}, choose},
        {"pasteNativePiMcpCallback", Json{{"conversationId", "c"}}, choose},
    };
    // The first four rows fail on the conversation, by its folder or by a name of 161 characters.
    // The other four fail on the id: too long, without the "pi-" prefix, not a string, or missing.
    for (const Row& row : rows) {
        EXPECT_EQ(callAndWait(row.method, row.argument)["error"], row.expected) << row.argument.dump();
    }
    // Checked once after the loop, so a request or prompt from any of the rows would show,
    // including the connect and paste calls that would otherwise ask the user.
    EXPECT_TRUE(fakes.supervisor->recorded().empty());
    EXPECT_TRUE(queue->shown.empty());

    // 160 characters and a 79-character id are fine.
    EXPECT_EQ(callAndWait("disconnectNativePiMcp", Json{{"conversationId", std::string(160, 'c')}, {"id", pi79}})["ok"],
              true);
}

TEST_F(NativeMcpMethodsTest, ConnectAsksFirstAndOpensOnlyASafeSignInPage) {
    struct Row {
        Json hints;
        std::vector<std::string> opened;
    };
    const Row rows[] = {
        {Json{{"verificationUrl", "https://auth.example.com/device?x=1"}}, {"https://auth.example.com/device?x=1"}},
        {Json{{"verificationUrl", "http://127.0.0.1:5173/cb"}}, {"http://127.0.0.1:5173/cb"}},
        {Json{{"verificationUrl", "http://[::1]:9/cb"}}, {"http://[::1]:9/cb"}},
        {Json{{"verificationUrl", "http://LOCALHOST/cb"}}, {"http://LOCALHOST/cb"}},
        {Json{{"verificationUrl", "http://auth.example.com/"}}, {}},
        {Json{{"verificationUrl", "https://user:pw@auth.example.com/"}}, {}},
        {Json{{"verificationUrl", "javascript:alert(1)"}}, {}},
        {Json{{"verificationUrl", "file:///etc/passwd"}}, {}},
        {Json{{"verificationUrl", "data:text/html,x"}}, {}},
        {Json{{"verificationUrl", "HTTPS://auth.example.com/"}}, {}},
        {Json{{"verificationUrl", 7}}, {}},
        {Json("https://auth.example.com/"), {}},
    };
    for (const Row& row : rows) {
        fakes.supervisor->set(fakes.supervisor->requests, std::vector<FakeSupervisor::Request>{});
        opener.openedUris.clear();
        // Each stage feeds the next: prepare supplies the text the user is shown, connect answers
        // needs-auth and so leads to login, and login brings the hints.
        respondWith([&](const std::string& action, const Json&) -> HostResult<Json> {
            if (action == "mcp.native.prepare") return Json{{"disclosure", "runs: npx tool"}};
            if (action == "mcp.native.connect") return Json{{"status", "needs-auth"}};
            return Json{{"status", "signing-in"}, {"nativeLoginHints", row.hints}, {"keep", 1}};
        });
        // Sent without waiting for the reply, which cannot come until the prompt has been
        // answered; the call id is kept to find that reply later.
        call("connectNativePiMcp", Json::array({Json{{"conversationId", "c"}, {"id", "pi-docs"}}}));
        const std::string callId = lastCallId();
        runUntil([&] { return !queue->waiting.empty(); });
        const ConfirmationPrompt& prompt = queue->waiting.front().prompt;
        EXPECT_EQ(queue->waiting.front().key, "pi-mcp-connect:pi-docs");
        EXPECT_EQ(prompt.messageText, "连接 Pi MCP 服务？");
        EXPECT_EQ(prompt.detailText, "runs: npx tool");
        EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"连接", "取消"}));
        // Has to be checked before the answer below, while the prompt is still up; afterwards the
        // connect request would be expected.
        EXPECT_EQ(actions(), std::vector<std::string>{"mcp.native.prepare"}) << "nothing connects before consent";
        // 1000 stands for the first button, 连接, and 1001, used further down, for the second, 取消.
        queue->answer(1000);
        const Json reply = replyTo(callId);
        // The hints are taken out of the reply while unrelated fields such as "keep" survive. The
        // reply is the same whether the page was opened or refused, so only the opener's record
        // tells the two apart.
        EXPECT_EQ(reply["result"], (Json{{"status", "signing-in"}, {"keep", 1}})) << row.hints.dump();
        EXPECT_EQ(opener.openedUris, row.opened) << row.hints.dump();
        EXPECT_EQ(actions(), (std::vector<std::string>{"mcp.native.prepare", "mcp.native.connect", "mcp.native.login"}));
        const auto sent = fakes.supervisor->recorded();
        // Consent given once at the prompt is passed on to both the connect and the login request.
        EXPECT_EQ(sent[1].payload["approved"], true);
        EXPECT_EQ(sent[2].payload["approved"], true);
    }

    // Declined, or no window to ask in: nothing connects.
    fakes.supervisor->set(fakes.supervisor->requests, std::vector<FakeSupervisor::Request>{});
    call("connectNativePiMcp", Json::array({Json{{"conversationId", "c"}, {"id", "pi-docs"}}}));
    std::string callId = lastCallId();
    runUntil([&] { return !queue->waiting.empty(); });
    queue->answer(1001);
    EXPECT_EQ(replyTo(callId)["error"], error("MCP_CANCELLED", "Connection was cancelled."));
    // Without a window the flow ends by itself: nobody answers the queue here, so a prompt would
    // leave the call below without a reply. The error is the same as for a declined prompt.
    host->state().window.reset();
    EXPECT_EQ(callAndWait("connectNativePiMcp", Json{{"conversationId", "c"}, {"id", "pi-docs"}})["error"],
              error("MCP_CANCELLED", "Connection was cancelled."));
    EXPECT_EQ(fakes.supervisor->requestCount("mcp.native.connect"), 0u);
}

TEST_F(NativeMcpMethodsTest, ASecondPromptForTheSameConfigurationEndsAtOnceAndTheFirstStillAnswers) {
    call("connectNativePiMcp", Json::array({Json{{"conversationId", "c"}, {"id", "pi-docs"}}}));
    const std::string first = lastCallId();
    // The first prompt must be waiting before the second call starts; otherwise it would be open
    // which of the two gets the key.
    runUntil([&] { return queue->waiting.size() == 1; });
    call("connectNativePiMcp", Json::array({Json{{"conversationId", "c"}, {"id", "pi-docs"}}}));
    // This reply arrives while the first prompt is still unanswered, so the refused enqueue ended
    // the flow, not an answer from the user.
    EXPECT_EQ(replyTo(lastCallId())["error"], error("MCP_CANCELLED", "Connection was cancelled."));
    queue->answer(1000);
    EXPECT_EQ(replyTo(first)["ok"], true);
    // Both calls may prepare, but only the one whose prompt was answered goes on to connect.
    EXPECT_EQ(fakes.supervisor->requestCount("mcp.native.connect"), 1u);

    // The paste prompt alike; an empty field is still a code.
    call("pasteNativePiMcpCallback", Json::array({Json{{"conversationId", "c"}, {"id", "pi-docs"}}}));
    const std::string paste = lastCallId();
    runUntil([&] { return queue->waiting.size() == 1; });
    // The prefix differs from the connect prompt's, so prompts of both kinds for one configuration
    // do not collide in the queue.
    EXPECT_EQ(queue->waiting.front().key, "pi-mcp-callback:pi-docs");
    ASSERT_TRUE(queue->waiting.front().prompt.textField);
    EXPECT_TRUE(queue->waiting.front().prompt.textField->secure);
    EXPECT_EQ(queue->waiting.front().prompt.textField->height, 24);
    call("pasteNativePiMcpCallback", Json::array({Json{{"conversationId", "c"}, {"id", "pi-docs"}}}));
    EXPECT_EQ(replyTo(lastCallId())["error"], error("MCP_CANCELLED", "Callback was cancelled."));
    queue->answer(1000, "");
    EXPECT_EQ(replyTo(paste)["ok"], true);
    // Requests of the connect flows above are still recorded, so the code request is looked up as
    // the last one.
    const auto sent = fakes.supervisor->recorded();
    ASSERT_EQ(sent.back().action, "mcp.native.login.code");
    EXPECT_EQ(sent.back().payload, (Json{{"authority", chatAuthority()}, {"id", "pi-docs"}, {"code", ""}}));
}

TEST_F(NativeMcpMethodsTest, AFlowEndsOnceItsContextChanged) {
    // Every reply asks for a sign-in page: a stale flow opens none.
    const Json changed = error("MCP_CANCELLED", "Account changed before login.");
    // Both are shared because the responder holds its own copies, and the flag is atomic so that
    // the test can change it while requests are being answered.
    auto release = std::make_shared<dispatch::Semaphore>();
    auto gate = std::make_shared<std::atomic<bool>>(true);
    respondWith([release, gate](const std::string&, const Json&) -> HostResult<Json> {
        // While the gate is on, each request is held until one signal arrives, which gives the
        // test time to change the context under a running flow.
        if (gate->load()) release->wait();
        return Json{{"status", "connected"}, {"nativeLoginHints", {{"verificationUrl", "https://auth.example.com/"}}}};
    });
    const fs::path folder = projects.path() / "proj";
    fs::create_directories(folder);

    struct Row {
        std::string name;
        std::function<void()> change;
        // The first row has 2 because its change starts a flow of its own; the other changes only
        // alter state, which leaves the original flow alone.
        int waiting;  // flows held by the sidecar once the change is made
    };
    const Row rows[] = {
        {"another conversation", [&] { call("listNativePiMcp", Json::array({Json{{"conversationId", "other"}}})); }, 2},
        {"new generation", [&] { ++fakes.supervisor->generationValue; }, 1},
        {"signed out", [&] { fakes.account->resourceSession.reset(); }, 1},
        {"project bound", [&] { bind("c", folder); }, 1},
    };
    for (const Row& row : rows) {
        // Undoes what an earlier row did, such as signing out, so that each flow begins signed in
        // and without a bound project. The raised generation is left as it is.
        fakes.account->resourceSession = DesktopAccountBridgeSeam::ResourceSession{1, "user-1"};
        fakes.workspaces->conversationWorkspaces.clear();
        call("listNativePiMcp", Json::array({Json{{"conversationId", "c"}}}));
        const std::string callId = lastCallId();
        // The change has to wait until the request is held. Made earlier, it would already be part
        // of the context the flow starts with, and nothing would be stale.
        runUntil([&] { return fakes.supervisor->requestCount("mcp.native.catalog") == 1; });
        row.change();
        // Equals `callId` unless the change itself made a call, which is how the code below knows
        // whether a second flow has to be finished.
        const std::string latestId = lastCallId();
        runUntil([&] { return fakes.supervisor->requestCount("mcp.native.catalog") == static_cast<std::size_t>(row.waiting); });
        // One signal for each held request: with fewer a flow would stay blocked, and a spare one
        // would let a request of the next row pass without being held.
        for (int i = 0; i < row.waiting; ++i) release->signal();
        EXPECT_EQ(replyTo(callId)["error"], changed) << row.name;
        // A flow the change started (the other conversation's) must end
        // before the next row makes it stale in turn: it stayed current, so
        // it opens its sign-in page and answers.
        if (latestId != callId) {
            EXPECT_EQ(replyTo(latestId)["ok"], true) << row.name;
        }
        dispatch::drainMain();
        // The count must return to zero here, because the next row waits for exactly one catalog
        // request.
        fakes.supervisor->set(fakes.supervisor->requests, std::vector<FakeSupervisor::Request>{});
    }
    // Only the other conversation's own request, which stayed current.
    runUntil([&] { return opener.openedUris.size() == 1; });
    // Opens the gate so that the prepare request below is answered without a signal and the flow
    // can reach its prompt.
    gate->store(false);

    // Stale while the connect prompt is up: the queue ends the sheet, and
    // the flow ends without connecting.
    fakes.account->resourceSession = DesktopAccountBridgeSeam::ResourceSession{1, "user-1"};
    call("connectNativePiMcp", Json::array({Json{{"conversationId", "c"}, {"id", "pi-docs"}}}));
    const std::string connect = lastCallId();
    runUntil([&] { return queue->waiting.size() == 1; });
    ++fakes.supervisor->generationValue;
    // The user agrees, but the queue finds the prompt no longer current and turns 1000 into an
    // abort. That is why the error is the prompt's "Connection was cancelled." and not the
    // "Account changed before login." of the rows above.
    queue->answer(1000);
    EXPECT_EQ(replyTo(connect)["error"], error("MCP_CANCELLED", "Connection was cancelled."));
    EXPECT_EQ(fakes.supervisor->requestCount("mcp.native.connect"), 0u);
}

}  // namespace
}  // namespace velmora::testing
