// Connection records: file names, binding comparison, rename checks, the save
// of a new key with its record, and hydration of a record with its key.
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "base/Uuid.h"
#include "credentials/CredentialTestSupport.h"
#include "sidecar/DesktopOwnerConfiguration.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Owner = DesktopOwnerConfiguration;

constexpr char kUpperId[] = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
// The same UUID as kUpperId in lower case, so the tests can tell where case is folded and where it
// is kept.
constexpr char kLowerId[] = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";

// Checks three related rules: which identities get a record file, which file names are recognised
// as records, and which identity a record itself reports.
TEST(OwnerConfigurationNames, RecordFilesAndIdentities) {
    // Nothing is created here; the paths are only built and compared.
    const fs::path folder = "/support/desktop-agent";
    struct Case {
        std::string identity;
        std::optional<std::string> file;  // nothing: refused
    };
    // Accepted identities are "owner" or a complete UUID. One character less or more is refused,
    // and so is "../owner", which would otherwise lead out of the folder.
    const Case cases[] = {
        {"owner", "owner-openai-compatible.json"},
        {kLowerId, std::string("owner-openai-compatible-") + kLowerId + ".json"},
        {kUpperId, std::string("owner-openai-compatible-") + kLowerId + ".json"},
        {"Owner", std::nullopt},
        {"", std::nullopt},
        {std::string(kLowerId).substr(0, 35), std::nullopt},
        {std::string(kLowerId) + "x", std::nullopt},
        {"../owner", std::nullopt},
    };
    for (const Case& c : cases) {
        auto url = Owner::metadataURL(folder, c.identity);
        if (!c.file) {
            ASSERT_FALSE(url.ok()) << c.identity;
            EXPECT_EQ(url.error(), (DesktopBridgeError{"INVALID_REQUEST", "Invalid connection identity."}));
            continue;
        }
        ASSERT_TRUE(url.ok()) << c.identity;
        // Both spellings of the UUID must give the lower-case file name, so one connection cannot
        // end up with two record files.
        EXPECT_EQ(*url, folder / *c.file) << c.identity;
        // Ties the two functions together: a name that metadataURL builds must also be recognised
        // when the folder is listed.
        EXPECT_TRUE(Owner::isConnectionFileName(url->filename().string()));
    }

    const std::map<std::string, bool> names = {
        {"owner-openai-compatible.json", true},
        {std::string("owner-openai-compatible-") + kLowerId + ".json", true},
        // Any 36 of a-f, 0-9 and "-", whether or not a UUID: the record's own
        // identity decides later.
        {"owner-openai-compatible-------------------------------------.json", true},
        {std::string("owner-openai-compatible-") + kUpperId + ".json", false},
        {std::string("owner-openai-compatible-") + std::string(kLowerId).substr(1) + ".json", false},
        {std::string("owner-openai-compatible-") + kLowerId + "0.json", false},
        {std::string("owner-openai-compatible-") + kLowerId + ".json.bak", false},
        {std::string("owner-openai-compatible-") + kLowerId + ".JSON", false},
        {"owner-openai-compatible.json~", false},
        {"Owner-openai-compatible.json", false},
        {"connection-generation", false},
    };
    // The pattern covers the whole name and respects case, so backup suffixes, ".JSON", and 35 or
    // 37 characters in place of 36 are all turned down.
    for (const auto& [name, expected] : names) EXPECT_EQ(Owner::isConnectionFileName(name), expected) << name;

    EXPECT_EQ(Owner::connectionId(Json::object()), "owner");
    // An identity that is not a string counts as absent and falls back to "owner".
    EXPECT_EQ(Owner::connectionId(Json{{"connectionId", 7}}), "owner");
    // The identity is returned as written. Lower-casing belongs to metadataURL, not to this
    // function.
    EXPECT_EQ(Owner::connectionId(Json{{"connectionId", kUpperId}}), kUpperId);
}

