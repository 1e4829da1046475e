// The secret store port and the credential store on the real Secret Service
// (gnome-keyring in the private session of tests/support/with-test-session).

#include <cstdlib>
#include <memory>
#include <string>

// Marks the use of libsecret's unstable API and has to be defined ahead of its header.
// TestCollection::lock uses SecretService from that API.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "base/Uuid.h"
#include "credentials/CredentialTestSupport.h"
#include "platform/linux/LibsecretSecretStore.h"
#include "sidecar/DesktopProviderCredentialStore.h"

namespace velmora {
namespace {

using platform::LibsecretSecretStore;
using platform::SecretStatus;
using Store = DesktopProviderCredentialStore;

// The same service that the credential store uses for "openai", so items written through the port
// and through the store meet under one name.
constexpr char kTestService[] = "app.velmora.provider.openai";
constexpr char kSecretsBus[] = "org.freedesktop.secrets";
// The keyring password with-test-session unlocks the login keyring with.
constexpr char kKeyringPassword[] = "velmora-test";

bool haveSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An address that is set but empty counts as no bus.
    return address && address[0];
}

// A (service, account) pair nobody else uses, removed after the test.
std::string freshAccount() { return "test-" + uuid::make(); }

// gnome-keyring's own interface for making and unlocking a collection with a
// known password, so that a test can lock a collection of its own without
// touching the keyring other tests use. The password travels over a "plain"
// session inside this private test bus.
class TestCollection {
public:
    // Opens a session first, because the password is sent within one, then creates the collection.
    // A failure at either step leaves path_ empty, which the test checks, and the destructor copes
    // with an object built only part of the way.
    TestCollection() {
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus_) {
            g_clear_error(&error);
            return;
        }
        GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
        if (!opened) return;
        GVariant* output = nullptr;
        const char* session = nullptr;
        // The "&o" format borrows the string from the reply, so it is copied into session_ before
        // the reply is released. The "v" format hands out a reference of its own, which needs its
        // own unref.
        g_variant_get(opened, "(v&o)", &output, &session);
        session_ = session;
        g_variant_unref(output);
        g_variant_unref(opened);

        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        // A new UUID gives the collection a label of its own in the keyring service.
        std::string label = "velmora-lock-test-" + uuid::make();
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string(label.c_str()));
        // The "@" entries take ready-made variants. Arguments built this way are floating and the
        // D-Bus call takes them over, so they are not released here.
        GVariant* created = call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                 "CreateWithMasterPassword",
                                 g_variant_new("(@a{sv}@(oayays))", g_variant_builder_end(&properties), master()), "(o)");
        if (!created) return;
        const char* path = nullptr;
        g_variant_get(created, "(&o)", &path);
        // Copied before the reply is released, as with the session path.
        path_ = path;
        g_variant_unref(created);
    }
    ~TestCollection() {
        if (!path_.empty()) {
            // A test that stops at a failed assertion can leave the collection locked, so it is
            // unlocked ahead of the delete.
            unlock();
            GVariant* deleted = call(path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr, "(o)");
            if (deleted) g_variant_unref(deleted);
        }
        if (bus_) g_object_unref(bus_);
    }

    const std::string& path() const { return path_; }

    bool lock() {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        g_clear_error(&error);
        if (!service) return false;
        // The list of paths ends with a null pointer, as libsecret expects.
        const gchar* paths[] = {path_.c_str(), nullptr};
        gchar** locked = nullptr;
        gint count = secret_service_lock_dbus_paths_sync(service, paths, nullptr, &locked, &error);
        g_strfreev(locked);
        g_clear_error(&error);
        g_object_unref(service);
        // One path was asked for, so success means a count of exactly 1. A failed call also ends
        // up as false.
        return count == 1;
    }
    // The reply type is not checked, so whatever reply arrives counts as success. A D-Bus error
    // has already been recorded as a test failure by call().
    bool unlock() {
        GVariant* done = call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                              "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", path_.c_str(), master()),
                              nullptr);
        if (done) g_variant_unref(done);
        return done != nullptr;
    }

