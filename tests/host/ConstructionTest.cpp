// Construction order and failures, attachment, callbacks and the public-device
// gate.
#include <sys/stat.h>

#include <mutex>

#include "base/SystemLog.h"
#include "host/HostTestSupport.h"
#include "permissions/DesktopWorkspaces.h"
#include "skills/SkillTestSupport.h"

namespace velmora::testing {
namespace {

// Builds hosts from fake components, with single factories swapped for logging, failing or real
// ones, and checks what construction and attachment leave behind. One group of tests follows the
// order of the factories and which failures end construction or merely leave a feature out.
// Another writes workspace binding files and looks at what is loaded or set aside. The rest call
// the callbacks the host has hung on its fakes, also after the host is gone, and try the device
// gate. Bundle information, files and factories must be in place before the host is created.
class ConstructionTest : public BareBundleHostTest {
protected:
    // Components that log the order in which the host builds them.
    DesktopAgentHost::Components recording(std::vector<std::string>& log) {
        auto c = fakes.components();
        // Holds the log by reference and is copied into the factories, so the vector must outlive
        // any host creation that uses them.
        auto note = [&log](std::string name) { log.push_back(std::move(name)); };
        c.imageTextBridge = [note] { note("imageTextBridge"); return std::make_shared<UnavailableImageTextBridge>(); };
        c.permissionGuide = [note] { note("permissionGuide"); return std::make_shared<UnavailablePermissionGuide>(); };
        c.skillIO = [note](double timeout) {
            // The timeout is cut to whole seconds for the log, so 8.0 is noted as "skillIO 8".
            note("skillIO " + std::to_string(static_cast<int>(timeout)));
            return std::make_shared<DesktopSkillIO>(timeout);
        };
        c.updriftUpdater = [note] { note("updriftUpdater"); return std::make_shared<UnavailableUpdriftUpdater>(); };
        c.browserDelivery = [note] { note("browserDelivery"); return std::make_shared<UnavailableBrowserDelivery>(); };
        c.toolPermissions = [note](std::weak_ptr<DesktopAgentHost>) {
            note("toolPermissions");
            return std::make_shared<UnavailableToolPermissions>(nullptr);
        };
        // A local copy of the pointer lets the factory capture the object itself instead of the
        // fixture.
        auto diagnostics = fakes.diagnostics;
        c.publicDiagnostics = [note, diagnostics](const fs::path&) {
            note("publicDiagnostics");
            return diagnostics;
        };
        c.libraryMutations = [note](const fs::path& root) {
            // Only the last path part is logged, because the folders above it belong to this
            // test's temporary root.
            note("libraryMutations " + root.filename().string());
            return std::make_shared<UnavailableAppLibraryMutation>();
        };
        auto supervisor = fakes.supervisor;
        c.supervisor = [note, supervisor](const fs::path& root) -> HostResult<std::shared_ptr<DesktopAgentSidecarSupervisorSeam>> {
            // Notes whether the default workspace folder exists at this moment, which makes the
            // folder's creation visible in a log that otherwise holds factories only.
            note(std::string("supervisor") + (fs::is_directory(root / "Workspaces" / "Default") ? " after workspace" : ""));
            return std::shared_ptr<DesktopAgentSidecarSupervisorSeam>(supervisor);
        };
        c.skillStore = [note](const fs::path& root) -> HostResult<std::shared_ptr<DesktopSkillStore>> {
            note("skillStore");
            // Turns the store's own error type into a HostError marked as coming from the skill
            // store.
            return lift(DesktopSkillStore::create(root), ErrorSource::SkillStore);
        };
        c.mcpConfigurationStore = [note](const fs::path& root) {
            note("mcpConfigurationStore");
            return std::make_shared<DesktopMCPConfigurationStore>(root);
        };
        c.hostSkillCatalog = [note](const fs::path& home) {
            note("hostSkillCatalog");
            return std::make_shared<DesktopHostSkillCatalog>(home);
        };
        c.updateController = [note] { note("updateController"); return std::make_shared<UnavailableUpdateController>(); };
        auto tasks = fakes.scheduledTasks;
        c.scheduledTasks = [note, tasks](const fs::path&) -> HostResult<std::shared_ptr<DesktopScheduledTasksSeam>> {
            note("scheduledTasks");
            return std::shared_ptr<DesktopScheduledTasksSeam>(tasks);
        };
        return c;
    }

