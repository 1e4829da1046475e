/*
 * Drives the JSON page methods for provider keys and compares their answers, error codes and
 * messages with fixed values. One fixture runs status, store and delete against the in-memory
 * keyring that its base class installs. The other writes a connection record into a scratch
 * folder, puts a key in the session store or the keyring, and asks for a reveal, which has to
 * agree with the record before the key is given out. Tests steer the outcome by changing the
 * record on disk, the request arguments, or the fields of the fake keyring.
 */
#include <functional>

#include <gtest/gtest.h>

#include "base/Uuid.h"
#include "credentials/CredentialTestSupport.h"
#include "sidecar/DesktopApiKeyPageMethods.h"

namespace velmora {
namespace {

using testing::kCompatibleService;
using testing::kOpenAIService;

namespace fs = std::filesystem;
using Methods = DesktopApiKeyPageMethods;
using Store = DesktopProviderCredentialStore;
using testing::FakeKeyringTest;
using testing::TempDir;
using testing::writeFile;


// A failed ASSERT returns from this helper but not from the test that called it. That early return
// keeps error() from being read on a result that succeeded.
void expectError(const Result<Json>& result, const std::string& code, const std::string& message) {
    ASSERT_FALSE(result.ok()) << "expected " << code;
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
}

// ---- providerCredentialStatus, storeUserApiKey, deleteUserApiKey -----------

class ProviderKeyMethodsTest : public FakeKeyringTest {};

TEST_F(ProviderKeyMethodsTest, StatusWithoutAccountReportsTheLocalKey) {
    // Written straight into the map, so the store path plays no part here. The pair shows that a
    // request without an account is looked up under "local".
    keyring->items[{kOpenAIService, "local"}] = "fake-openai-key";
    auto status = Methods::providerCredentialStatus(Json{{"provider", "openai"}});
    ASSERT_TRUE(status.ok());
    // Comparing the dumped text pins the order of the members as well as their values, and would
    // expose an extra member.
    EXPECT_EQ(status->dump(),
              R"({"provider":"openai","configured":true,"status":"present","service":"app.velmora.provider.openai"})");
    // The page never learns the key itself.
    EXPECT_EQ(status->dump().find("fake-openai-key"), std::string::npos);

    // The item exists under "local" but not under "work". A missing key is therefore a successful
    // answer with configured false, not an error.
    auto other = Methods::providerCredentialStatus(Json{{"provider", "openai"}, {"account", "work"}});
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE((*other)["configured"].get<bool>());
    EXPECT_EQ((*other)["status"], "reauth_required");
}

TEST_F(ProviderKeyMethodsTest, ProviderSpellings) {
    struct Case {
        // Held as Json rather than a string so that a row can pass a number or null.
        Json provider;
        const char* code;  // nullptr: accepted
        const char* answered;
    };
    // Accepted spellings are answered in one form: "openai_compatible" comes back as
    // "openai-compatible". Matching is exact otherwise, so a capital letter or a trailing space is
    // refused. The two subscription names get a code of their own, which tells them apart from
    // unknown names.
    const std::vector<Case> cases = {
        {"openai", nullptr, "openai"},
        {"openai_compatible", nullptr, "openai-compatible"},
        {"openai-compatible", nullptr, "openai-compatible"},
        {"anthropic", nullptr, "anthropic"},
        {"claude", "SUBSCRIPTION_UNAVAILABLE", nullptr},
        {"chatgpt", "SUBSCRIPTION_UNAVAILABLE", nullptr},
        {"OpenAI", "INVALID_PROVIDER", nullptr},
        {"openai ", "INVALID_PROVIDER", nullptr},
        {5, "INVALID_PROVIDER", nullptr},  // not a string: absent
        {nullptr, "INVALID_PROVIDER", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider.dump());
        // The order matters for accepted rows: the key is stored by the second call and deleted by
        // the third, so the next row starts without it.
        for (const char* method : {"providerCredentialStatus", "storeUserApiKey", "deleteUserApiKey"}) {
            SCOPED_TRACE(method);
            // Storing needs the secret. The other two methods get it too and must answer as if it
            // were not there.
            Json args = {{"provider", c.provider}, {"secret", "fake-key-for-spellings"}};
            auto answer = Methods::handleProviderCredential(method, args);
            if (c.code) {
                ASSERT_FALSE(answer.ok());
                EXPECT_EQ(answer.error().code, c.code);
            } else {
                ASSERT_TRUE(answer.ok());
                EXPECT_EQ((*answer)["provider"], c.answered);
            }
        }
    }
    expectError(Methods::providerCredentialStatus(Json{{"provider", "claude"}}), "SUBSCRIPTION_UNAVAILABLE",
                "Official subscription OAuth is not available to third-party apps.");
}

TEST_F(ProviderKeyMethodsTest, StoreAndDelete) {
    expectError(Methods::storeUserApiKey(Json{{"provider", "openai"}}), "INVALID_SECRET",
                "The desktop provider credential is invalid.");
    // A number is not turned into the text "42"; it fails in the same way as a missing secret.
    expectError(Methods::storeUserApiKey(Json{{"provider", "openai"}, {"secret", 42}}), "INVALID_SECRET",
                "The desktop provider credential is invalid.");
    // Both refusals must come before the keyring is written.
    EXPECT_TRUE(keyring->items.empty());

    // The spaces around the account are trimmed, so " team " is stored under "team", where the
    // lookup below and the later delete find it.
    auto stored = Methods::storeUserApiKey(Json{{"provider", "openai"}, {"account", " team "}, {"secret", "fake-k"}});
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE((*stored)["configured"].get<bool>());
    EXPECT_EQ((*stored)["status"], "present");
    // The needle ends in a quote, so it matches the key where it would close a JSON string.
    EXPECT_EQ(stored->dump().find("fake-k\""), std::string::npos);
    EXPECT_TRUE(keyring->item(kOpenAIService, "team").has_value());

    auto deleted = Methods::deleteUserApiKey(Json{{"provider", "openai"}, {"account", "team"}});
    ASSERT_TRUE(deleted.ok());
    EXPECT_FALSE((*deleted)["configured"].get<bool>());
    // Nothing was stored for this provider. Deleting a missing key succeeds and reports the same
    // state as a real deletion.
    auto never = Methods::deleteUserApiKey(Json{{"provider", "anthropic"}});
    ASSERT_TRUE(never.ok());
    EXPECT_EQ(never->dump(),
              R"({"provider":"anthropic","configured":false,"status":"reauth_required","service":"app.velmora.provider.anthropic"})");

    // Trimming covers the ends only: " team " was accepted above, while the inner space of "a b"
    // makes the account invalid.
    expectError(Methods::storeUserApiKey(Json{{"provider", "openai"}, {"account", "a b"}, {"secret", "fake-k"}}),
                "INVALID_ACCOUNT", "The desktop credential account is invalid.");
    // The forced failure stays in place for later stores on this keyring, so this check comes
    // last. The next test gets a new keyring from SetUp.
    keyring->storeStatus = platform::SecretStatus::Failed;
    expectError(Methods::storeUserApiKey(Json{{"provider", "openai"}, {"secret", "fake-k"}}), "KEYCHAIN_STORE_FAILED",
                "The desktop provider credential could not be stored.");
}

TEST_F(ProviderKeyMethodsTest, OtherMethodNamesAreDenied) {
    // The method exists on the same class, but the shared dispatcher must not route to it. It has
    // to be called directly, as RevealTest does.
    expectError(Methods::handleProviderCredential("revealUserApiKey", Json::object()), "METHOD_DENIED",
                "Desktop bridge method denied.");
}

// ---- revealUserApiKey -------------------------------------------------------

class RevealTest : public FakeKeyringTest {
public:
    void SetUp() override {
        // The base resets the credential store and installs the fake keyring, so it has to run
        // before the session key is stored.
        FakeKeyringTest::SetUp();
        // A fresh reference for each test keeps its session key apart from those of other tests.
        sessionRef = "session-config-" + uuid::make();
        ASSERT_TRUE(Store::storeSessionUserApiKey(sessionRef, "fake-session-key-0001").ok());
        // Kept in memory so that a test can alter it before saving. The reference and the storage
        // have to agree: calling this session reference "keychain" is one of the refused cases in
        // BindingChecks.
        record = Json{{"connectionId", "owner"},
                      {"providerId", "openai_compatible"},
                      {"baseUrl", "https://models.example.test/v1"},
                      {"modelId", "model-1"},
                      {"protocol", "openai-chat"},
                      {"credentialRef", sessionRef},
                      {"credentialStorage", "session"}};
    }