private:
    // Builds the secret as session path, parameters, value and content type. The parameters are
    // empty because a plain session has none. The size less one drops the terminating null: 13
    // bytes of array give 12 bytes of password. The result is floating and is used up by the
    // message it goes into, so each message needs a new one.
    GVariant* master() {
        return g_variant_new("(o@ay@ays)", session_.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kKeyringPassword,
                                                       sizeof kKeyringPassword - 1, 1),
                             "text/plain");
    }
    // Waits up to ten seconds for the reply. On an error it records a test failure that names the
    // method and returns null, and the test carries on. A reply that is not null belongs to the
    // caller, who must release it. Passing null as replyType turns off the check of the reply's
    // type.
    GVariant* call(const char* object, const char* interface, const char* method, GVariant* args,
                   const char* replyType) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, kSecretsBus, object, interface, method, args,
                                                      replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (error) {
            ADD_FAILURE() << method << ": " << error->message;
            g_clear_error(&error);
        }
        return reply;
    }

    GDBusConnection* bus_ = nullptr;
    std::string session_;
    std::string path_;
};

class LibsecretSecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp leaves out the test body, but TearDown still runs. The account is then
        // still empty, which keeps TearDown away from the keyring.
        if (!haveSessionBus()) GTEST_SKIP() << "no D-Bus session bus (run under tests/support/with-test-session)";
        account = freshAccount();
    }
    void TearDown() override {
        // The result is ignored, because several tests have already removed their item and get
        // NotFound here.
        if (!account.empty()) keyring.remove(kTestService, account);
    }

    // Built without a collection path, so it works on the default keyring. The lock test passes
    // the path of its own collection instead.
    LibsecretSecretStore keyring;
    std::string account;
};

TEST_F(LibsecretSecretStoreTest, StoreReadReplaceDelete) {
    // A missing item has a status of its own for both reading and removing, distinct from a
    // failure.
    EXPECT_EQ(keyring.read(kTestService, account, false).status, SecretStatus::NotFound);
    EXPECT_EQ(keyring.remove(kTestService, account), SecretStatus::NotFound);

    ASSERT_EQ(keyring.store(kTestService, account, "fake-keyring-key-v1"), SecretStatus::Ok);
    auto read = keyring.read(kTestService, account, false);
    ASSERT_EQ(read.status, SecretStatus::Ok);
    EXPECT_EQ(read.value, "fake-keyring-key-v1");

    // Stores under the same pair again. The trailing space must come back as well, since the port
    // keeps values byte for byte.
    ASSERT_EQ(keyring.store(kTestService, account, "fake-keyring-key-v2 with spaces "), SecretStatus::Ok);
    read = keyring.read(kTestService, account, false);
    ASSERT_EQ(read.status, SecretStatus::Ok);
    EXPECT_EQ(read.value, "fake-keyring-key-v2 with spaces ");

    // The replace left one item, not two: after one removal nothing is left.
    ASSERT_EQ(keyring.remove(kTestService, account), SecretStatus::Ok);
    EXPECT_EQ(keyring.read(kTestService, account, false).status, SecretStatus::NotFound);
}

TEST_F(LibsecretSecretStoreTest, ItemsAreKeptApartByServiceAndAccount) {
    // The three items overlap in pairs: two share the service and two share the account. A lookup
    // that ignored either part would return the wrong key.
    const std::string other = freshAccount();
    ASSERT_EQ(keyring.store(kTestService, account, "fake-key-one"), SecretStatus::Ok);
    ASSERT_EQ(keyring.store(kTestService, other, "fake-key-two"), SecretStatus::Ok);
    ASSERT_EQ(keyring.store("app.velmora.provider.anthropic", account, "fake-key-three"), SecretStatus::Ok);
    EXPECT_EQ(keyring.read(kTestService, account, false).value, "fake-key-one");
    EXPECT_EQ(keyring.read(kTestService, other, false).value, "fake-key-two");
    EXPECT_EQ(keyring.read("app.velmora.provider.anthropic", account, false).value, "fake-key-three");
    // TearDown removes just the pair of kTestService and account, so the other two items are
    // removed here.
    EXPECT_EQ(keyring.remove(kTestService, other), SecretStatus::Ok);
    EXPECT_EQ(keyring.remove("app.velmora.provider.anthropic", account), SecretStatus::Ok);
}

