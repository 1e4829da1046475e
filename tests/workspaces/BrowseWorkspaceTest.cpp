// Browsing a project through the sidecar: which binding a request may use,
// the exact payload with its read-only authority, and the limits per
// operation (the supervisor is a recording fake).
#include "workspaces/WorkspacesTestSupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Two bindings are in place for each test: c1 holds r1 under the name "Mine", and c2 holds r2. The
// fake supervisor records what would have gone to the sidecar, so a test can check the action,
// timeout, size limit and payload of a request without a process.
class BrowseWorkspaceTest : public WorkspacesFixture<> {
protected:
    void SetUp() override {
        WorkspacesFixture<>::SetUp();
        // The default answer echoes the operation, which shows in the reply that the sidecar's
        // result is passed on to the page.
        fakes.supervisor->set(fakes.supervisor->respond, FakeSupervisor::Responder([](const std::string&, const Json& payload) {
            return HostResult<Json>(Json{{"listed", payload["operation"]}});
        }));
        root = folder("project");
        bind("c1", root, "r1", "Mine");
        bind("c2", folder("other"), "r2");
    }
    Json browse(Json arguments) { return ask("browseWorkspace", arguments); }
    // Valid only after a request has reached the supervisor, since back() on an empty list is
    // undefined.
    FakeSupervisor::Request lastRequest() { return fakes.supervisor->recorded().back(); }

    fs::path root;
};

TEST_F(BrowseWorkspaceTest, TheSidecarGetsExactlyTheSevenMembersUnderAReadOnlyAuthority) {
    // The widest mode used here is set on purpose: the authority below must still say
    // "workspace-readonly".
    host->state().mode = DesktopMode::workspaceAgent;
    // "extra" is not a known member and must not be forwarded. The root path is not sent by the
    // page either; it comes from the binding.
    Json reply = browse(Json{{"conversationId", "c1"}, {"rootId", "r1"}, {"operation", "read"}, {"path", "src/a.md"},
                             {"directory", true}, {"hints", Json::array({"a", "b"})}, {"extra", 1}});
    EXPECT_EQ(reply["result"], (Json{{"listed", "read"}})) << reply;
    const auto request = lastRequest();
    EXPECT_EQ(request.action, "workspace.browse");
    EXPECT_EQ(request.timeout, 10);
    // 2 * 1048576 bytes, the limit for a read.
    EXPECT_EQ(request.maxResponseBytes, 2'097'152u);
    const Json expected{
        {"authority",
         {{"sessionId", fakes.supervisor->sessionId()},
          {"mode", "workspace-readonly"},
          {"accountId", "user-1"},
          {"workspace",
           {{"rootId", "r1"},
            {"rootPath", root.string()},
            {"shellSandboxReady", false},
            {"hostCommandsAllowed", false},
            {"displayName", "Mine"},
            {"kind", "selected"}}}}},
        {"conversationId", "c1"},
        {"projectDisplayName", "Mine"},
        {"operation", "read"},
        {"path", "src/a.md"},
        {"directory", true},
        {"hints", Json::array({"a", "b"})},
    };
    // Compares the whole object, so an added member fails the test just as a missing one does.
    EXPECT_EQ(request.payload, expected);
    // The host's own mode is untouched.
    EXPECT_EQ(host->state().mode, DesktopMode::workspaceAgent);
}

// A wrong type is not an error: the request still goes out. The hints are dropped as a whole when
// one entry is not a string, so ["a", 1] becomes [] and not ["a"].
TEST_F(BrowseWorkspaceTest, ArgumentsOfTheWrongShapeTakeTheirDefaults) {
    browse(Json{{"conversationId", "c1"}, {"rootId", "r1"}, {"operation", "ls"}, {"path", 5},
                {"directory", "yes"}, {"hints", Json::array({"a", 1})}});
    const Json payload = lastRequest().payload;
    EXPECT_EQ(payload["path"], ".");
    EXPECT_EQ(payload["directory"], false);
    EXPECT_EQ(payload["hints"], Json::array());
}

