// The desktop mode switch from the native menu, and the authority built for
// a mode, folder and root id other than the host's own.
#include <future>

#include "host/HostTestSupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Records, with the supervisor's steps, the host's mode when the cloud
// bridge is asked to refresh.
class ModeCloudBridge final : public FakeCloudBridge {
public:
    // The mode goes into the step's own text, so a check on the journal's order also proves which
    // mode was already in place when this call came. "gone" stands for a host that no longer
    // exists.
    void refreshAuthority() override {
        auto host = observed.lock();
        journal->add("cloud.refreshAuthority " + std::string(host ? rawValue(host->state().mode) : "gone"));
    }
    // Weak, so that the bridge does not keep the host alive; the test that drops the host
    // mid-rotation waits for this pointer to expire.
    std::weak_ptr<DesktopAgentHost> observed;
};

class ModeTest : public HostTest {
protected:
    // The bridge takes over the supervisor's journal, so steps of both fakes land in one list and
    // their relative order can be compared.
    void SetUp() override {
        HostTest::SetUp();
        makeHost();
        cloud->journal = fakes.supervisor->journal;
        cloud->observed = host;
        host->setCloudBridge(cloud);
        fakes.supervisor->set(fakes.supervisor->respond, FakeSupervisor::Responder([](const std::string&, const Json&) {
            return HostResult<Json>(Json{{"surface", "desktop"}});
        }));
    }
    // Switches from the menu; the answer once it came (nothing if none).
    // `completion`, when given, expires once the host let go of the
    // completion, which can then never run.
    std::optional<bool> switchTo(const std::string& value, bool wait = true,
                                 std::weak_ptr<void>* completion = nullptr) {
        // On the heap, because with `wait` false the completion may run after this function
        // returned. Once the local copy is gone, only copies of the completion keep the value
        // alive, which is what lets `completion` report that they were dropped.
        auto answer = std::make_shared<std::optional<bool>>();
        if (completion) *completion = answer;
        host->setModeFromNativeMenu(value, [answer, journal = fakes.supervisor->journal](bool switched) {
            journal->add("completion");
            *answer = switched;
        });
        // Without the wait, an empty result means "not answered yet", which differs from an answer
        // of false.
        if (wait) runUntil([&] { return answer->has_value(); });
        return *answer;
    }

    std::shared_ptr<ModeCloudBridge> cloud = std::make_shared<ModeCloudBridge>();
};

TEST_F(ModeTest, ASwitchRotatesTheGenerationThenTellsEveryone) {
    EXPECT_EQ(switchTo("workspace-agent"), true);
    EXPECT_EQ(host->state().mode, DesktopMode::workspaceAgent);
    EXPECT_EQ(fakes.supervisor->journal->steps(),
              (std::vector<std::string>{"supervisor.rotateGeneration", "cloud.refreshAuthority workspace-agent",
                                        "completion"}));
    // The capabilities request is awaited on its own, as the completion does not promise that it
    // has been sent. Its payload must already carry the new mode.
    runUntil([&] { return fakes.supervisor->requestCount("capabilities") == 1; });
    EXPECT_EQ(fakes.supervisor->recorded().back().payload["authority"]["mode"], "workspace-agent");
    dispatch::drainMain();
    auto seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (Json{{"kind", "mode_changed"}, {"mode", "workspace-agent"}}));
}

TEST_F(ModeTest, NothingHappensForTheCurrentModeABadValueOrASignedOutUser) {
    struct Case {
        bool signedIn;
        std::string value;
        bool expected;
    };
    // The host starts in chat, so "chat" succeeds without a rotation, while "Chat" fails because
    // the match is case-sensitive. The signed-out row uses a valid mode other than the current
    // one, so only the missing sign-in can refuse it.
    const Case cases[] = {
        {true, "chat", true},
        {true, "Chat", false},
        {true, "", false},
        {false, "coding", false},
    };
    for (const Case& c : cases) {
        fakes.account->signedIn = c.signedIn;
        // With no wait, a completion that came later would leave an empty optional, which equals
        // neither true nor false, so the check also demands an immediate answer.
        EXPECT_EQ(switchTo(c.value, false), c.expected) << c.value << " answered at once";
    }
    EXPECT_EQ(fakes.supervisor->journal->count("supervisor.rotateGeneration"), 0u);
    EXPECT_EQ(host->state().mode, DesktopMode::chat);
    dispatch::drainMain();
    EXPECT_TRUE(events().empty());
}