TEST_F(LibsecretSecretStoreTest, ALockedCollectionNeedsTheUser) {
    TestCollection collection;
    ASSERT_FALSE(collection.path().empty());
    LibsecretSecretStore locked(collection.path());
    // Stored while the collection is still open, so that there is an item to refuse access to
    // after the lock.
    ASSERT_EQ(locked.store(kTestService, account, "fake-locked-key"), SecretStatus::Ok);
    ASSERT_TRUE(collection.lock());

    EXPECT_EQ(locked.read(kTestService, account, false).status, SecretStatus::InteractionRequired);
    // Uses another value on purpose: the read after unlocking would show it if this write had gone
    // through.
    EXPECT_EQ(locked.store(kTestService, account, "fake-other-key"), SecretStatus::InteractionRequired);
    EXPECT_EQ(locked.remove(kTestService, account), SecretStatus::InteractionRequired);

    // Through the credential store: reads never ask, the status is not
    // configured, and the item is untouched.
    Store::resetForTesting();
    // A second port on the same locked collection, because the credential store takes a shared
    // pointer while the one above lives on the stack.
    Store::installSecretStore(std::make_shared<LibsecretSecretStore>(collection.path()));
    auto read = Store::readUserApiKey("openai", account, false);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(std::get<DesktopProviderCredentialError>(read.error()),
              (DesktopProviderCredentialError{"KEYCHAIN_INTERACTION_REQUIRED",
                                              "Keychain access requires an explicit user action."}));
    // This overload takes the enum and returns the status directly; the one that takes a string
    // returns a Result. A locked item counts as not configured rather than as an error.
    EXPECT_FALSE(Store::publicStatus(DesktopUserApiProvider::openai, account).configured);
    EXPECT_FALSE(Store::storeUserApiKey("openai", account, "fake-other-key").ok());
    // The installed port is shared by the whole process, so it is taken out once the checks
    // through the credential store are done.
    Store::installSecretStore(nullptr);

    ASSERT_TRUE(collection.unlock());
    // The original value must still be there, which proves that the refused store and removal
    // changed nothing.
    auto after = locked.read(kTestService, account, false);
    ASSERT_EQ(after.status, SecretStatus::Ok);
    EXPECT_EQ(after.value, "fake-locked-key");
    EXPECT_EQ(locked.remove(kTestService, account), SecretStatus::Ok);
}

TEST_F(LibsecretSecretStoreTest, CredentialStoreOnTheDefaultKeyring) {
    Store::resetForTesting();
    Store::installSecretStore(std::make_shared<LibsecretSecretStore>());
    // The spaces and the newline around the account are trimmed, so the plain name used below
    // finds the item.
    ASSERT_TRUE(Store::storeUserApiKey("openai", " " + account + "\n", "fake-default-keyring-key").ok());
    auto status = Store::publicStatus("openai", account);
    ASSERT_TRUE(status.ok());
    // The members are the provider, whether it is configured, the status and the service.
    EXPECT_EQ(*status, (DesktopProviderCredentialPublicStatus{"openai", true, "present", kTestService}));
    ASSERT_TRUE(Store::storeUserApiKey("openai", account, "fake-default-keyring-key-2").ok());
    // The second store replaced the first value under the same account.
    EXPECT_EQ(*Store::readUserApiKey("openai", account, false), "fake-default-keyring-key-2");
    auto deleted = Store::deleteUserApiKey("openai", account);
    ASSERT_TRUE(deleted.ok());
    // Deleting answers with the state afterwards, so configured is false although the call
    // succeeded.
    EXPECT_FALSE(deleted->configured);
    auto missing = Store::readUserApiKey("openai", account, false);
    ASSERT_FALSE(missing.ok());
    // The port's NotFound reaches callers of the credential store as a request to enter the key
    // again.
    EXPECT_EQ(std::get<DesktopProviderCredentialError>(missing.error()).code, "REAUTH_REQUIRED");
    Store::installSecretStore(nullptr);
}

}  // namespace
}  // namespace velmora
