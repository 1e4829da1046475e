// The host with the application's real components where they exist.
#include <fstream>
#include <iterator>
#include <thread>

#include "host/HostTestSupport.h"
#include "host/wiring/HostWiring.h"
#include "permissions/DesktopWorkspaces.h"
#include "platform/SecretStore.h"
#include "sidecar/DesktopProviderCredentialStore.h"
#include "support/PromptFakes.h"

namespace velmora::testing {
namespace {

// Builds the host from the application's own components and checks what comes out where they meet:
// files under the support folder, replies to the page and answers from prompts. The fixtures
// differ in what must be in place before makeHost, such as a marker file, a signed-in account or a
// keyring, because the host picks these up as it is built. Replies are counted from the start of a
// test, so each waitForReplies takes the running total. The credential store is shared by the
// whole process, and its fixture resets it afterwards.
class WiringTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        makeHost(applicationHostComponents());
    }
};

TEST_F(WiringTest, TheRealSupervisorReportsItsGenerationAndItsErrors) {
    // The generation file and a generation of at least 1 are there once the host is built, before
    // any sidecar runs.
    EXPECT_TRUE(fs::is_regular_file(supportRoot() / "Support" / "desktop-agent" / "connection-generation"));
    EXPECT_GE(host->session().publicRuntimeStatus()["generation"].get<std::int64_t>(), 1);

    // No sidecar has been started: the page gets the supervisor's own code.
    host->runtimeStatusMethods().sendRuntimeDescriptor("descriptor");
    waitForReplies(1);
    Json error = lastReply()["error"];
    // Only the prefix is fixed, so the test accepts whichever connection error the supervisor
    // reports, but not the general code that would hide it.
    EXPECT_TRUE(error["code"].get<std::string>().starts_with("IPC_")) << error.dump();
    EXPECT_NE(error["code"], "DESKTOP_AGENT_FAILED");
}

TEST_F(WiringTest, TheConfirmationQueueShowsItsSheetsThroughTheShellsPresenter) {
    ConfirmationPrompt prompt;
    prompt.messageText = "开启完全访问权限？";
    prompt.buttons = {"取消", "允许并记住"};
    std::vector<int> answers;
    auto record = [&](platform::PromptAnswer a) { answers.push_back(a.response); };

    // Before the shell hands over its presenter nothing can be shown.
    EXPECT_TRUE(host->confirmationQueue().enqueue("permissions:settings", window, prompt, [] { return true; }, record));
    // The queue still accepts the prompt and returns true; the missing presenter shows up only as
    // a single abort answer through the callback.
    EXPECT_EQ(answers, std::vector<int>{DesktopConfirmationQueueSeam::kAbortResponse});

    SheetPresenter presenter;
    DesktopHostShellServices services;
    services.prompts = &presenter;
    host->setShellServices(std::move(services));
    // The same key is used again, so a prompt that was aborted must not block the next one.
    EXPECT_TRUE(host->confirmationQueue().enqueue("permissions:settings", window, prompt, [] { return true; }, record));
    ASSERT_EQ(presenter.sheets.size(), 1u);
    EXPECT_EQ(presenter.title(), "开启完全访问权限？");
    presenter.click(1);
    // Answers follow the button's position: click(1) presses the second button, which gives 1001.
    EXPECT_EQ(answers.back(), 1001);
}

// The tool permissions check and make bindings through the workspaces the
// page methods use.
TEST_F(WiringTest, TheBindingChecksAreTheWorkspaces) {
    ASSERT_TRUE(host->workspaceBindings().ensureDefaultWorkspaceBinding("c1"));
    // The cast is valid only because this host was built with the application's components.
    // Nothing checks it at run time, so it must not be copied into a test that uses fakes.
    const auto& workspaces = static_cast<DesktopWorkspaces&>(host->workspaces()).state();
    EXPECT_EQ(workspaces.conversationWorkspaces.at("c1").at("path"), host->defaultWorkspaceURL().string());
    EXPECT_TRUE(fs::is_regular_file(host->workspaceBindingsURL()));
    auto checked = host->workspaceBindings().permissionWorkspaceBinding("c1", std::nullopt, true);
    // There are two layers to test: the outer value says whether the check succeeded, the inner
    // one whether it found a binding. Both must hold before the folder is read.
    ASSERT_TRUE(checked && *checked);
    EXPECT_EQ((*checked)->folder, host->defaultWorkspaceURL());
}

