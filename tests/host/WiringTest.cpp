// The host with the application's real components where they exist.
#include <thread>

#include "host/HostTestSupport.h"
#include "host/wiring/HostWiring.h"
#include "platform/SecretStore.h"
#include "sidecar/DesktopProviderCredentialStore.h"
#include "support/PromptFakes.h"

namespace velmora::testing {
namespace {

class WiringTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        makeHost(applicationHostComponents());
    }
};

TEST_F(WiringTest, TheRealSupervisorReportsItsGenerationAndItsErrors) {
    EXPECT_TRUE(fs::is_regular_file(supportRoot() / "Support" / "desktop-agent" / "connection-generation"));
    EXPECT_GE(host->publicRuntimeStatus()["generation"].get<std::int64_t>(), 1);

    // No sidecar has been started: the page gets the supervisor's own code.
    host->sendRuntimeDescriptor("descriptor");
    waitForReplies(1);
    Json error = lastReply()["error"];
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
    EXPECT_EQ(answers, std::vector<int>{DesktopConfirmationQueueSeam::kAbortResponse});

    SheetPresenter presenter;
    DesktopHostShellServices services;
    services.prompts = &presenter;
    host->setShellServices(std::move(services));
    EXPECT_TRUE(host->confirmationQueue().enqueue("permissions:settings", window, prompt, [] { return true; }, record));
    ASSERT_EQ(presenter.sheets.size(), 1u);
    EXPECT_EQ(presenter.title(), "开启完全访问权限？");
    presenter.click(1);
    EXPECT_EQ(answers.back(), 1001);
}

TEST_F(WiringTest, CredentialStorageFollowsTheBundle) {
    for (auto [value, expected] : {std::pair<const char*, const char*>{"private-file", "private-file"},
                                   {"keychain", "keychain"}}) {
        bundle().setInfo({{"VelmoraCredentialStorage", std::string(value)}});
        EXPECT_EQ(applicationHostComponents().credentialStore()->persistentCredentialStorage(), expected);
    }
}

// An in-memory keyring.
class MemorySecretStore final : public platform::SecretStore {
public:
    platform::SecretRead read(std::string_view service, std::string_view account, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = items_.find({std::string(service), std::string(account)});
        if (it == items_.end()) return {platform::SecretStatus::NotFound, {}};
        return {platform::SecretStatus::Ok, it->second};
    }
    platform::SecretStatus store(std::string_view service, std::string_view account, std::string_view value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        items_[{std::string(service), std::string(account)}] = std::string(value);
        return platform::SecretStatus::Ok;
    }
    platform::SecretStatus remove(std::string_view service, std::string_view account) override {
        std::lock_guard<std::mutex> lock(mutex_);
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
        DesktopProviderCredentialStore::installSecretStore(nullptr);
        DesktopProviderCredentialStore::resetForTesting();
    }
};

TEST_F(CredentialWiringTest, TheHostInstallsTheApplicationsKeyringAndServesTheKeyMethods) {
    DesktopProviderCredentialStore::resetForTesting();
    DesktopProviderCredentialStore::installSecretStore(nullptr);
    auto keyring = std::make_shared<MemorySecretStore>();
    ASSERT_NO_FATAL_FAILURE(makeHost(applicationHostComponents({keyring, nullptr})));

    const Json openai = Json::array({Json{{"provider", "openai"}, {"secret", "sk-test-not-a-real-key"}}});
    host->handleProviderCredential("store", "storeUserApiKey", &openai);
    host->handleProviderCredential("status", "providerCredentialStatus", &openai);
    const Json claude = Json{{"provider", "claude"}};
    host->handleProviderCredential("bad", "providerCredentialStatus", &claude);
    waitForReplies(3);
    auto all = replies();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(all[i]["result"]["configured"], true) << all[i].dump();
        EXPECT_EQ(all[i]["result"]["status"], "present");
    }
    EXPECT_EQ(all[2]["error"]["code"], "SUBSCRIPTION_UNAVAILABLE");
    EXPECT_TRUE(keyring->read(DesktopProviderCredentialStore::service(DesktopUserApiProvider::openai), "local", false)
                    .value == "sk-test-not-a-real-key");

    // A reveal reads the saved connection off the main thread; there is none.
    host->handleRevealUserApiKey("reveal", nullptr);
    waitForReplies(4);
    EXPECT_EQ(replies()[3]["error"]["code"], "DESKTOP_AGENT_FAILED");

    // Session keys are forgotten when the host stops.
    const std::string reference = "session-config-0f8fad5b-d9cb-469f-a165-70867728950e";
    ASSERT_TRUE(DesktopProviderCredentialStore::storeSessionUserApiKey(reference, "sk-session-test").ok());
    host->stop();
    EXPECT_FALSE(DesktopProviderCredentialStore::readSessionUserApiKey(reference).ok());
}

}  // namespace
}  // namespace velmora::testing