// Starts from one complete record and varies a single member at a time, so a member left out of
// the comparison shows up by its key.
TEST(OwnerConfigurationBinding, EveryBindingMemberCountsAndOnlyStringsCount) {
    const Json base{{"connectionId", "owner"},       {"credentialRef", "config-x"}, {"credentialStorage", "keychain"},
                    {"baseUrl", "https://a.test"},  {"protocol", "openai"},       {"providerId", "p"},
                    {"modelId", "m"},               {"name", "Mine"}};
    EXPECT_TRUE(Owner::sameCredentialBinding(base, base));
    Json renamed = base;
    // The display name is not part of the binding, so changing it must leave the two records
    // equal.
    renamed["name"] = "Other";
    EXPECT_TRUE(Owner::sameCredentialBinding(base, renamed));
    for (const char* key : {"connectionId", "credentialRef", "credentialStorage", "baseUrl", "protocol", "providerId",
                            "modelId"}) {
        Json changed = base;
        changed[key] = "different";
        // A changed member means the key was saved for something else, for example another baseUrl
        // or model.
        EXPECT_FALSE(Owner::sameCredentialBinding(base, changed)) << key;
        Json missing = base;
        missing.erase(key);
        // A member present on one side and missing on the other is a difference, not a wildcard.
        EXPECT_FALSE(Owner::sameCredentialBinding(base, missing)) << key;
        // A value of another type counts as missing on both sides.
        Json number = missing;
        number[key] = 5;
        // With the member absent in one record and 5 in the other, neither side has a string, so
        // the two compare as equal.
        EXPECT_TRUE(Owner::sameCredentialBinding(missing, number)) << key;
    }
}

// The tests here depend on process-wide state, the main bundle and the credential store, so both
// are reset before each test.
class OwnerConfigurationStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The storage mode of a persistent reference depends on the bundle, so an override left by
        // an earlier test would change the expected "keychain".
        Bundle::overrideMain(std::nullopt);
        DesktopProviderCredentialStore::resetForTesting();
    }
    void TearDown() override { DesktopProviderCredentialStore::resetForTesting(); }
};