TEST_F(BrowseWorkspaceTest, APreviewMayTakeLongerAndCarryMore) {
    browse(Json{{"conversationId", "c1"}, {"rootId", "r1"}, {"operation", "preview"}});
    EXPECT_EQ(lastRequest().timeout, 15);
    // 12 * 1048576 bytes, six times the limit of a read, with 15 instead of 10 as the timeout.
    EXPECT_EQ(lastRequest().maxResponseBytes, 12'582'912u);
}

// For this operation the root is looked up among the bindings of other conversations too. Here r2
// is found through c2, while the payload keeps the asking conversation, c3.
TEST_F(BrowseWorkspaceTest, TheMutationHistoryBelongsToTheFolder) {
    // c3 has no binding of its own; the history of r2 is still reachable.
    Json reply = browse(Json{{"conversationId", "c3"}, {"rootId", "r2"}, {"operation", "mutation-history"}});
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(lastRequest().payload["conversationId"], "c3");
    EXPECT_EQ(lastRequest().payload["authority"]["workspace"]["rootId"], "r2");
}

TEST_F(BrowseWorkspaceTest, OnlyTheConversationsOwnProjectIsBrowsed) {
    const Json first{{"code", "WORKSPACE_DENIED"}, {"message", "Choose this conversation's project folder first."}};
    // In order: a conversation without a binding, no rootId, the root of another conversation, an
    // unknown operation, no operation, and a mutation history for a root that no conversation has
    // bound. All get the same error, so the page cannot tell from it which check failed.
    const std::vector<Json> refused = {
        Json{{"conversationId", "c3"}, {"rootId", "r1"}, {"operation", "ls"}},
        Json{{"conversationId", "c1"}, {"operation", "ls"}},
        Json{{"conversationId", "c1"}, {"rootId", "r2"}, {"operation", "ls"}},
        Json{{"conversationId", "c1"}, {"rootId", "r1"}, {"operation", "write"}},
        Json{{"conversationId", "c1"}, {"rootId", "r1"}},
        Json{{"conversationId", "c1"}, {"rootId", "nope"}, {"operation", "mutation-history"}},
    };
    for (const Json& arguments : refused) EXPECT_EQ(browse(arguments)["error"], first) << arguments;

    // Without a signed-in account nothing is browsed (the page's calls stop
    // at the session gate before; the method asks again itself).
    fakes.account->signedIn = false;
    const std::size_t before = replies().size();
    // Called on the object itself to get past the session gate. The arguments are ones that would
    // be accepted with an account, so the refusal can only come from the missing sign-in.
    workspaces->browseWorkspace("direct", Json{{"conversationId", "c1"}, {"rootId", "r1"}, {"operation", "ls"}});
    // The reply is delivered through the main queue, so it has to be drained before counting.
    dispatch::drainMain();
    ASSERT_EQ(replies().size(), before + 1);
    EXPECT_EQ(replies().back()["error"], first);
    // Covers the whole test, including the loop above: a refusal happens before anything is sent.
    EXPECT_EQ(fakes.supervisor->requestCount("workspace.browse"), 0u);
}

TEST_F(BrowseWorkspaceTest, ASidecarFailureReachesThePage) {
    // Replaces the echo from SetUp with a failure. The code must arrive at the page unchanged, not
    // turned into a general browse error.
    fakes.supervisor->set(fakes.supervisor->respond, FakeSupervisor::Responder([](const std::string&, const Json&) {
        return HostResult<Json>(fail("IPC_RESPONSE_LIMIT", "The desktop sidecar response is too large."));
    }));
    Json reply = browse(Json{{"conversationId", "c1"}, {"rootId", "r1"}, {"operation", "git-diff"}});
    EXPECT_EQ(reply["error"]["code"], "IPC_RESPONSE_LIMIT");
}

}  // namespace
}  // namespace velmora::testing
