// A user model whose key lives in the real Secret Service (gnome-keyring in
// the private session of tests/support/with-test-session): saved, tested with
// the saved key and deleted through the page bridge.
#include "base/Uuid.h"
#include "models/ModelsTestSupport.h"
#include "platform/linux/LibsecretSecretStore.h"
#include "sidecar/DesktopOwnerConfiguration.h"

namespace velmora::testing {
namespace {

// The private-file fixture pointed at another store: info() and ports() swap what the host is
// built with, and the rest of the set-up is the base's.
class KeyringUserModelTest : public ModelsHostTest {
protected:
    // Leaves out the base's VelmoraCredentialStorage entry. With it the bundle would choose the
    // private-file store, and the save below would not report "keychain".
    Info info() override { return {{"VelmoraCloudOrigin", std::string("https://cloud.example")}}; }
    // The host gets the same store object that item() reads, so the test sees what the host wrote
    // without going through the page.
    ApplicationPorts ports() override {
        ApplicationPorts ports;
        ports.secretStore = keyring;
        return ports;
    }
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // GTEST_SKIP returns from SetUp at once, so the base set-up never runs and no host is
        // made.
        if (!bus || !bus[0]) GTEST_SKIP() << "no session bus (run under tests/support/with-test-session)";
        ModelsHostTest::SetUp();
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp too; the host pointer tells whether
        // there is anything to take down.
        if (host) ModelsHostTest::TearDown();
    }
    // Folds each status but Ok into nullopt, so one comparison of optionals covers both the stored
    // key and the deleted one.
    std::optional<std::string> item(const std::string& reference) {
        auto read = keyring->read(DesktopProviderCredentialStore::service(DesktopUserApiProvider::openaiCompatible),
                                  reference, false);
        if (read.status != platform::SecretStatus::Ok) return std::nullopt;
        return read.value;
    }

    std::shared_ptr<platform::LibsecretSecretStore> keyring = std::make_shared<platform::LibsecretSecretStore>();
};

TEST_F(KeyringUserModelTest, TheKeyIsKeptInTheKeyringAndGoesWithItsConnection) {
    const std::string id = uuid::make();
    Json saved = callAndWait("putUserModel", Json{{"connectionId", id},
                                                  {"baseUrl", "https://models.example/v1"},
                                                  {"modelId", "model-a"},
                                                  {"token", "fake-keyring-key"}},
                             20);
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    // Copied out as a string because it is needed again after the delete, when the connection no
    // longer names it.
    const std::string reference = saved["result"]["connection"]["credentialRef"];
    EXPECT_EQ(saved["result"]["connection"]["credentialStorage"], "keychain");
    EXPECT_EQ(item(reference), std::optional<std::string>("fake-keyring-key"));

    Json tested = callAndWait("testUserModel", Json{{"connectionId", id}}, 20);
    // The request carries no key, so the key tested can only be the saved one.
    EXPECT_EQ(tested["result"]["keySource"], "hydrated") << tested.dump();
    EXPECT_EQ(journal("user-models")["hydrated"][0]["tokenSha256"], crypto::sha256Hex("fake-keyring-key"));

    Json deleted = callAndWait("deleteUserModel", Json{{"connectionId", id}}, 20);
    EXPECT_EQ(deleted["ok"], true) << deleted.dump();
    EXPECT_EQ(item(reference), std::nullopt);
}

}  // namespace
}  // namespace velmora::testing