// A rename carries no key, so it may not change what the stored key is bound to. The cases try
// each bound member, then the storage mode, then records that have no usable key.
TEST_F(OwnerConfigurationStorageTest, RenameChecks) {
    const std::string persistent = "config-" + uuid::make();
    const std::string session = "session-config-" + uuid::make();
    // Has no protocol, provider or storage mode on purpose. Naming a protocol or provider must
    // then count as a change, and the mode has to be worked out from the reference.
    const Json stored{{"credentialRef", persistent}, {"baseUrl", "https://a.test/v1"}, {"modelId", "m1"}};
    struct Case {
        const char* what;
        Json request;
        // A null pointer stands for a connection that has no record yet.
        const Json* stored;
        // Holds the expected error code; nothing means the rename is allowed.
        std::optional<std::string> code;
    };
    const Json withSession{{"credentialRef", session}, {"baseUrl", "https://a.test/v1"}};
    // The reference is present but is a number, which must be treated like a record without a key.
    const Json withoutReference{{"baseUrl", "https://a.test/v1"}, {"credentialRef", 12}};
    // Members that are empty or not strings are skipped in the endpoint comparison. The endpoint
    // is compared before the storage mode, so a request wrong in both reports
    // CREDENTIAL_BINDING_MISMATCH.
    const Case cases[] = {
        {"a display name only", Json{{"name", "New name"}}, &stored, std::nullopt},
        {"the same endpoint", Json{{"baseUrl", "https://a.test/v1"}, {"modelId", "m1"}}, &stored, std::nullopt},
        {"an empty endpoint is not compared", Json{{"baseUrl", ""}}, &stored, std::nullopt},
        {"an endpoint of another type is not compared", Json{{"baseUrl", 5}}, &stored, std::nullopt},
        {"another endpoint", Json{{"baseUrl", "https://b.test/v1"}}, &stored, "CREDENTIAL_BINDING_MISMATCH"},
        {"another model", Json{{"modelId", "m2"}}, &stored, "CREDENTIAL_BINDING_MISMATCH"},
        {"a protocol the record lacks", Json{{"protocol", "anthropic"}}, &stored, "CREDENTIAL_BINDING_MISMATCH"},
        {"a provider the record lacks", Json{{"providerId", "p"}}, &stored, "CREDENTIAL_BINDING_MISMATCH"},
        {"the persistent mode", Json{{"credentialStorage", "keychain"}}, &stored, std::nullopt},
        {"session over a persistent key", Json{{"credentialStorage", "session"}}, &stored,
         "CREDENTIAL_STORAGE_MISMATCH"},
        {"the session mode", Json{{"credentialStorage", "session"}}, &withSession, std::nullopt},
        {"persistent over a session key", Json{{"credentialStorage", "keychain"}}, &withSession,
         "CREDENTIAL_STORAGE_MISMATCH"},
        {"endpoint checked before storage", Json{{"baseUrl", "https://b.test"}, {"credentialStorage", "x"}}, &stored,
         "CREDENTIAL_BINDING_MISMATCH"},
        {"no stored record", Json::object(), nullptr, "USER_MODEL_NOT_CONFIGURED"},
        {"a record without a string reference", Json::object(), &withoutReference, "USER_MODEL_NOT_CONFIGURED"},
    };
    for (const Case& c : cases) {
        auto checked = Owner::validateRename(c.request, c.stored);
        if (!c.code) {
            // Reading the error here is valid because gtest evaluates the streamed message only
            // when the check fails.
            EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.error().code;
        } else {
            ASSERT_FALSE(checked.ok()) << c.what;
            EXPECT_EQ(checked.error().code, *c.code) << c.what;
        }
    }
    auto refused = Owner::validateRename(Json{{"modelId", "m2"}}, &stored);
    // The two mismatches and the missing record each have their own message, since the user has to
    // do something different in each case.
    EXPECT_EQ(refused.error().message, "Enter the key to change connection configuration.");
    EXPECT_EQ(Owner::validateRename(Json::object(), nullptr).error().message,
              "Save a connection with its own key before renaming it.");
    EXPECT_EQ(Owner::validateRename(Json{{"credentialStorage", "session"}}, &stored).error().message,
              "Enter the key to change its storage mode.");
}

// A valid session reference gives "session" whatever the bundle says. For other references the
// bundle chooses between the keychain and the private file.
TEST_F(OwnerConfigurationStorageTest, StorageModeFollowsTheReferenceAndTheBundle) {
    const std::string persistent = "config-" + uuid::make();
    EXPECT_EQ(Owner::storageMode("session-config-" + uuid::make()), "session");
    EXPECT_EQ(Owner::storageMode(persistent), "keychain");
    // From here on the bundle asks for private files, so the same persistent reference changes its
    // mode without being rewritten.
    testing::TestBundle privateFiles({{"VelmoraCredentialStorage", "<string>private-file</string>"}});
    EXPECT_EQ(Owner::storageMode(persistent), "private-file");
    // The session prefix alone is not enough: "nope" is not a UUID, so the reference gets the
    // bundle's persistent mode.
    EXPECT_EQ(Owner::storageMode("session-config-nope"), "private-file");
    const Json stored{{"credentialRef", persistent}};
    EXPECT_TRUE(Owner::validateRename(Json{{"credentialStorage", "private-file"}}, &stored).ok());
    // Without the bundle setting this same request would pass, as RenameChecks shows; the mode is
    // worked out at the time of the check and not read from the record.
    EXPECT_EQ(Owner::validateRename(Json{{"credentialStorage", "keychain"}}, &stored).error().code,
              "CREDENTIAL_STORAGE_MISMATCH");
}

// What a save did, step by step.
struct PutProbe {
    // One shared list for all three callbacks, so their order relative to each other can be
    // checked and not just that they ran.
    std::vector<std::string> steps;
    std::vector<std::string> storedSecrets;
    // Stays empty when the save stops before the commit.
    std::optional<Json> committed;
    std::string storedReference;
    Status storeResult;
    // Success is the default for the callbacks, so a test sets only the result it wants to fail.
    Result<Json> commitResult = Json{{"saved", true}};
    Status retireResult;