    // File of the connection called "owner". Another connection has its identity appended to the
    // name, as the keychain test shows.
    fs::path ownerFile() const { return folder.path() / "owner-openai-compatible.json"; }
    // Relies on writeFile's default mode 0600; the same record with mode 0644 is refused.
    void saveRecord(const Json& value) { writeFile(ownerFile(), value.dump()); }
    // Runs argument parsing and the lookup as one step, so tests can pass raw page arguments.
    Result<Json> reveal(const Json& args) { return Methods::revealUserApiKey(Methods::revealRequest(args), folder.path()); }

    TempDir folder;
    std::string sessionRef;
    Json record;
};

TEST_F(RevealTest, RevealsTheSavedSessionKey) {
    saveRecord(record);
    auto answer = reveal(Json::object());
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ((*answer)["apiKey"], "fake-session-key-0001");
    EXPECT_EQ((*answer)["credentialRef"], sessionRef);
    EXPECT_EQ((*answer)["credentialStorage"], "session");
    // Exactly the three members checked above: the base URL, model and other fields of the record
    // are not echoed.
    EXPECT_EQ(answer->size(), 3u);
}

TEST_F(RevealTest, RevealsAKeychainKeyWithInteractionAllowed) {
    const std::string ref = "config-" + uuid::make();
    keyring->items[{kCompatibleService, ref}] = "fake-persistent-key-0001";
    keyring->locked = true;  // only a read that may ask the user gets it
    record["credentialRef"] = ref;
    record["credentialStorage"] = "keychain";
    // Lower case here and in the file name, while the request below uses capitals.
    record["connectionId"] = "8f0e2b1c-1d2e-4f3a-9b8c-7d6e5f4a3b2c";
    writeFile(folder.path() / "owner-openai-compatible-8f0e2b1c-1d2e-4f3a-9b8c-7d6e5f4a3b2c.json", record.dump());

    // The request differs from the record in form but must still match: the identity is in
    // capitals, the provider has another spelling, the reference has spaces around it, and the
    // storage has both spaces and mixed case.
    auto answer = reveal(Json{{"connectionId", "8F0E2B1C-1D2E-4F3A-9B8C-7D6E5F4A3B2C"},
                              {"providerId", "velmora-owner-openai-compatible"},
                              {"reference", " " + ref + " "},
                              {"storage", " KeyChain "},
                              {"baseUrl", "https://models.example.test/v1"},
                              {"modelId", "model-1"}});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ((*answer)["apiKey"], "fake-persistent-key-0001");
    EXPECT_EQ((*answer)["credentialStorage"], "keychain");
    // Calling back() on an empty vector is undefined, so the test stops here if the keyring was
    // not read.
    ASSERT_FALSE(keyring->reads.empty());
    EXPECT_TRUE(keyring->reads.back().allowInteraction);
}

TEST_F(RevealTest, ConnectionFileChecks) {
    struct Case {
        const char* name;
        // Takes the fixture as an argument so that the table can put the file into the wanted
        // state through its public members.
        std::function<void(RevealTest&)> make;
        const char* code;
        const char* message;
    };
    const char* unavailable = "The saved model binding is unavailable.";
    const char* failed = "The desktop agent failed closed.";
    // Two families of failure are kept apart. A missing file or unparsable JSON gives the general
    // agent failure, while a file of the wrong kind, mode or size, or JSON that is not an object,
    // is a binding mismatch.
    const std::vector<Case> cases = {
        {"no file", [](RevealTest&) {}, "DESKTOP_AGENT_FAILED", failed},
        {"symbolic link",
         [](RevealTest& t) {
             // The target is a valid record with mode 0600, so the link itself is the one thing
             // left to refuse.
             writeFile(t.folder.path() / "real.json", t.record.dump());
             fs::create_symlink(t.folder.path() / "real.json", t.ownerFile());
         },
         "CREDENTIAL_BINDING_MISMATCH", unavailable},
        {"mode 0644", [](RevealTest& t) { writeFile(t.ownerFile(), t.record.dump(), 0644); },
         "CREDENTIAL_BINDING_MISMATCH", unavailable},
        {"empty", [](RevealTest& t) { writeFile(t.ownerFile(), ""); }, "CREDENTIAL_BINDING_MISMATCH", unavailable},
        {"one byte", [](RevealTest& t) { writeFile(t.ownerFile(), "{"); }, "CREDENTIAL_BINDING_MISMATCH",
         unavailable},
        {"over 1 MiB",
         [](RevealTest& t) {
             Json big = t.record;
             // The padding alone is 1,048,576 bytes, exactly 1 MiB, and the other members push the
             // file past it. The content is still valid JSON, so size is what must be refused.
             big["padding"] = std::string(1048576, 'p');
             writeFile(t.ownerFile(), big.dump());
         },
         "CREDENTIAL_BINDING_MISMATCH", unavailable},
        {"a folder", [](RevealTest& t) { fs::create_directory(t.ownerFile()); }, "CREDENTIAL_BINDING_MISMATCH",
         unavailable},
        {"not JSON", [](RevealTest& t) { writeFile(t.ownerFile(), "{not json"); }, "DESKTOP_AGENT_FAILED", failed},
        {"not an object", [](RevealTest& t) { writeFile(t.ownerFile(), "[1, 2]"); }, "CREDENTIAL_BINDING_MISMATCH",
         "The saved model binding is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row may have left a file, a link or a folder. Removing it matters most
        // after the link row, since writing through a leftover link would change real.json instead
        // of making a new file. A path that does not exist is no error.
        fs::remove_all(ownerFile());
        c.make(*this);
        expectError(reveal(Json::object()), c.code, c.message);
    }
    // Giving a file to another user needs root, so this check is left out for ordinary users. Root
    // could still read the file, so the refusal must come from its ownership.
    if (::getuid() == 0) {
        saveRecord(record);
        ASSERT_EQ(::chown(ownerFile().c_str(), 54321, 54321), 0);
        expectError(reveal(Json::object()), "CREDENTIAL_BINDING_MISMATCH", unavailable);
    }
    // "owner" and a UUID are accepted elsewhere in these tests; "second" is neither. The next line
    // shows that the identity is not trimmed, unlike the reference and the storage.
    expectError(reveal(Json{{"connectionId", "second"}}), "INVALID_REQUEST", "Invalid connection identity.");
    expectError(reveal(Json{{"connectionId", " owner"}}), "INVALID_REQUEST", "Invalid connection identity.");
}

TEST_F(RevealTest, BindingChecks) {
    struct Case {
        const char* name;
        // Changes a copy of the good record before it is saved; args then shapes the request.
        std::function<void(Json& saved)> changeRecord;
        Json args;
        const char* code;  // nullptr: revealed
        const char* message;
    };
    const char* mismatch = "CREDENTIAL_BINDING_MISMATCH";
    const char* storageMismatch = "CREDENTIAL_STORAGE_MISMATCH";
    const char* reauth = "Re-enter the key to bind this connection to its endpoint.";
    auto keep = [](Json&) {};
    // A request member that is absent, or blank in the provider and base URL rows, skips its
    // comparison; an empty reference does not and asks for the key again. URLs are compared as
    // text after trimming, so a final slash is a mismatch while outer spaces are not. The provider
    // spelling with a hyphen, accepted by the status and store methods, is refused here.
    const std::vector<Case> cases = {
        {"saved provider openai", [](Json& r) { r["providerId"] = "openai"; }, Json::object(), mismatch,
         "The saved model provider does not match this connection."},
        {"saved provider missing", [](Json& r) { r.erase("providerId"); }, Json::object(), mismatch,
         "The saved model provider does not match this connection."},
        {"saved owner provider", [](Json& r) { r["providerId"] = "velmora-owner-openai-compatible"; },
         Json::object(), nullptr, nullptr},
        {"requested provider openai", keep, Json{{"providerId", "openai"}}, mismatch,
         "The requested provider does not match this connection."},
        {"requested provider through 'provider'", keep, Json{{"provider", "openai"}}, mismatch,
         "The requested provider does not match this connection."},
        {"providerId wins over provider", keep, Json{{"providerId", "openai_compatible"}, {"provider", "openai"}},
         nullptr, nullptr},
        {"requested provider empty", keep, Json{{"providerId", "  "}}, nullptr, nullptr},
        {"requested provider with a hyphen", keep, Json{{"providerId", "openai-compatible"}}, mismatch,
         "The requested provider does not match this connection."},
        {"other model", keep, Json{{"modelId", "model-2"}}, mismatch,
         "The requested model does not match the saved connection."},
        {"model against a record without one", [](Json& r) { r.erase("modelId"); }, Json{{"modelId", "model-1"}},
         mismatch, "The requested model does not match the saved connection."},
        {"empty base URL skips the comparison", keep, Json{{"baseUrl", ""}}, nullptr, nullptr},
        {"base URL with a trailing slash", keep, Json{{"baseUrl", "https://models.example.test/v1/"}}, mismatch,
         "The requested endpoint does not match the saved connection."},
        {"base URL with spaces around", keep, Json{{"baseUrl", " https://models.example.test/v1 "}}, nullptr,
         nullptr},
        {"record without credentialRef", [](Json& r) { r.erase("credentialRef"); }, Json::object(),
         "REAUTH_REQUIRED", reauth},
        {"record with a bad credentialRef", [](Json& r) { r["credentialRef"] = "config-not-a-uuid"; },
         Json::object(), "REAUTH_REQUIRED", reauth},
        {"empty reference", keep, Json{{"reference", ""}}, "REAUTH_REQUIRED", reauth},
        {"another reference", keep, Json{{"reference", "session-config-" + uuid::make()}}, mismatch,
         "The requested credential version does not match the saved connection."},
        {"storage differs in case and spaces only", keep, Json{{"storage", "  SESSION "}}, nullptr, nullptr},
        {"storage keychain", keep, Json{{"storage", "keychain"}}, storageMismatch,
         "The credential storage does not match the saved connection."},
        {"saved storage wrong", [](Json& r) { r["credentialStorage"] = "keychain"; }, Json::object(),
         storageMismatch, "The saved credential storage is invalid."},
        {"saved storage in capitals", [](Json& r) { r["credentialStorage"] = " Session"; }, Json::object(), nullptr,
         nullptr},
        {"no saved storage", [](Json& r) { r.erase("credentialStorage"); }, Json::object(), nullptr, nullptr},
        {"members of other types count as absent", keep,
         Json{{"providerId", 7}, {"reference", false}, {"storage", 1}, {"baseUrl", nullptr}, {"modelId", Json::array()}},
         nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per row, so a member erased or changed by one row is back for the next.
        Json saved = record;
        c.changeRecord(saved);
        saveRecord(saved);
        auto answer = reveal(c.args);
        if (c.code) {
            expectError(answer, c.code, c.message);
        } else {
            // The streamed text is evaluated only when the assertion fails, so error() is not read
            // on a success.
            ASSERT_TRUE(answer.ok()) << answer.error().code << ": " << answer.error().message;
            EXPECT_EQ((*answer)["apiKey"], "fake-session-key-0001");
        }
    }
}

TEST_F(RevealTest, StoreFailuresPassThrough) {
    // The record is valid and passes the binding checks, so the errors below come from the
    // credential store.
    saveRecord(record);
    Store::clearSessionUserApiKeys();  // what the host does when it stops
    expectError(reveal(Json::object()), "REAUTH_REQUIRED", "The temporary provider credential is unavailable.");

    // No item is stored under this new reference, so the keyring answers NotFound. The code equals
    // that of the session case, but the message differs.
    const std::string ref = "config-" + uuid::make();
    record["credentialRef"] = ref;
    record["credentialStorage"] = "keychain";
    saveRecord(record);
    expectError(reveal(Json::object()), "REAUTH_REQUIRED", "The desktop provider credential is missing.");
    // The fake returns a forced status before it looks for the item, so it no longer matters that
    // the item is missing.
    keyring->readStatus = platform::SecretStatus::InteractionRequired;  // the user declined
    expectError(reveal(Json::object()), "KEYCHAIN_INTERACTION_REQUIRED",
                "Keychain access requires an explicit user action.");
}

}  // namespace
}  // namespace velmora