TEST_F(ModeTest, AFailedRotationChangesNothing) {
    fakes.supervisor->set(fakes.supervisor->onRotate, std::function<HostResult<std::int64_t>()>([] {
        return HostResult<std::int64_t>(fail("GENERATION_INVALID", "Desktop connection generation is exhausted."));
    }));
    EXPECT_EQ(switchTo("coding"), false);
    EXPECT_EQ(host->state().mode, DesktopMode::chat);
    // The cloud refresh is absent from the steps: a failed rotation goes straight to the
    // completion, with the old mode kept.
    EXPECT_EQ(fakes.supervisor->journal->steps(),
              (std::vector<std::string>{"supervisor.rotateGeneration", "completion"}));
    dispatch::drainMain();
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(fakes.supervisor->requestCount("capabilities"), 0u);
}

TEST_F(ModeTest, AHostGoneDuringTheRotationAnswersNothing) {
    std::promise<void> release;
    // Shared, because std::function needs a copyable callable and a plain std::future can only be
    // moved.
    std::shared_future<void> released = release.get_future().share();
    fakes.supervisor->set(fakes.supervisor->onRotate, std::function<HostResult<std::int64_t>()>([released] {
        released.wait();
        return HostResult<std::int64_t>(std::int64_t{4});
    }));
    std::weak_ptr<void> completion;
    EXPECT_FALSE(switchTo("coding", false, &completion).has_value());
    // A count of one while the gate is still shut means the rotation is under way, so the host is
    // dropped in the middle of it and not before it.
    runUntil([&] { return fakes.supervisor->journal->count("supervisor.rotateGeneration") == 1; });
    host.reset();
    release.set_value();
    // The rotation finishes, and its main-queue step finds no host and drops
    // the completion unanswered.
    runUntil([&] { return cloud->observed.expired(); });
    // Once the completion's captured state is destroyed it cannot run later, so the zero count
    // below is final and not merely early.
    runUntil([&] { return completion.expired(); });
    EXPECT_EQ(fakes.supervisor->journal->count("completion"), 0u);
}

TEST_F(ModeTest, EachAuthorityArgumentReplacesTheHostsValueOnItsOwn) {
    const fs::path chosen = "/home/user/chosen";
    // The trailing slash matters: std::filesystem gives such a path an empty filename, yet the
    // display name below must be "given", while rootPath keeps the path as passed.
    const fs::path given = "/srv/given/";
    host->state().mode = DesktopMode::workspaceAgent;
    fakes.workspaces->workspaceURL = chosen;
    fakes.workspaces->workspaceRootId = "root-chosen";
    struct Case {
        const char* name;
        std::optional<DesktopMode> mode;
        std::optional<fs::path> folder;
        std::optional<std::string> rootId;
        std::string expectedMode;
        std::string expectedPath;
        std::string expectedRoot;
        bool hostCommands;
    };
    // Each row overrides one value, except the last, which also changes the mode. Host commands
    // follow the resulting mode: allowed for workspace-agent, whether or not a folder is passed,
    // and refused for the other two modes used here.
    const Case cases[] = {
        {"nothing given", {}, {}, {}, "workspace-agent", chosen, "root-chosen", true},
        {"a mode", DesktopMode::workspaceReadonly, {}, {}, "workspace-readonly", chosen, "root-chosen", false},
        {"a folder", {}, given, {}, "workspace-agent", given, "root-chosen", true},
        {"a root id", DesktopMode::coding, {}, std::string("root-given"), "coding", chosen, "root-given", false},
    };
    for (const Case& c : cases) {
        Json authority = host->session().authority(c.mode, c.folder, c.rootId);
        EXPECT_EQ(authority["mode"], c.expectedMode) << c.name;
        EXPECT_EQ(authority["workspace"]["rootPath"], c.expectedPath) << c.name;
        EXPECT_EQ(authority["workspace"]["rootId"], c.expectedRoot) << c.name;
        EXPECT_EQ(authority["workspace"]["hostCommandsAllowed"], c.hostCommands) << c.name;
    }
    EXPECT_EQ(host->session().authority(std::nullopt, given, std::nullopt)["workspace"]["displayName"], "given");
    // With no root id from the argument or the host, the workspace is null even though a folder is
    // given.
    fakes.workspaces->workspaceRootId.reset();
    EXPECT_EQ(host->session().authority(std::nullopt, given, std::nullopt)["workspace"], nullptr);
}

}  // namespace
}  // namespace velmora::testing