    // Runs the real save with three recording callbacks. Each one notes its step before returning
    // its preset result, so a failing step still appears in the list.
    Result<Json> put(const Json& request, std::string_view prefix, std::optional<std::string> previous) {
        return Owner::put(
            request,
            [this](const std::string& reference, const std::string& secret) {
                steps.push_back("store " + reference);
                storedReference = reference;
                storedSecrets.push_back(secret);
                return storeResult;
            },
            [this](const Json& record) {
                steps.push_back("commit");
                committed = record;
                return commitResult;
            },
            prefix, previous,
            [this](const std::string& reference) {
                steps.push_back("retire " + reference);
                return retireResult;
            });
    }
};

// Follows one complete save with a previous key, then a session save without one, and compares the
// steps, the stored secret and the committed record.
TEST_F(OwnerConfigurationStorageTest, ASaveStoresANewReferenceCommitsThenRetiresThePrevious) {
    const std::string previous = "config-" + uuid::make();
    // The request brings its own credentialRef and credentialStorage. Both must be overwritten,
    // since a caller may not choose which stored key a record points to.
    const Json request{{"connectionId", "owner"},
                       {"baseUrl", "https://a.test/v1"},
                       {"token", "fake-key-1"},
                       {"credentialRef", "config-forged"},
                       {"credentialStorage", "session"}};
    PutProbe probe;
    auto saved = probe.put(request, "config-", previous);
    ASSERT_TRUE(saved.ok()) << saved.error().code;
    EXPECT_EQ(*saved, (Json{{"saved", true}}));
    // A fatal check: a missing step would make the detailed comparisons below misleading.
    ASSERT_EQ(probe.steps.size(), 3u);
    EXPECT_TRUE(probe.storedReference.starts_with("config-"));
    EXPECT_TRUE(DesktopProviderCredentialStore::isPersistentCredentialReference(probe.storedReference));
    // The prefix "config-" has 7 characters, so the rest must be a UUID. Parsing gives the
    // lower-case form, and equality with the input shows it was already lower case.
    EXPECT_EQ(uuid::parse(probe.storedReference.substr(7)), probe.storedReference.substr(7));  // lower case
    // The order matters. The key is stored before a record names it, and the old key goes only
    // after the new record is committed, so a failure in between leaves the old connection usable.
    EXPECT_EQ(probe.steps, (std::vector<std::string>{"store " + probe.storedReference, "commit", "retire " + previous}));
    EXPECT_EQ(probe.storedSecrets, (std::vector<std::string>{"fake-key-1"}));
    // The record is the request with the new binding, key included.
    Json expected = request;
    expected["credentialRef"] = probe.storedReference;
    // The mode comes from the prefix passed to put and the bundle, not from the "session" in the
    // request.
    expected["credentialStorage"] = "keychain";
    EXPECT_EQ(*probe.committed, expected);

    // Every save makes a new reference; a session save keeps the key in
    // memory, and "apiKey" stands in for a missing "token".
    PutProbe second;
    ASSERT_TRUE(second.put(Json{{"apiKey", "fake-key-2"}}, "session-config-", std::nullopt).ok());
    EXPECT_TRUE(DesktopProviderCredentialStore::isSessionCredentialReference(second.storedReference));
    // Reusing a reference would let a new key overwrite the one that an existing record still
    // points to.
    EXPECT_NE(second.storedReference, probe.storedReference);
    EXPECT_EQ((*second.committed)["credentialStorage"], "session");
    EXPECT_EQ(second.storedSecrets, (std::vector<std::string>{"fake-key-2"}));
    EXPECT_EQ(second.steps.size(), 2u);  // nothing to retire
}

