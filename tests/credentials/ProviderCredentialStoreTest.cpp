/*
 * Checks the rules between a caller and the places where provider keys are kept: the keyring,
 * private files, or temporary session entries. The store is used through static functions, so its
 * state is shared across the process. The keyring is a fake whose items and results a test can set
 * and whose calls it can inspect afterwards. Persistent keys are found by service and account,
 * while session keys are found by a reference, number at most 128 and are zeroed on removal.
 * Bundle settings choose between keyring and private files and also shape the service prefix.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "base/Uuid.h"
#include "credentials/CredentialTestSupport.h"
#include "sidecar/DesktopProviderCredentialStore.h"

namespace velmora {
namespace {

using testing::kCompatibleService;
using testing::kOpenAIService;

namespace fs = std::filesystem;
using Store = DesktopProviderCredentialStore;
using platform::SecretStatus;
using testing::codeOf;
using testing::FakeKeyringTest;
using testing::messageOf;

constexpr char kFakeProviderKey[] = "fake-provider-key-0001";

// A fresh UUID each time keeps entries from different calls apart, which matters because session
// keys live in shared static state. The prefix is what marks the reference as temporary or
// persistent.
std::string sessionRef() { return "session-config-" + uuid::make(); }
std::string persistentRef() { return "config-" + uuid::make(); }

// A template, so results carrying different value types are checked in one way. Code and message
// are both compared, because several failures share a code and differ only in their text.
template <class T>
void expectError(const CredentialResult<T>& result, const std::string& code, const std::string& message) {
    // Stops before error() is called on a successful result. It leaves only this helper, so the
    // calling test continues.
    ASSERT_FALSE(result.ok()) << "expected " << code;
    EXPECT_EQ(codeOf(result.error()), code);
    EXPECT_EQ(messageOf(result.error()), message);
}

// ---- Provider names, accounts, secrets --------------------------------------

class ProviderCredentialStoreTest : public FakeKeyringTest {};

TEST_F(ProviderCredentialStoreTest, ProviderNames) {
    // Each row sets exactly one of service and code, and that choice decides which branch of the
    // loop checks it.
    struct Case {
        const char* name;
        const char* service;  // nullptr: refused
        const char* code;
    };
    // Provider names must match exactly: case and surrounding spaces are not forgiven, although
    // accounts are trimmed. The two subscription names get a code of their own, so they can be
    // told apart from unknown ones.
    const Case cases[] = {
        {"openai", "app.velmora.provider.openai", nullptr},
        {"anthropic", "app.velmora.provider.anthropic", nullptr},
        {"openai-compatible", kCompatibleService, nullptr},
        {"openai_compatible", kCompatibleService, nullptr},
        {"OPENAI", nullptr, "INVALID_PROVIDER"},
        {" openai", nullptr, "INVALID_PROVIDER"},
        {"", nullptr, "INVALID_PROVIDER"},
        {"gemini", nullptr, "INVALID_PROVIDER"},
        {"chatgpt", nullptr, "SUBSCRIPTION_UNAVAILABLE"},
        {"claude", nullptr, "SUBSCRIPTION_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both calls are made for every row, so the writing path and the status path are held to
        // the same verdict on the name.
        auto stored = Store::storeUserApiKey(c.name, "local", kFakeProviderKey);
        auto status = Store::publicStatus(c.name, "local");
        if (c.service) {
            ASSERT_TRUE(stored.ok());
            // Looks in the fake directly, which proves the service name the key was filed under
            // and not just that the call succeeded.
            EXPECT_TRUE(keyring->item(c.service, "local").has_value());
            ASSERT_TRUE(status.ok());
            EXPECT_EQ(status->service, c.service);
            EXPECT_TRUE(status->configured);
        } else {
            // The message follows from the code, so the table needs no column for it.
            const std::string message = std::string(c.code) == "INVALID_PROVIDER"
                                            ? "Unknown desktop user API provider."
                                            : "Official subscription OAuth is not available to third-party apps.";
            expectError(stored, c.code, message);
            expectError(status, c.code, message);
        }
    }
    // "openai_compatible" is one provider with "openai-compatible".
    auto status = Store::publicStatus("openai_compatible", "local");
    ASSERT_TRUE(status.ok());
    // Asked with the underscore, the status answers with the hyphen spelling, so callers see a
    // single name for this provider.
    EXPECT_EQ(status->provider, "openai-compatible");
}

TEST_F(ProviderCredentialStoreTest, AccountsAreTrimmedAndChecked) {
    // The account is trimmed before use, so " local\n", "\tlocal " and "local" all lead to one
    // item. Without that, the read and the delete below would miss the key.
    ASSERT_TRUE(Store::storeUserApiKey("openai", " local\n", kFakeProviderKey).ok());
    EXPECT_EQ(keyring->item(kOpenAIService, "local"), std::optional<std::string>(kFakeProviderKey));
    auto read = Store::readUserApiKey("openai", "\tlocal ", false);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, kFakeProviderKey);
    ASSERT_TRUE(Store::deleteUserApiKey("openai", " local\n").ok());
    EXPECT_FALSE(keyring->item(kOpenAIService, "local").has_value());

    // Digits, hyphen, dot, underscore and colon are accepted beside letters, and 200 characters is
    // the longest account allowed.
    for (const std::string& account : std::vector<std::string>{"config-1.a_b:c", std::string(200, 'a')}) {
        EXPECT_TRUE(Store::storeUserApiKey("openai", account, kFakeProviderKey).ok()) << account;
    }
    // Covers an inner space, an empty name, one that is empty after trimming, one character too
    // many, a slash, and a letter outside ASCII.
    for (const std::string& account : std::vector<std::string>{"lo cal", "", "  ", std::string(201, 'a'), "acc/ount",
                                                               "a\xC3\xA9"}) {
        SCOPED_TRACE(account);
        const char* message = "The desktop credential account is invalid.";
        // Store, read and delete must all refuse with the same code and message, before a key is
        // touched.
        expectError(Store::storeUserApiKey("openai", account, kFakeProviderKey), "INVALID_ACCOUNT", message);
        expectError(Store::readUserApiKey("openai", account, false), "INVALID_ACCOUNT", message);
        expectError(Store::deleteUserApiKey("openai", account), "INVALID_ACCOUNT", message);
        // A status never fails on the account: it is simply not configured.
        auto status = Store::publicStatus("openai", account);
        ASSERT_TRUE(status.ok());
        EXPECT_FALSE(status->configured);
    }
}

TEST_F(ProviderCredentialStoreTest, Secrets) {
    struct Case {
        const char* name;
        // The exact bytes to store. Cases are built at run time where a literal would be thousands
        // of characters long.
        std::string secret;
        bool accepted;
    };
    // The 8192 limit counts bytes, not characters. Line breaks are refused at either end but
    // allowed inside, and U+2028 counts as one (the bytes E2 80 A8). Spaces and tabs at the ends
    // are kept, since a secret is stored as given and not trimmed.
    const std::vector<Case> cases = {
        {"8192 bytes", std::string(8192, 'k'), true},
        {"8192 bytes of two-byte characters", [] {
             // Each step adds one two-byte character, so 4096 steps give 8192 bytes, exactly the
             // limit.
             std::string s;
             for (int i = 0; i < 4096; ++i) s += "\xC3\xA9";
             return s;
         }(), true},
        {"spaces and tabs kept", " fake key\t", true},
        {"inner line break", "fake\nkey", true},
        {"8193 bytes", std::string(8193, 'k'), false},
        {"empty", "", false},
        {"trailing line feed", "fake-key\n", false},
        {"leading line feed", "\nfake-key", false},
        {"trailing carriage return", "fake-key\r", false},
        {"trailing line separator", "fake-key\xE2\x80\xA8", false},
        {"not UTF-8", "fake-\xFF-key", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the item from an earlier accepted row would still be there and the
        // emptiness check for refused rows would fail.
        keyring->items.clear();
        auto stored = Store::storeUserApiKey("openai", "local", c.secret);
        if (c.accepted) {
            ASSERT_TRUE(stored.ok());
            // The item must equal the secret byte for byte, which is what shows that nothing was
            // trimmed.
            EXPECT_EQ(keyring->item(kOpenAIService, "local"), std::optional<std::string>(c.secret));
        } else {
            expectError(stored, "INVALID_SECRET", "The desktop provider credential is invalid.");
            EXPECT_TRUE(keyring->items.empty());
        }
    }
}

// ---- Keychain outcomes ------------------------------------------------------

TEST_F(ProviderCredentialStoreTest, StoringAgainReplacesTheKey) {
    ASSERT_TRUE(Store::storeUserApiKey("openai", "local", "fake-key-v1").ok());
    ASSERT_TRUE(Store::storeUserApiKey("openai", "local", "fake-key-v2").ok());
    // One item after two writes: the second replaced the first and did not add another beside it.
    EXPECT_EQ(keyring->items.size(), 1u);
    EXPECT_EQ(*Store::readUserApiKey("openai", "local", false), "fake-key-v2");
    // Every write first looks for the existing key, without interaction.
    EXPECT_TRUE(std::none_of(keyring->reads.begin(), keyring->reads.end(),
                             [](const auto& r) { return r.allowInteraction; }));
}

TEST_F(ProviderCredentialStoreTest, WriteFailuresNameWhetherAKeyExisted) {
    // Only the write is made to fail. The look-up before it still works, and its answer selects
    // the wording: "stored" when no key was found, "updated" when one was.
    keyring->storeStatus = SecretStatus::Failed;
    expectError(Store::storeUserApiKey("openai", "local", kFakeProviderKey), "KEYCHAIN_STORE_FAILED",
                "The desktop provider credential could not be stored.");
    // Planted straight into the fake, because a write through the store would fail now.
    keyring->items[{kOpenAIService, "local"}] = "fake-existing-key";
    expectError(Store::storeUserApiKey("openai", "local", kFakeProviderKey), "KEYCHAIN_STORE_FAILED",
                "The desktop provider credential could not be updated.");
    // A failed update must leave the earlier key in place.
    EXPECT_EQ(keyring->item(kOpenAIService, "local"), std::optional<std::string>("fake-existing-key"));
}

TEST_F(ProviderCredentialStoreTest, ReadOutcomes) {
    struct Case {
        const char* name;
        SecretStatus status;
        // What the fake hands back together with the status, so a successful status can be paired
        // with a bad value.
        std::string value;
        const char* code;  // nullptr: the value is the key
    };
    // A successful status is not enough for a key to count: an empty value or one that is not
    // UTF-8 is reported as a read failure as well.
    const std::vector<Case> cases = {
        {"found", SecretStatus::Ok, kFakeProviderKey, nullptr},
        {"not found", SecretStatus::NotFound, "", "REAUTH_REQUIRED"},
        {"needs the user", SecretStatus::InteractionRequired, "", "KEYCHAIN_INTERACTION_REQUIRED"},
        {"failed", SecretStatus::Failed, "", "KEYCHAIN_READ_FAILED"},
        {"empty value", SecretStatus::Ok, "", "KEYCHAIN_READ_FAILED"},
        {"not UTF-8", SecretStatus::Ok, "fake\xFF", "KEYCHAIN_READ_FAILED"},
    };
    // Keyed by code because three rows share one message. A row with a code that is not listed
    // here would make at() throw.
    const std::map<std::string, std::string> messages = {
        {"REAUTH_REQUIRED", "The desktop provider credential is missing."},
        {"KEYCHAIN_INTERACTION_REQUIRED", "Keychain access requires an explicit user action."},
        {"KEYCHAIN_READ_FAILED", "The desktop provider credential could not be read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripted answer replaces a real item, so nothing has to be stored for this provider
        // first.
        keyring->readStatus = c.status;
        keyring->readValue = c.value;
        auto read = Store::readUserApiKey("anthropic", "local", false);
        if (!c.code) {
            ASSERT_TRUE(read.ok());
            EXPECT_EQ(*read, c.value);
        } else {
            expectError(read, c.code, messages.at(c.code));
        }
        // This overload takes the enum and returns the status itself instead of a result, since an
        // enum value leaves no provider name to refuse.
        auto status = Store::publicStatus(DesktopUserApiProvider::anthropic, "local");
        EXPECT_EQ(status.configured, c.code == nullptr);
        // The status folds the different failures into "reauth_required". The exact reason is
        // available only from the read.
        EXPECT_EQ(status.status, c.code ? "reauth_required" : "present");
    }
}

TEST_F(ProviderCredentialStoreTest, LockedKeyringNeverAsksExceptOnReveal) {
    const std::string ref = persistentRef();
    // The key is really there, so the lock alone explains the failures that follow.
    keyring->items[{kCompatibleService, ref}] = kFakeProviderKey;
    keyring->locked = true;

    auto status = Store::publicStatus("openai-compatible", ref);
    ASSERT_TRUE(status.ok());
    // Not configured, even though the key exists: a status look-up may not prompt, so a locked
    // keyring looks the same as a missing key.
    EXPECT_EQ(*status, (DesktopProviderCredentialPublicStatus{"openai-compatible", false, "reauth_required",
                                                              kCompatibleService}));
    expectError(Store::readUserApiKey("openai-compatible", ref, false), "KEYCHAIN_INTERACTION_REQUIRED",
                "Keychain access requires an explicit user action.");
    // The write's own look-up already needs the user, so nothing is written.
    expectError(Store::storeUserApiKey("openai-compatible", ref, "fake-new-key"), "KEYCHAIN_INTERACTION_REQUIRED",
                "Keychain access requires an explicit user action.");
    // Counts attempts, so it shows that the write was never tried, which is more than showing that
    // it failed.
    EXPECT_EQ(keyring->stores, 0);
    // Runs before the reveal, because the reveal adds the one read that may interact.
    for (const auto& r : keyring->reads) EXPECT_FALSE(r.allowInteraction);

    // The last argument permits interaction. The read that follows is allowed to ask the user, and
    // so it gets past the lock.
    auto revealed = Store::revealUserApiKey("openai-compatible", ref, "keychain", true);
    ASSERT_TRUE(revealed.ok());
    EXPECT_EQ(*revealed, kFakeProviderKey);
    // The newest entry in the log is the read made by the reveal.
    EXPECT_TRUE(keyring->reads.back().allowInteraction);
}

TEST_F(ProviderCredentialStoreTest, DeleteOutcomes) {
    // Deleting a key that is not there succeeds and returns the status of a provider that has no
    // key.
    auto absent = Store::deleteUserApiKey("openai", "local");
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(*absent, (DesktopProviderCredentialPublicStatus{"openai", false, "reauth_required", kOpenAIService}));
    // Compared as text, so the order of the fields is fixed along with their names and values.
    EXPECT_EQ(absent->dictionary().dump(),
              R"({"provider":"openai","configured":false,"status":"reauth_required","service":"app.velmora.provider.openai"})");

    keyring->items[{kOpenAIService, "local"}] = kFakeProviderKey;
    // The key is planted first so that there is something to delete when the removal fails. The
    // caller gets an error and the key stays.
    keyring->removeStatus = SecretStatus::Failed;
    expectError(Store::deleteUserApiKey("openai", "local"), "KEYCHAIN_DELETE_FAILED",
                "The desktop provider credential could not be deleted.");
    EXPECT_TRUE(keyring->item(kOpenAIService, "local").has_value());
}

TEST_F(ProviderCredentialStoreTest, WithoutAKeyringEveryKeychainOperationFails) {
    Store::installSecretStore(nullptr);
    // A store reports a read failure here, because its look-up for an existing key comes first and
    // already fails.
    expectError(Store::storeUserApiKey("openai", "local", kFakeProviderKey), "KEYCHAIN_READ_FAILED",
                "The desktop provider credential could not be read.");
    expectError(Store::readUserApiKey("openai", "local", false), "KEYCHAIN_READ_FAILED",
                "The desktop provider credential could not be read.");
    // Delete has its own code, unlike the store above, whose failure comes from the look-up.
    expectError(Store::deleteUserApiKey("openai", "local"), "KEYCHAIN_DELETE_FAILED",
                "The desktop provider credential could not be deleted.");
}

// ---- Service prefix ---------------------------------------------------------

TEST(ProviderCredentialServicePrefix, IsolatedValidationBuildsUseTheirOwnPrefix) {
    {
        // The values are property-list fragments, so <true/> is a boolean while
        // <string>true</string> is text. The inner scopes end one bundle before the next begins,
        // and each later scope must start with no prefix computed yet.
        testing::TestBundle bundle({{"VelmoraIsolatedValidation", "<true/>"},
                                    {"CFBundleIdentifier", "<string>com.example.velmora-check</string>"}});
        // The name is built from the bundle identifier, ".provider." and the provider name.
        EXPECT_EQ(Store::service(DesktopUserApiProvider::openai), "com.example.velmora-check.provider.openai");
        // Fixed once computed, whatever the bundle says later.
        Bundle::overrideMain(std::nullopt);
        EXPECT_EQ(Store::servicePrefix(), "com.example.velmora-check.provider.");
    }
    {
        // With the flag set but no bundle identifier, a fixed validation prefix is used, which
        // still differs from the normal one.
        testing::TestBundle bundle({{"VelmoraIsolatedValidation", "<true/>"}});
        EXPECT_EQ(Store::servicePrefix(), "app.velmora.validation.provider.");
    }
    {
        // Text that reads "true" does not switch the flag on, so the normal prefix is used and the
        // identifier has no effect.
        testing::TestBundle bundle({{"VelmoraIsolatedValidation", "<string>true</string>"},
                                    {"CFBundleIdentifier", "<string>com.example.velmora-check</string>"}});
        EXPECT_EQ(Store::servicePrefix(), "app.velmora.provider.");
    }
}

// ---- References and reveal --------------------------------------------------

TEST_F(ProviderCredentialStoreTest, References) {
    const std::string id = uuid::make();
    // A second spelling of the same UUID, used to show that upper case is accepted and returned as
    // it came and not lowered.
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The accepted result is the reference without surrounding white space. Prefix and UUID are
    // otherwise handed back unchanged.
    EXPECT_EQ(*Store::immutableCredentialReference("config-" + id), "config-" + id);
    EXPECT_EQ(*Store::immutableCredentialReference("  config-" + upper + "\n"), "config-" + upper);
    EXPECT_EQ(*Store::immutableCredentialReference(" session-config-" + id), "session-config-" + id);
    // Among these are text after the UUID, text before the prefix, a UUID one character short and
    // a prefix with a capital letter. The whole string has to match, not just part of it.
    for (const std::string& bad : std::vector<std::string>{"config-not-a-uuid", "config-", "", "config-" + id + "x", "x-config-" + id,
                                  "session-config-" + id.substr(1), "Config-" + id}) {
        SCOPED_TRACE(bad);
        expectError(Store::immutableCredentialReference(bad), "REAUTH_REQUIRED",
                    "Re-enter the key to bind this connection to its endpoint.");
        // Retire and reveal check the reference first and fail with the same error, so a malformed
        // one never selects a key.
        expectError(Store::retireUserApiKey(bad), "REAUTH_REQUIRED",
                    "Re-enter the key to bind this connection to its endpoint.");
        // Provider, storage and permission to interact are all acceptable here, leaving the
        // reference as the only reason to fail.
        expectError(Store::revealUserApiKey("openai-compatible", bad, "keychain", true), "REAUTH_REQUIRED",
                    "Re-enter the key to bind this connection to its endpoint.");
    }
    EXPECT_TRUE(Store::isSessionCredentialReference("session-config-" + id));
    EXPECT_FALSE(Store::isSessionCredentialReference(" session-config-" + id));  // not trimmed
    EXPECT_FALSE(Store::isSessionCredentialReference("config-" + id));
    // "session-config-" contains "config-", so the persistent check must match from the start and
    // not search within the string.
    EXPECT_FALSE(Store::isPersistentCredentialReference("session-config-" + id));
}

TEST_F(ProviderCredentialStoreTest, RevealMatchesStorageToReference) {
    const std::string session = sessionRef();
    const std::string persistent = persistentRef();
    ASSERT_TRUE(Store::storeSessionUserApiKey(session, "fake-session-key").ok());
    // Planted in the fake under the compatible service, the place where a persistent reference is
    // looked up for this provider.
    keyring->items[{kCompatibleService, persistent}] = "fake-persistent-key";

    // Exactly one of key and message is set in each row, which decides the branch taken below.
    struct Case {
        std::string reference;
        std::string storage;
        const char* key;      // expected key, or nullptr
        const char* message;  // CREDENTIAL_STORAGE_MISMATCH message
    };
    const char* temporary = "The temporary credential reference requires session storage.";
    const char* configured = "The persistent credential reference requires the configured native storage.";
    // The storage text is trimmed and compared without regard to case, so "  SeSsIoN \n" works. An
    // empty text is not taken as a default. "private-file" is refused for the persistent reference
    // because this test runs with the keyring as its storage.
    const std::vector<Case> cases = {
        {session, "session", "fake-session-key", nullptr},
        {session, "  SeSsIoN \n", "fake-session-key", nullptr},
        {session, "keychain", nullptr, temporary},
        {session, "", nullptr, temporary},
        {persistent, "keychain", "fake-persistent-key", nullptr},
        {" " + persistent + " ", " KEYCHAIN", "fake-persistent-key", nullptr},
        {persistent, "private-file", nullptr, configured},
        {persistent, "session", nullptr, configured},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference + " / " + c.storage);
        // Uses the underscore spelling, so the keys must also be found through the alias.
        auto revealed = Store::revealUserApiKey("openai_compatible", c.reference, c.storage, true);
        if (c.key) {
            ASSERT_TRUE(revealed.ok());
            EXPECT_EQ(*revealed, c.key);
        } else {
            expectError(revealed, "CREDENTIAL_STORAGE_MISMATCH", c.message);
        }
    }
    // Reference and storage fit each other here, so the refusal can come only from the provider
    // name.
    expectError(Store::revealUserApiKey("claude", session, "session", true), "SUBSCRIPTION_UNAVAILABLE",
                "Official subscription OAuth is not available to third-party apps.");
}

TEST_F(ProviderCredentialStoreTest, RetireRemovesTheKeyBehindAReference) {
    const std::string session = sessionRef();
    const std::string persistent = persistentRef();
    ASSERT_TRUE(Store::storeSessionUserApiKey(session, "fake-session-key").ok());
    keyring->items[{kCompatibleService, persistent}] = "fake-persistent-key";

    // Retire trims the reference first. The read on the next line has to use the exact one, since
    // session reads do not accept padding.
    ASSERT_TRUE(Store::retireUserApiKey(" " + session).ok());
    EXPECT_FALSE(Store::readSessionUserApiKey(session).ok());
    ASSERT_TRUE(Store::retireUserApiKey(persistent).ok());
    EXPECT_FALSE(keyring->item(kCompatibleService, persistent).has_value());

    // Put back because the retire above removed it, so the failing removal has a key to act on.
    keyring->items[{kCompatibleService, persistent}] = "fake-persistent-key";
    keyring->removeStatus = SecretStatus::Failed;
    // The error of the underlying delete comes through unchanged, so a key that was not removed is
    // never reported as retired.
    expectError(Store::retireUserApiKey(persistent), "KEYCHAIN_DELETE_FAILED",
                "The desktop provider credential could not be deleted.");
}

// ---- Session keys -----------------------------------------------------------

TEST_F(ProviderCredentialStoreTest, SessionKeysHoldAtMost128AndRefuseThe129th) {
    std::vector<std::string> refs;
    // Each entry gets a new reference and a value carrying its index, so a mix-up or a loss shows
    // when they are read back.
    for (int i = 0; i < 128; ++i) {
        refs.push_back(sessionRef());
        ASSERT_TRUE(Store::storeSessionUserApiKey(refs.back(), "fake-session-key-" + std::to_string(i)).ok()) << i;
    }
    // Number 129 is refused outright. The store does not drop an old entry to make room.
    expectError(Store::storeSessionUserApiKey(sessionRef(), "fake-session-key-extra"), "CREDENTIAL_LIMIT",
                "Temporary credential capacity reached. Existing connections are unchanged.");
    // Reads back all 128 entries to show that the refusal neither evicted nor altered one.
    for (int i = 0; i < 128; ++i) {
        auto read = Store::readSessionUserApiKey(refs[i]);
        ASSERT_TRUE(read.ok()) << i;
        EXPECT_EQ(*read, "fake-session-key-" + std::to_string(i));
    }
    // A reference that already has an entry is replaced even when full.
    ASSERT_TRUE(Store::storeSessionUserApiKey(refs[5], "fake-session-key-replaced").ok());
    EXPECT_EQ(*Store::readSessionUserApiKey(refs[5]), "fake-session-key-replaced");
    // Removing one makes room for a new one.
    Store::deleteSessionUserApiKey(refs[0]);
    EXPECT_TRUE(Store::storeSessionUserApiKey(sessionRef(), "fake-session-key-new").ok());
}

TEST_F(ProviderCredentialStoreTest, SessionKeyOperations) {
    const std::string ref = sessionRef();
    // Well formed but persistent: session storage takes only references with the session prefix.
    expectError(Store::storeSessionUserApiKey("config-" + uuid::make(), kFakeProviderKey), "INVALID_CREDENTIAL_STORAGE",
                "The temporary credential reference is invalid.");
    // A leading space is enough to be refused. Trimming happens in reveal and retire, not here.
    expectError(Store::storeSessionUserApiKey(" " + ref, kFakeProviderKey), "INVALID_CREDENTIAL_STORAGE",
                "The temporary credential reference is invalid.");
    // Session keys follow the same rules for secrets as persistent ones.
    expectError(Store::storeSessionUserApiKey(ref, "fake-key\n"), "INVALID_SECRET",
                "The desktop provider credential is invalid.");
    const char* unavailable = "The temporary provider credential is unavailable.";
    // An unknown reference and a malformed one give the same answer on reading, in contrast to
    // storing, where a bad reference has a code of its own.
    expectError(Store::readSessionUserApiKey(ref), "REAUTH_REQUIRED", unavailable);
    expectError(Store::readSessionUserApiKey("not-a-reference"), "REAUTH_REQUIRED", unavailable);

    ASSERT_TRUE(Store::storeSessionUserApiKey(ref, kFakeProviderKey).ok());
    // Retaining must leave the key readable under the same reference.
    Store::retainSessionUserApiKey(ref);
    EXPECT_EQ(*Store::readSessionUserApiKey(ref), kFakeProviderKey);

    // A persistent reference is not a session key: these leave it alone.
    const std::string persistent = persistentRef();
    keyring->items[{kCompatibleService, persistent}] = "fake-persistent-key";
    Store::deleteSessionUserApiKey(persistent);
    Store::retainSessionUserApiKey(persistent);
    EXPECT_TRUE(keyring->item(kCompatibleService, persistent).has_value());
    // The counter shows that a removal was not even attempted, which the item's presence alone
    // would not prove.
    EXPECT_EQ(keyring->removes, 0);

    Store::deleteSessionUserApiKey(ref);
    expectError(Store::readSessionUserApiKey(ref), "REAUTH_REQUIRED", unavailable);
    Store::deleteSessionUserApiKey(ref);  // twice is fine
}

TEST_F(ProviderCredentialStoreTest, ClearingSessionKeysLeavesPersistentKeys) {
    std::vector<std::string> refs = {sessionRef(), sessionRef(), sessionRef()};
    for (const auto& ref : refs) ASSERT_TRUE(Store::storeSessionUserApiKey(ref, kFakeProviderKey).ok());
    // A persistent key set beside the session ones, to show that clearing reaches only the
    // temporary entries.
    ASSERT_TRUE(Store::storeUserApiKey("openai", "local", "fake-persistent-key").ok());
    Store::clearSessionUserApiKeys();
    for (const auto& ref : refs) EXPECT_FALSE(Store::readSessionUserApiKey(ref).ok());
    EXPECT_EQ(*Store::readUserApiKey("openai", "local", false), "fake-persistent-key");
    // Capacity is free again.
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(Store::storeSessionUserApiKey(sessionRef(), kFakeProviderKey).ok());
}

// Buffers as the store hands them to the observer right after wiping.
struct Wiped {
    // Tests use the length to tell whose buffer this was, since the bytes themselves are gone by
    // then.
    std::size_t size;
    bool allZero;
};
// Shared state outside the fixture, because the observer is installed as a plain function and has
// no object to write to. SetUp empties it so that records do not pass from one test to the next.
std::vector<Wiped>& wipedBuffers() {
    static std::vector<Wiped> buffers;
    return buffers;
}
// Examines the bytes during the call and keeps only a summary, so no pointer outlives the buffer
// it points to.
void recordWipe(const unsigned char* data, std::size_t size) {
    wipedBuffers().push_back({size, std::all_of(data, data + size, [](unsigned char c) { return c == 0; })});
}

class SessionWipeTest : public FakeKeyringTest {
protected:
    // The record is emptied and the observer installed after the base set-up, so wipes made there
    // are not counted.
    void SetUp() override {
        FakeKeyringTest::SetUp();
        wipedBuffers().clear();
        Store::setWipeObserverForTesting(&recordWipe);
    }
    void TearDown() override {
        // Taken off before the base tear-down, so wipes made while cleaning up do not reach the
        // record.
        Store::setWipeObserverForTesting(nullptr);
        FakeKeyringTest::TearDown();
    }
    // Buffers of exactly `size` bytes wiped since the last call.
    std::vector<Wiped> take(std::size_t size) {
        std::vector<Wiped> out;
        for (const auto& w : wipedBuffers()) {
            if (w.size == size) out.push_back(w);
        }
        // The whole record is emptied, including buffers of other sizes. That is why the tests can
        // call take(0) simply to start counting afresh.
        wipedBuffers().clear();
        return out;
    }
};

TEST_F(SessionWipeTest, RemovedEntriesAreOverwrittenWithZeros) {
    // The two keys differ in length on purpose, so that a wiped buffer can be matched to its key
    // by size alone.
    const std::string first = "fake-session-key-alpha-01";   // 25 bytes
    const std::string second = "fake-session-key-beta-0002";  // 26 bytes
    const std::string a = sessionRef(), b = sessionRef();

    ASSERT_TRUE(Store::storeSessionUserApiKey(a, first).ok());
    // The bytes handed in were wiped after the entry took its own copy.
    auto stored = take(first.size());
    // Exactly one buffer: the entry's own copy must still be intact, as the read that follows
    // depends on it.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].allZero);

    ASSERT_TRUE(Store::readSessionUserApiKey(a).ok());
    auto readCopy = take(first.size());
    ASSERT_EQ(readCopy.size(), 1u);  // the read's temporary copy
    EXPECT_TRUE(readCopy[0].allZero);

    // Only now should the stored copy be zeroed. The earlier records were already taken, so the
    // one counted next belongs to this delete.
    Store::deleteSessionUserApiKey(a);
    auto removed = take(first.size());
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_TRUE(removed[0].allZero);

    ASSERT_TRUE(Store::storeSessionUserApiKey(a, first).ok());
    ASSERT_TRUE(Store::storeSessionUserApiKey(b, second).ok());
    // Drops the records made by the two stores, leaving only what the clear produces.
    take(0);
    Store::clearSessionUserApiKeys();
    // Takes the full list and not one size, so the count of two also shows that the clear wiped
    // nothing beyond the two entries.
    auto all = wipedBuffers();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& w : all) EXPECT_TRUE(w.allZero);
    // A multiset compares the sizes without regard to order, since the order in which entries are
    // cleared is not part of the contract.
    std::multiset<std::size_t> sizes{all[0].size, all[1].size};
    EXPECT_EQ(sizes, (std::multiset<std::size_t>{first.size(), second.size()}));
}

TEST_F(SessionWipeTest, RefusedStoreWipesTheBytesAndChangesNothing) {
    // Fills the store to its limit of 128, so the next new reference is refused for lack of room.
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(Store::storeSessionUserApiKey(sessionRef(), "fake-key-0").ok());
    take(0);
    // At 31 bytes it cannot be confused with the 10-byte keys used to fill the store.
    const std::string refused = "fake-refused-session-key-000000";
    EXPECT_FALSE(Store::storeSessionUserApiKey(sessionRef(), refused).ok());
    auto wiped = take(refused.size());
    // A refusal must still zero the bytes handed in, or the secret would stay in memory although
    // nothing was stored.
    ASSERT_EQ(wiped.size(), 1u);
    EXPECT_TRUE(wiped[0].allZero);
}

// ---- Private-file storage ---------------------------------------------------

class PrivateFileModeTest : public FakeKeyringTest {
protected:
    // The middle part must equal the application folder name set in the bundles below, or the
    // tests would look in the wrong place.
    fs::path folder() const { return dataHome.path() / "VelmoraTest" / "private-credentials"; }
    // The store's default root falls under this folder, so each test works on its own scratch
    // data.
    testing::ScratchDataHome dataHome;
};

TEST_F(PrivateFileModeTest, SelectedByTheBundleAndKeptOutOfTheKeyring) {
    testing::TestBundle bundle({{"VelmoraCredentialStorage", "<string>private-file</string>"},
                                {"ProductApplicationSupportDirectory", "<string>VelmoraTest</string>"}});
    EXPECT_EQ(Store::persistentCredentialStorage(), "private-file");
    ASSERT_TRUE(Store::storeUserApiKey("openai", "local", kFakeProviderKey).ok());
    // A second write covers replacing a key in this mode. The file must then hold the new value.
    ASSERT_TRUE(Store::storeUserApiKey("openai", "local", "fake-provider-key-0002").ok());
    EXPECT_TRUE(keyring->items.empty());
    // The keyring was not tried and then emptied: no write reached it at all.
    EXPECT_EQ(keyring->stores, 0);
    // The file name is a hash of service and account, so it has to be computed before the file can
    // be found. The optional is checked before it is used.
    auto name = DesktopPrivateCredentialFiles::name(kOpenAIService, "local");
    ASSERT_TRUE(name);
    EXPECT_EQ(testing::readFile(folder() / *name), "fake-provider-key-0002");

    auto status = Store::publicStatus("openai", "local");
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->configured);
    EXPECT_EQ(status->service, kOpenAIService);

    const std::string ref = persistentRef();
    ASSERT_TRUE(Store::storeUserApiKey("openai-compatible", ref, "fake-persistent-key").ok());
    // The reverse of keyring mode: now "keychain" is the mismatch and "private-file" is accepted,
    // although the reference has the same form.
    expectError(Store::revealUserApiKey("openai-compatible", ref, "keychain", true), "CREDENTIAL_STORAGE_MISMATCH",
                "The persistent credential reference requires the configured native storage.");
    EXPECT_EQ(*Store::revealUserApiKey("openai-compatible", ref, "private-file", true), "fake-persistent-key");

    auto deleted = Store::deleteUserApiKey("openai", "local");
    ASSERT_TRUE(deleted.ok());
    EXPECT_FALSE(deleted->configured);
    EXPECT_FALSE(fs::exists(folder() / *name));
}

TEST_F(PrivateFileModeTest, UnusableFilesFailAsTheFileStoreSays) {
    testing::TestBundle bundle({{"VelmoraCredentialStorage", "<string>private-file</string>"},
                                {"ProductApplicationSupportDirectory", "<string>VelmoraTest</string>"}});
    // A real write first, which creates the folder and the file that the test then spoils.
    ASSERT_TRUE(Store::storeUserApiKey("openai", "local", kFakeProviderKey).ok());
    const fs::path file = folder() / *DesktopPrivateCredentialFiles::name(kOpenAIService, "local");

    // Bytes that are not UTF-8 are the store's own failure.
    testing::writeFile(file, "fake\xFF\xFE");
    // This failure has a code of its own, whereas the same kind of bad value from the keyring
    // gives KEYCHAIN_READ_FAILED.
    expectError(Store::readUserApiKey("openai", "local", false), "LOCAL_CREDENTIAL_STORE_UNAVAILABLE",
                "本机凭据文件不可用。");

    // A file that fails the owner-only checks passes the file store's error
    // through, blocks a write over it and reaches the page as a generic failure.
    testing::writeFile(file, kFakeProviderKey, 0644);
    auto read = Store::readUserApiKey("openai", "local", false);
    ASSERT_FALSE(read.ok());
    // The error can hold different types, so the test first makes sure it is the file store's own.
    // The page is then shown only the generic code and text, without the detail about local files.
    ASSERT_TRUE(std::holds_alternative<DesktopPrivateCredentialFilesError>(read.error()));
    EXPECT_EQ(pageError(read.error()), (DesktopBridgeError{"DESKTOP_AGENT_FAILED", "The desktop agent failed closed."}));
    EXPECT_FALSE(Store::storeUserApiKey("openai", "local", "fake-provider-key-0003").ok());
    // The original bytes are still there, so the refused write did not replace the file.
    EXPECT_EQ(testing::readFile(file), kFakeProviderKey);
    auto status = Store::publicStatus("openai", "local");
    ASSERT_TRUE(status.ok());
    // The status call itself succeeds and shows an unusable file simply as a key that is not
    // configured.
    EXPECT_FALSE(status->configured);
}

TEST_F(PrivateFileModeTest, OnlyTheExactStringSelectsPrivateFiles) {
    // The values differ from the accepted one by case, by a trailing space, by type, or entirely.
    // All of them leave the keyring in use.
    for (const char* value : {"<string>Private-File</string>", "<string>private-file </string>", "<true/>",
                              "<string>keychain</string>"}) {
        testing::TestBundle bundle({{"VelmoraCredentialStorage", value}});
        EXPECT_FALSE(DesktopPrivateCredentialFiles::enabled()) << value;
        EXPECT_EQ(Store::persistentCredentialStorage(), "keychain");
    }
}

TEST_F(PrivateFileModeTest, ABadApplicationFolderNameIsNeverUsed) {
    // A name that climbs out of the data folder, the parent folder itself, an empty name and a
    // name with a separator. Each could put keys somewhere other than one folder directly below
    // the data home.
    for (const char* name : {"<string>../escape</string>", "<string>..</string>", "<string></string>",
                             "<string>a/b</string>"}) {
        testing::TestBundle bundle({{"VelmoraCredentialStorage", "<string>private-file</string>"},
                                    {"ProductApplicationSupportDirectory", name}});
        EXPECT_FALSE(DesktopPrivateCredentialFiles::defaultRoot().has_value()) << name;
        // With private files selected but no usable root, the write fails and no other location is
        // reported as a success.
        EXPECT_FALSE(Store::storeUserApiKey("openai", "local", kFakeProviderKey).ok()) << name;
    }
    // Checked once after all the names, so a folder created by one of them would still show.
    EXPECT_TRUE(fs::is_empty(dataHome.path()));
    // Leaving the folder name out is different from giving a bad one: the default "Velmora" is
    // used and a root is available.
    testing::TestBundle bundle({{"VelmoraCredentialStorage", "<string>private-file</string>"}});
    EXPECT_EQ(DesktopPrivateCredentialFiles::defaultRoot(), dataHome.path() / "Velmora" / "private-credentials");
}

}  // namespace
}  // namespace velmora