TEST_F(WiringTest, CredentialStorageFollowsTheBundle) {
    for (auto [value, expected] : {std::pair<const char*, const char*>{"private-file", "private-file"},
                                   {"keychain", "keychain"}}) {
        // The bundle is changed before new components are made for this row; the host from SetUp
        // was built earlier and is not asked.
        bundle().setInfo({{"VelmoraCredentialStorage", std::string(value)}});
        EXPECT_EQ(applicationHostComponents().credentialStore()->persistentCredentialStorage(), expected);
    }
}

// A marker an acceptance harness placed before the host was built turns the
// evidence log on: what the host emits reaches its file, allow-listed.
class EvidenceWiringTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        fs::create_directories(folder());
        const fs::path marker = folder() / "acceptance-run-id";
        // The stream is a temporary that closes at the end of this statement, so the marker is
        // completely written before the host is built.
        std::ofstream(marker) << "20260101T000000Z-0123abcd\n";
        // This replaces the file's mode, leaving read and write for the owner alone whatever the
        // umask was.
        fs::permissions(marker, fs::perms::owner_read | fs::perms::owner_write);
        makeHost(applicationHostComponents());
    }
    fs::path folder() const { return supportRoot() / "Support" / "desktop-agent"; }
};

TEST_F(EvidenceWiringTest, AMarkerPlacedBeforeTheHostTurnsTheLogOn) {
    host->emit(Json{{"kind", "sidecar_ready"}, {"generation", 2}, {"prompt", "never written"}});
    // The log's name takes the marker's text without its line end. The file is read straight after
    // emit, so the line must be written by the time emit returns.
    std::ifstream in(folder() / "acceptance-events-20260101T000000Z-0123abcd.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "no line was written";
    const Json written = json::parse(line).value_or(Json());
    EXPECT_EQ(written["kind"], "sidecar_ready") << line;
    EXPECT_EQ(written["generation"], 2);
    // The prompt is dropped while kind and generation are kept: a field that is not on the list is
    // left out, and the event is still written.
    EXPECT_FALSE(written.contains("prompt"));
}

// An in-memory keyring.
// A public build keeps the real diagnostics store in its Application Support
// folder: what the host emits is recorded, allow-listed and redacted, and
// the page reads it back.
class DiagnosticsWiringTest : public HostTest {
protected:
    Info info() override { return {{"VelmoraPublicV1", true}}; }
    void SetUp() override {
        HostTest::SetUp();
        auto components = applicationHostComponents();
        // Only the account bridge is replaced, so the page's calls have a session while the
        // diagnostics store remains the real one.
        components.accountBridge = fakes.components().accountBridge;  // signed in
        makeHost(std::move(components));
    }
};

TEST_F(DiagnosticsWiringTest, EmittedEventsAreRecordedRedactedAndReadBack) {
    ASSERT_NE(host->publicDiagnostics(), nullptr);
    const std::string token = "sk-live0123456789abcdef";
    host->emit(Json{{"kind", "runtime_terminal"},
                    {"runId", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                    {"status", "failed"},
                    {"code", "PROVIDER_UNAVAILABLE"},
                    {"detail", "upstream refused Bearer " + token + " at https://api.example/v1"}});
    const fs::path folder = supportRoot() / "Support" / "diagnostics-v1";
    ASSERT_TRUE(fs::is_directory(folder));
    // All the files in the folder are joined, so the search for the token does not depend on how
    // the store names or divides them.
    std::string written;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        written += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(written.find(token), std::string::npos);
    // The word Bearer and the token become one mark and the address becomes another, while the
    // words around them stay readable.
    EXPECT_NE(written.find("upstream refused [redacted] at [redacted]"), std::string::npos) << written;

    // The run was emitted with a lower-case id and is asked for in upper case. It must still be
    // found, and the row gives the id in upper case.
    call("readRunDiagnostics", Json::array({Json{{"runId", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"}}}));
    waitForReplies(1);
    const Json page = lastReply()["result"];
    ASSERT_EQ(page["rows"].size(), 1u) << page.dump();
    EXPECT_EQ(page["rows"][0]["code"], "PROVIDER_UNAVAILABLE");
    EXPECT_EQ(page["rows"][0]["runId"], "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    EXPECT_EQ(page["error"], nullptr);

    call("getDiagnosticsPreferences");
    waitForReplies(2);
    EXPECT_GT(lastReply()["result"]["diskBytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(lastReply()["result"]["retentionDays"], 90);
}

// Items are kept by service and account together, so the same account name under two services does
// not clash. The mutex covers every call, as the store may be used from more than one thread.
class MemorySecretStore final : public platform::SecretStore {
public:
    // The last argument is ignored. A missing item gives NotFound with an empty value, which
    // differs from a stored empty string, which gives Ok.
    platform::SecretRead read(std::string_view service, std::string_view account, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = items_.find({std::string(service), std::string(account)});
        if (it == items_.end()) return {platform::SecretStatus::NotFound, {}};
        return {platform::SecretStatus::Ok, it->second};
    }
    platform::SecretStatus store(std::string_view service, std::string_view account, std::string_view value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Storing again under the same pair replaces the earlier value.
        items_[{std::string(service), std::string(account)}] = std::string(value);
        return platform::SecretStatus::Ok;
    }
    platform::SecretStatus remove(std::string_view service, std::string_view account) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erase returns the number of items removed, so removing the same item twice gives Ok and
        // then NotFound.
        return items_.erase({std::string(service), std::string(account)}) ? platform::SecretStatus::Ok
                                                                           : platform::SecretStatus::NotFound;
    }

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

class CredentialWiringTest : public HostTest {
protected:
    void TearDown() override {
        HostTest::TearDown();
        // The installed keyring and the session keys belong to the process, not to the host, and
        // would otherwise carry over into later tests.
        DesktopProviderCredentialStore::installSecretStore(nullptr);
        DesktopProviderCredentialStore::resetForTesting();
    }
};

TEST_F(CredentialWiringTest, TheHostInstallsTheApplicationsKeyringAndServesTheKeyMethods) {
    // Starting with no keyring installed means that the one found later can only have come from
    // building the host.
    DesktopProviderCredentialStore::resetForTesting();
    DesktopProviderCredentialStore::installSecretStore(nullptr);
    // The test keeps its own pointer, so it can look into the keyring after the ports have been
    // moved away.
    auto keyring = std::make_shared<MemorySecretStore>();
    ApplicationPorts ports;
    ports.secretStore = keyring;
    ASSERT_NO_FATAL_FAILURE(makeHost(applicationHostComponents(std::move(ports))));

    const Json openai = Json::array({Json{{"provider", "openai"}, {"secret", "sk-test-not-a-real-key"}}});
    host->nativeMethods().handleProviderCredential("store", "storeUserApiKey", &openai);
    host->nativeMethods().handleProviderCredential("status", "providerCredentialStatus", &openai);
    // This provider is reached by subscription and has no user key to report, so asking for its
    // status is an error and not simply "not configured".
    const Json claude = Json{{"provider", "claude"}};
    host->nativeMethods().handleProviderCredential("bad", "providerCredentialStatus", &claude);
    waitForReplies(3);
    auto all = replies();
    // The first two replies are for storing and for the status query; both describe the key in the
    // same form.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(all[i]["result"]["configured"], true) << all[i].dump();
        EXPECT_EQ(all[i]["result"]["status"], "present");
    }
    EXPECT_EQ(all[2]["error"]["code"], "SUBSCRIPTION_UNAVAILABLE");
    // Reading the keyring directly proves that the key reached the installed store and that the
    // status was not answered from somewhere else.
    EXPECT_TRUE(keyring->read(DesktopProviderCredentialStore::service(DesktopUserApiProvider::openai), "local", false)
                    .value == "sk-test-not-a-real-key");

    // A reveal reads the saved connection off the main thread; there is none.
    host->nativeMethods().handleRevealUserApiKey("reveal", nullptr);
    waitForReplies(4);
    EXPECT_EQ(replies()[3]["error"]["code"], "DESKTOP_AGENT_FAILED");

    // Session keys are forgotten when the host stops.
    const std::string reference = "session-config-0f8fad5b-d9cb-469f-a165-70867728950e";
    // The key is put straight into the shared store, not through the host. Requiring this to
    // succeed gives the failed read after the stop its meaning: the key was there and stopping
    // removed it.
    ASSERT_TRUE(DesktopProviderCredentialStore::storeSessionUserApiKey(reference, "sk-session-test").ok());
    host->stop();
    EXPECT_FALSE(DesktopProviderCredentialStore::readSessionUserApiKey(reference).ok());
}

}  // namespace
}  // namespace velmora::testing