// Separates a definite refusal, after which the new key can be removed, from a lost reply, after
// which the record may already name it.
TEST_F(OwnerConfigurationStorageTest, ASaveThatFailsLeavesNoOrphanedKeyUnlessTheRecordMayExist) {
    const std::string previous = "config-" + uuid::make();
    // Holds just the key, so the outcome of each case depends on the callbacks and the prefix
    // alone.
    const Json request{{"token", "fake-key"}};
    struct Case {
        const char* what;
        // Selects which callback fails. The retire error applies to whichever reference is being
        // removed, the new one or the previous one.
        std::optional<DesktopBridgeError> storeError, commitError, retireError;
        std::string prefix = "config-";
        std::vector<std::string> steps;  // with "NEW" for the new reference
        // Each case in this table fails, so the code is set throughout and can be dereferenced
        // below.
        std::optional<std::string> code;
    };
    // After a refusal the new key is retired and the previous one kept. After IPC_TIMEOUT neither
    // is touched, because either may be the one in use. If retiring the previous key fails, the
    // record is already saved, yet the caller is told that cleanup is required. An unknown prefix
    // is turned down before any step.
    const Case cases[] = {
        {"the key cannot be stored", DesktopBridgeError{"KEYCHAIN_WRITE_FAILED", "x"}, {}, {}, "config-",
         {"store NEW"}, "KEYCHAIN_WRITE_FAILED"},
        {"the sidecar refuses the record", {}, DesktopBridgeError{"USER_MODEL_INVALID", "Bad URL."}, {}, "config-",
         {"store NEW", "commit", "retire NEW"}, "USER_MODEL_INVALID"},
        {"the refusal is answered even when retiring fails", {}, DesktopBridgeError{"GENERATION_STALE", "x"},
         DesktopBridgeError{"KEYCHAIN_DELETE_FAILED", "x"}, "config-", {"store NEW", "commit", "retire NEW"},
         "GENERATION_STALE"},
        {"the reply was lost: the record may exist", {}, DesktopBridgeError{"IPC_TIMEOUT", "x"}, {}, "config-",
         {"store NEW", "commit"}, "IPC_TIMEOUT"},
        {"the previous key cannot be removed", {}, {}, DesktopBridgeError{"KEYCHAIN_DELETE_FAILED", "x"}, "config-",
         {"store NEW", "commit", "retire " + previous}, "CREDENTIAL_CLEANUP_REQUIRED"},
        {"an unknown storage prefix", {}, {}, {}, "keychain-", {}, "INVALID_CREDENTIAL_STORAGE"},
    };
    for (const Case& c : cases) {
        // A fresh probe for each case keeps the steps of one case out of the next.
        PutProbe probe;
        if (c.storeError) probe.storeResult = Failure<DesktopBridgeError>{*c.storeError};
        if (c.commitError) probe.commitResult = Failure<DesktopBridgeError>{*c.commitError};
        if (c.retireError) probe.retireResult = Failure<DesktopBridgeError>{*c.retireError};
        auto saved = probe.put(request, c.prefix, previous);
        ASSERT_FALSE(saved.ok()) << c.what;
        EXPECT_EQ(saved.error().code, *c.code) << c.what;
        std::vector<std::string> steps;
        // Taken by value because the placeholder is replaced in the copy, while the table stays
        // constant.
        for (std::string step : c.steps) {
            // The new reference is random and known only after the save, so "store NEW" is
            // completed here. The replaced length 3 is that of "NEW", which cannot occur inside a
            // UUID.
            if (auto at = step.find("NEW"); at != std::string::npos) step.replace(at, 3, probe.storedReference);
            steps.push_back(step);
        }
        EXPECT_EQ(probe.steps, steps) << c.what;
    }
}

TEST_F(OwnerConfigurationStorageTest, APreviousReferenceIsRetiredOnlyWhenValidAndReplaced) {
    // None of these is a prefix followed by a UUID. The save must still succeed, and nothing may
    // be asked to delete such a reference.
    for (const std::string& previous : {std::string("config-not-a-uuid"), std::string("session-config-"), std::string("")}) {
        PutProbe probe;
        ASSERT_TRUE(probe.put(Json{{"token", "fake-key"}}, "config-", previous).ok());
        // Two steps are the store and the commit; a third would be an unwanted retire.
        EXPECT_EQ(probe.steps.size(), 2u) << previous;
    }
}