    // One level below the test's root, so that tests can place other support folders, such as
    // "Blocked" or "Skills1", beside it.
    fs::path support() const { return supportRoot() / "Support"; }

    // The fakes with the real workspace component, which reads the bindings
    // file as it is built.
    DesktopAgentHost::Components withWorkspaces() {
        auto c = fakes.components();
        // The factory keeps a plain pointer to the fixture's defaults, which therefore have to
        // outlive the hosts built with it.
        UserDefaults* defaultsRef = &defaults;
        c.workspaces = [defaultsRef](std::weak_ptr<DesktopAgentHost> host) {
            return DesktopWorkspaces::make(std::move(host), *defaultsRef);
        };
        return c;
    }
    // The cast is unchecked: it holds only for hosts built with withWorkspaces(), whose component
    // is a real DesktopWorkspaces.
    static const DesktopWorkspaces::State& workspacesOf(DesktopAgentHost& host) {
        return static_cast<DesktopWorkspaces&>(host.workspaces()).state();
    }

    // Must stay declared before defaults, whose initializer uses this folder's path; members are
    // initialised in the order of declaration.
    TempDir defaultsFolder;
    UserDefaults defaults{defaultsFolder.path() / "defaults.json"};
};

TEST_F(ConstructionTest, BuildsComponentsInOrder) {
    for (bool publicBuild : {false, true}) {
        // Set before the host is created, since the build kind decides which factories run.
        bundle().setInfo({{"VelmoraPublicV1", publicBuild}});
        std::vector<std::string> log;
        auto made = DesktopAgentHost::create(support(), recording(log));
        ASSERT_TRUE(made.ok());
        // The repeated names are intended: skillIO and browserDelivery are each built twice, both
        // skillIO with a timeout of 8.
        std::vector<std::string> expected = {"imageTextBridge", "permissionGuide", "skillIO 8", "skillIO 8",
                                             "updriftUpdater", "browserDelivery", "browserDelivery",
                                             "toolPermissions"};
        // The public build adds one step, between the tool permissions and the library mutations;
        // the rest of the order is shared.
        if (publicBuild) expected.push_back("publicDiagnostics");
        for (const char* rest : {"libraryMutations app-library-mutations-v1", "supervisor after workspace",
                                 "skillStore", "mcpConfigurationStore", "hostSkillCatalog", "updateController",
                                 "scheduledTasks"}) {
            expected.push_back(rest);
        }
        EXPECT_EQ(log, expected) << "public build " << publicBuild;
        EXPECT_EQ((*made)->publicDiagnostics() != nullptr, publicBuild);
    }
}

TEST_F(ConstructionTest, StartsWithThePrivateWorkspaceAndDefaultState) {
    // Passing false leaves the host unattached, which is why there is no account client yet
    // further down.
    makeHost(false);
    struct stat info {};
    ASSERT_EQ(::stat(host->defaultWorkspaceURL().c_str(), &info), 0);
    // The mask drops the file type bits. What remains must be 0700: full access for the owner and
    // none for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(host->defaultWorkspaceURL(), support() / "Workspaces" / "Default");
    EXPECT_EQ(host->authorityDirectoryURL(), support() / "desktop-agent");
    EXPECT_EQ(host->state().agentStatus, "starting");
    EXPECT_EQ(host->state().credentialStatus, "unknown");
    EXPECT_EQ(host->state().mode, DesktopMode::chat);
    EXPECT_EQ(host->accountBridge(), nullptr);
    EXPECT_FALSE(host->scheduledTasksInitializationError().has_value());
}

TEST_F(ConstructionTest, FailuresOfRequiredComponentsEndConstruction) {
    // A required component is broken by editing the factories before creation; its error code must
    // come out of create() unchanged.
    struct Case {
        const char* name;
        std::function<void(DesktopAgentHost::Components&)> breakIt;
        std::string code;
    };
    const Case cases[] = {
        {"supervisor",
         [](auto& c) {
             c.supervisor = [](const fs::path&) -> HostResult<std::shared_ptr<DesktopAgentSidecarSupervisorSeam>> {
                 return fail("GENERATION_INVALID", "The connection generation is invalid.");
             };
         },
         "GENERATION_INVALID"},
    };
    for (const auto& c : cases) {
        auto components = fakes.components();
        c.breakIt(components);
        auto made = DesktopAgentHost::create(support(), components);
        ASSERT_FALSE(made.ok()) << c.name;
        EXPECT_EQ(made.error().code, c.code) << c.name;
    }

    // A file where the workspace folder must go.
    writeFile(supportRoot() / "Blocked" / "Workspaces", "not a folder");
    auto blocked = DesktopAgentHost::create(supportRoot() / "Blocked", fakes.components());
    EXPECT_FALSE(blocked.ok());
}

TEST_F(ConstructionTest, ASkillStoreThatCannotBeOpenedOnlyLeavesTheSkillsOut) {
    // The error expected of both damaged index files, whether the content or the permissions are
    // at fault.
    const DesktopSkillStoreError unreadable{"SKILL_STORE_CORRUPT", "Skill 索引不可读。"};
    struct Case {
        const char* name;
        std::function<void(const fs::path& support, DesktopAgentHost::Components&)> breakIt;
        DesktopSkillStoreError error;
    };
    const Case cases[] = {
        {"index that is not JSON",
         [](const fs::path& support, auto&) { writeFile(support / "desktop-agent" / "skills" / "index.json", "{"); },
         unreadable},
        {"index readable by others (restored from a backup)",
         [](const fs::path& support, auto&) {
             const fs::path index = support / "desktop-agent" / "skills" / "index.json";
             // The content is valid JSON here; the read permission for group and others is alone
             // the reason for rejection.
             writeFile(index, R"({"records":[]})");
             fs::permissions(index, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
         },
         unreadable},
        {"factory",
         [](const fs::path&, auto& c) {
             // An error from the factory keeps its code and message when it comes back as a
             // DesktopSkillStoreError.
             c.skillStore = [](const fs::path&) -> HostResult<std::shared_ptr<DesktopSkillStore>> {
                 return Failure<HostError>{HostError(ErrorSource::SkillStore, "SKILL_INDEX_INVALID", "Bad index.")};
             };
         },
         DesktopSkillStoreError{"SKILL_INDEX_INVALID", "Bad index."}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A root of its own per case (Skills1, Skills2, Skills3) keeps one damaged index from
        // reaching the next case.
        const fs::path root = supportRoot() / ("Skills" + std::to_string(++n));
        fs::create_directories(root);
        auto components = fakes.components();
        // The damage has to be done before create(), which opens the store.
        c.breakIt(root, components);
        auto made = DesktopAgentHost::create(root, components);
        ASSERT_TRUE(made.ok()) << c.name;
        // The plain accessor shows the lack of a store as null, while skillStoreOrError() still
        // tells why.
        EXPECT_EQ((*made)->skillStore(), nullptr) << c.name;
        auto store = (*made)->skillStoreOrError();
        ASSERT_FALSE(store.ok()) << c.name;
        EXPECT_EQ(store.error(), c.error) << c.name;
    }
}

TEST_F(ConstructionTest, ScheduledTaskFailuresOnlyLeaveTheTasksOut) {
    struct Case {
        HostError error;
        std::string kept;
    };
    // A scheduled task error keeps its own code. The general FILE_IO_FAILED from another source is
    // replaced by SCHEDULE_STORE_UNAVAILABLE.
    const Case cases[] = {
        {HostError(ErrorSource::ScheduledTasks, "SCHEDULE_STORE_LOCKED", "Locked."), "SCHEDULE_STORE_LOCKED"},
        {HostError(ErrorSource::Other, "FILE_IO_FAILED", "Disk."), "SCHEDULE_STORE_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        auto components = fakes.components();
        // A copy for the factory to capture, so that it does not depend on the loop's case.
        auto error = c.error;
        components.scheduledTasks = [error](const fs::path&) -> HostResult<std::shared_ptr<DesktopScheduledTasksSeam>> {
            return Failure<HostError>{error};
        };
        auto made = DesktopAgentHost::create(support(), components);
        ASSERT_TRUE(made.ok());
        EXPECT_EQ((*made)->scheduledTasks(), nullptr);
        // The host stands without its tasks, and the kept code is the record of what went wrong.
        EXPECT_EQ((*made)->scheduledTasksInitializationError(), c.kept);
    }
}

TEST_F(ConstructionTest, ReadsWorkspaceBindingsOfTheExpectedShapeOnly) {
    struct Case {
        std::optional<std::string> file;
        std::size_t bindings;
    };
    // The file must be an object that maps a key to an object with a text path and a text rootId;
    // projectName may be absent. An array, a numeric rootId, a bare string, broken JSON and a
    // missing file all give no bindings, and none of them stops construction.
    const Case cases[] = {
        {R"({"c1":{"path":"/p","rootId":"r1"},"c2":{"path":"/q","rootId":"r2","projectName":"Q"}})", 2},
        {R"([{"path":"/p"}])", 0},
        {R"({"c1":{"path":"/p","rootId":7}})", 0},
        {R"({"c1":"path"})", 0},
        {"{not json", 0},
        {std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // Clears the previous case's file, which the case without a file depends on. Removing a
        // file that does not exist is no error.
        fs::remove(support() / "conversation-workspaces.json");
        if (c.file) writeFile(support() / "conversation-workspaces.json", *c.file);
        auto made = DesktopAgentHost::create(support(), withWorkspaces());
        ASSERT_TRUE(made.ok());
        EXPECT_EQ(workspacesOf(**made).conversationWorkspaces.size(), c.bindings) << c.file.value_or("(none)");
    }
    // The table above compares counts only; this checks that the values arrive under their key.
    writeFile(support() / "conversation-workspaces.json", R"({"c1":{"path":"/p","rootId":"r1"}})");
    auto made = DesktopAgentHost::create(support(), withWorkspaces());
    EXPECT_EQ(workspacesOf(**made).conversationWorkspaces.at("c1").at("rootId"), "r1");
}

TEST_F(ConstructionTest, ABindingsFileWithMalformedEntriesKeepsTheRestAndIsSetAsideWhole) {
    const fs::path file = support() / "conversation-workspaces.json";
    // c1 and c4 are well formed, c2 has a number for rootId and c3 is a string: two bindings are
    // kept and two reported as malformed.
    const std::string bytes =
        R"({"c1":{"path":"/p","rootId":"r1"},"c2":{"path":"/q","rootId":7},"c3":"path","c4":{"path":"/r","rootId":"r4"}})";
    writeFile(file, bytes);
    std::mutex logMutex;
    std::vector<std::string> logged;
    // The sink refers to local variables, so it is taken off again right after construction,
    // before they can go out of scope. The lock covers lines logged from other threads.
    setSystemLogSink([&](LogLevel, std::string_view line) {
        std::lock_guard lock(logMutex);
        logged.emplace_back(line);
    });
    auto made = DesktopAgentHost::create(support(), withWorkspaces());
    setSystemLogSink(nullptr);
    ASSERT_TRUE(made.ok());
    const auto& kept = workspacesOf(**made).conversationWorkspaces;
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at("c1").at("rootId"), "r1");
    EXPECT_EQ(kept.at("c4").at("rootId"), "r4");
    // The next save cannot overwrite what the user may need: the bytes are
    // kept under another name, and the log says where.
    EXPECT_FALSE(fs::exists(file));
    const fs::path aside = support() / "conversation-workspaces.json.unreadable";
    // The whole original is set aside byte for byte, the good entries included, not just the
    // malformed ones.
    EXPECT_EQ(readWholeFile(aside), bytes);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("2 malformed bindings"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("conversation-workspaces.json.unreadable"), std::string::npos) << logged[0];

    // A second unreadable file never replaces the first one set aside.
    writeFile(file, "{not json");
    ASSERT_TRUE(DesktopAgentHost::create(support(), withWorkspaces()).ok());
    EXPECT_EQ(readWholeFile(aside), bytes);
    // The name set aside first is taken, so the second file gets the suffix -2.
    EXPECT_EQ(readWholeFile(support() / "conversation-workspaces.json.unreadable-2"), "{not json");
}

TEST_F(ConstructionTest, WiresScheduledTaskCallbacksThatHoldTheHostWeakly) {
    makeHost();
    // The fakes share ownership of this object, so the reference stays valid after the host is
    // reset below.
    auto& tasks = *fakes.scheduledTasks;
    // The host has filled in these three callbacks by now; the test calls them in place of the
    // real task component.
    ASSERT_TRUE(tasks.availability && tasks.onChange && tasks.onDue);

    host->state().sidecarReady = true;
    auto availability = tasks.availability();
    EXPECT_EQ(availability.ownerId, std::optional<std::string>("user-1"));
    EXPECT_TRUE(availability.runtimeReady);
    // The runtime counts as ready only while the sidecar is ready and no shutdown is under way:
    // with sidecarReady still true, this flag alone turns the answer to false.
    host->state().shuttingDown = true;
    EXPECT_FALSE(tasks.availability().runtimeReady);

    tasks.onChange(Json{{"tasks", Json::array()}});
    tasks.onDue(Json{{"id", "t1"}});
    // Both callbacks reach the page through the main queue, and in the order in which they were
    // called.
    dispatch::drainMain();
    auto seen = events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (Json{{"kind", "scheduled_tasks_changed"}, {"snapshot", Json{{"tasks", Json::array()}}}}));
    EXPECT_EQ(seen[1], (Json{{"kind", "scheduled_task_due"}, {"run", Json{{"id", "t1"}}}}));

    host.reset();
    tasks.onChange(Json::object());  // the host is gone: nothing happens
    // The callback can still be called and answers "not ready" instead of touching the destroyed
    // host.
    EXPECT_FALSE(tasks.availability().runtimeReady);
    EXPECT_TRUE(fakes.supervisor->onEvent != nullptr);
    // The supervisor's callback also outlives the host. The test passes here if the event and the
    // drained queue do no harm.
    fakes.supervisor->onEvent(Json{{"kind", "sidecar_ready"}});
    dispatch::drainMain();
}

TEST_F(ConstructionTest, AttachBuildsThePublicRuntimeOnlyInThePublicBuildAndHearsSignOutsInEvery) {
    for (bool publicBuild : {false, true}) {
        bundle().setInfo({{"VelmoraPublicV1", publicBuild}});
        // Both rounds share one fake account, so callbacks left by the first host are removed;
        // otherwise the checks below could pass on old values.
        fakes.account->onPublicRevoked = nullptr;
        fakes.account->onSignedOut = nullptr;
        makeHost();
        EXPECT_EQ(host->accountBridge(), fakes.account);
        EXPECT_EQ(host->publicRuntime() != nullptr, publicBuild);
        EXPECT_EQ(fakes.account->onPublicRevoked != nullptr, publicBuild);
        // A sign-out narrows the mode in every build.
        EXPECT_TRUE(fakes.account->onSignedOut != nullptr);
        if (publicBuild) {
            // A revocation reported by the account is handed on to the public runtime, which
            // counts it.
            fakes.account->onPublicRevoked();
            EXPECT_EQ(fakes.publicRuntime->revoked, 1);
        }
    }
}

TEST_F(ConstructionTest, PublicRuntimeCallbacksReachTheHost) {
    bundle().setInfo({{"VelmoraPublicV1", true}});
    DesktopPublicRuntimeSeam::Arguments captured;
    auto components = fakes.components();
    auto runtime = fakes.publicRuntime;
    // The arguments are moved out to the test, which then plays the runtime and calls the host's
    // callbacks itself.
    components.publicRuntime = [&captured, runtime](DesktopPublicRuntimeSeam::Arguments arguments) {
        captured = std::move(arguments);
        return runtime;
    };
    ASSERT_NO_FATAL_FAILURE(makeHost(components));
    EXPECT_EQ(captured.supervisor, fakes.supervisor);
    EXPECT_EQ(captured.account, fakes.account);

    captured.observe(Json{{"kind", "runtime_delivery"}, {"runId", "r"}});
    // This kind is recorded in the diagnostics but not shown to the page: the events below hold
    // the delivery alone.
    captured.observe(Json{{"kind", "runtime_phase"}});
    // Losing the lease must cancel the start of the run it names.
    captured.onLeaseLost("run-9", 4);
    dispatch::drainMain();
    EXPECT_EQ(events(), std::vector<Json>{(Json{{"kind", "runtime_delivery"}, {"runId", "r"}})});
    EXPECT_TRUE(fakes.runs->cancelledStarts.count("run-9"));
    // The fake's list is read under its own mutex.
    std::lock_guard<std::mutex> lock(fakes.diagnostics->mutex);
    // Each observed event is recorded; the delivery once more through emit.
    EXPECT_EQ(fakes.diagnostics->recorded.size(), 3u);
}

TEST_F(ConstructionTest, AttachMovesAnExistingCloudBridge) {
    makeHost(false);
    auto bridge = std::make_shared<FakeCloudBridge>();
    // Installed before there is a window, so the bridge can only be attached later, by attach()
    // itself.
    host->setCloudBridge(bridge);
    host->attach(webView, window);
    EXPECT_EQ(bridge->attached, 1);
}

TEST_F(ConstructionTest, OAuthCallbacksAreDeclined) {
    makeHost(false);
    // There is no account client before attach(), so the answer is false without anyone being
    // asked.
    EXPECT_FALSE(host->handleOAuthCallback("velmora://oauth?code=1"));
    host->attach(webView, window);
    EXPECT_FALSE(host->handleOAuthCallback("velmora://oauth?code=1"));
    // A count of one shows that the callback after attach() did reach the client, and that the
    // earlier one did not.
    EXPECT_EQ(fakes.account->oauthCallbacks, 1);
}

TEST_F(ConstructionTest, PublicDeviceGate) {
    struct Case {
        bool publicBuild;
        bool attached;
        std::optional<Json> deviceError;
        bool runs;
        std::optional<Json> error;
    };
    const Json accountError = {{"code", "device_revoked"}, {"message", "设备已停用"}, {"status", 403}};
    // Outside the public build the method runs whether or not the host is attached, even when the
    // client would report a device error. In the public build it needs an attached client that
    // reports no error: a revoked device gets the client's error as it is, and a missing client
    // the sign-in error.
    const Case cases[] = {
        {false, false, std::nullopt, true, std::nullopt},
        {false, true, accountError, true, std::nullopt},
        {true, true, std::nullopt, true, std::nullopt},
        {true, true, accountError, false, accountError},
        {true, false, std::nullopt, false,
         Json{{"code", "authentication_required"}, {"message", "Sign in to Velmora first."}}},
    };
    for (const auto& c : cases) {
        bundle().setInfo({{"VelmoraPublicV1", c.publicBuild}});
        // Assigned in every round, also when empty, because the fake account is shared and would
        // keep the last error.
        fakes.account->deviceError = c.deviceError;
        clearEvaluations();
        makeHost(false);
        if (c.attached) {
            host->attach(webView, window);
        } else {
            // The web view is set by hand so that the refusal has a page to go to.
            host->state().webView = webView;  // a web view, but no account client
        }
        bool ran = false;
        host->withCurrentPublicDevice("req", [&ran] { ran = true; });
        dispatch::drainMain();
        EXPECT_EQ(ran, c.runs);
        // The gate itself replies only when it refuses, once and under the given request id. When
        // it lets the method run, replying is left to the method.
        auto all = replies();
        if (c.error) {
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0], (Json{{"id", "req"}, {"ok", false}, {"error", *c.error}}));
        } else {
            EXPECT_TRUE(all.empty());
        }
    }
}

// A device check answered off the main thread still runs the page method on
// the main thread.
TEST_F(ConstructionTest, PublicDeviceGateRunsTheMethodOnTheMainThread) {
    bundle().setInfo({{"VelmoraPublicV1", true}});
    // Makes the device check complete away from the main thread, so the hop back has to be the
    // gate's work.
    fakes.account->answerOnAnotherThread = true;
    makeHost();
    // Optional, so that a method that did not run (empty) is told apart from one that ran on the
    // wrong thread (false); both fail the check below.
    std::optional<bool> ranOnMain;
    host->withCurrentPublicDevice("req", [&ranOnMain] { ranOnMain = dispatch::isMainThread(); });
    dispatch::drainMain();
    EXPECT_EQ(ranOnMain, true);
}

}  // namespace
}  // namespace velmora::testing