// Hydration puts the stored key back into a record as "token". The reference is checked first, so
// a malformed one never reaches the credential reader.
TEST_F(OwnerConfigurationStorageTest, HydrationNeedsAValidReferenceAndPassesTheReadThrough) {
    const std::string persistent = "config-" + uuid::make();
    std::vector<std::string> reads;
    // Notes each reference it is asked for, which lets the end of the test show that the refused
    // records caused no read.
    auto read = [&](const std::string& reference) -> CredentialResult<std::string> {
        reads.push_back(reference);
        return std::string("fake-hydrated-key");
    };
    const Json record{{"credentialRef", persistent}, {"baseUrl", "https://a.test"}};
    auto hydrated = Owner::hydrate(record, read);
    ASSERT_TRUE(hydrated.ok());
    Json expected = record;
    expected["token"] = "fake-hydrated-key";
    // The result is the whole record plus the token, with the reference and the endpoint kept.
    EXPECT_EQ(*hydrated, expected);

    // A UUID one digit short, a leading space, a number and a missing member: the reference is
    // neither trimmed nor converted before it is judged.
    for (const Json& bad : {Json{{"credentialRef", "config-" + std::string(kLowerId).substr(1)}},
                            Json{{"credentialRef", " " + persistent}}, Json{{"credentialRef", 7}}, Json::object()}) {
        auto refused = Owner::hydrate(bad, read);
        ASSERT_FALSE(refused.ok()) << bad.dump();
        // The error is a variant, and std::get throws if it holds another alternative, so this
        // also checks the kind of error.
        EXPECT_EQ(std::get<DesktopProviderCredentialError>(refused.error()),
                  (DesktopProviderCredentialError{"REAUTH_REQUIRED",
                                                  "Re-enter the key to bind this connection to its endpoint."}));
    }
    // Just the first, valid record was read, although the same reader was passed in for the bad
    // ones.
    EXPECT_EQ(reads, (std::vector<std::string>{persistent}));

    auto failed = Owner::hydrate(record, [](const std::string&) -> CredentialResult<std::string> {
        return Failure<DesktopCredentialStoreError>{
            DesktopProviderCredentialError{"KEYCHAIN_INTERACTION_REQUIRED", "Locked."}};
    });
    ASSERT_FALSE(failed.ok());
    // The reader's own error comes through unchanged and is not turned into REAUTH_REQUIRED, so a
    // locked keychain does not look like a lost key.
    EXPECT_EQ(std::get<DesktopProviderCredentialError>(failed.error()).code, "KEYCHAIN_INTERACTION_REQUIRED");
}

// Everything except a plain, small JSON object must give no record instead of an exception or a
// partial value.
TEST(OwnerConfigurationRecords, OnlyRegularFilesHoldingObjectsWithinTheLimitAreRecords) {
    testing::TempDir dir;
    const fs::path good = dir.write("good.json", R"({"connectionId":"owner"})");
    EXPECT_EQ(Owner::readRecord(good), (Json{{"connectionId", "owner"}}));
    // Well-formed JSON, but an array has no members to hold a connection.
    EXPECT_FALSE(Owner::readRecord(dir.write("array.json", "[1]")));
    EXPECT_FALSE(Owner::readRecord(dir.write("broken.json", "{")));
    // The text around the filler adds 6 + 2 bytes, so the file is maxRecordBytes + 8 long. It is
    // otherwise a valid object, so the size alone must rule it out.
    EXPECT_FALSE(Owner::readRecord(dir.write("big.json", "{\"a\":\"" + std::string(Owner::maxRecordBytes, 'x') + "\"}")));
    EXPECT_FALSE(Owner::readRecord(dir / "missing.json"));
    // The link points to the record that was accepted above, so a refusal can come only from its
    // being a link.
    fs::create_symlink(good, dir / "link.json");
    EXPECT_FALSE(Owner::readRecord(dir / "link.json"));
    // The fifo has no writer, so an ordinary blocking open for reading would hang the test here.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(Owner::readRecord(dir / "fifo.json"));  // and does not block
}

}  // namespace
}  // namespace velmora
