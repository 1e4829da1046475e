// The user-model page methods end to end: the page's calls through the
// dispatcher, the real supervisor and the stand-in sidecar, keys in the
// private-file store.
#include <sys/stat.h>

#include "base/Uuid.h"
#include "models/ModelsTestSupport.h"
#include "sidecar/DesktopOwnerConfiguration.h"

namespace velmora::testing {
namespace {

using Owner = DesktopOwnerConfiguration;
using Keys = DesktopProviderCredentialStore;

// A complete save request with its own key. It asks for "keychain" although the fixture's bundle
// sets "private-file", so each plain save also shows which of the two wins.
Json connection(const std::string& key, const std::string& id = "owner") {
    return Json{{"connectionId", id},
                {"name", "My endpoint"},
                {"baseUrl", "https://models.example/v1"},
                {"modelId", "model-a"},
                {"protocol", "openai-chat"},
                {"providerId", "openai_compatible"},
                {"credentialStorage", "keychain"},
                {"token", key}};
}

class UserModelsTest : public ModelsHostTest {
protected:
    // The record the stand-in keeps for a connection.
    Json record(const std::string& id = "owner") const {
        // An id that gives no file and a file that gives no record both end as a null Json, which
        // is how a test sees that a connection is gone.
        auto file = Owner::metadataURL(authorityFolder(), id);
        auto value = file ? Owner::readRecord(*file) : std::nullopt;
        return value ? *value : Json();
    }
    // Needs a saved record: value() throws on the null that record() returns without one.
    std::string reference(const std::string& id = "owner") const { return record(id).value("credentialRef", ""); }
    // Goes by the reference and not by the connection, so a key can still be looked for after its
    // record has moved on or been deleted.
    static bool keyPresent(const std::string& reference) {
        return Owner::readKey(reference, false).ok();
    }
    // Uses EXPECT because ASSERT can't be used in a function that returns a value; a failed save
    // is reported here and the test goes on.
    Json save(const Json& request) {
        Json reply = callAndWait("putUserModel", request);
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply;
    }
};

// Four saves on one connection: a first key, a replacement, one the sidecar refuses and one whose
// reply is lost. The number of key files goes 1, 1, 1, 2, since a key is removed only when it is
// certain that no record needs it.
TEST_F(UserModelsTest, EachNewKeyGetsANewReferenceAndThePreviousGoesOnlyOnceTheNewRecordStands) {
    Json first = save(connection("fake-key-1"));
    // Taken now, because the next save replaces it in the record.
    const std::string firstRef = reference();
    ASSERT_TRUE(Keys::isPersistentCredentialReference(firstRef)) << record().dump();
    // The storage the bundle chose, whatever the page said; the key never in
    // the record.
    EXPECT_EQ(record()["credentialStorage"], "private-file");
    EXPECT_FALSE(record().contains("token"));
    EXPECT_EQ(first["result"]["connection"]["credentialRef"], firstRef);
    EXPECT_EQ(sidecar_test::modeOf(*Owner::metadataURL(authorityFolder(), "owner")), 0600u);
    // The key itself did reach the sidecar with the save; the journal keeps its hash for
    // comparison.
    EXPECT_EQ(journal("user-models")["puts"][0]["tokenSha256"], crypto::sha256Hex("fake-key-1"));
    EXPECT_EQ(storedKeyFiles(), 1u);

    save(connection("fake-key-2"));
    const std::string secondRef = reference();
    EXPECT_NE(secondRef, firstRef);
    // With the new record in place nothing refers to the first key any more, so it is gone and the
    // count stays at 1.
    EXPECT_FALSE(keyPresent(firstRef));
    EXPECT_EQ(*Owner::readKey(secondRef, false), "fake-key-2");
    EXPECT_EQ(storedKeyFiles(), 1u);

    // Refused by the sidecar: the new key goes again, the saved one stays.
    scenario(Json{{"actions", {{"user-model.put", {{"refuse", {{"code", "USER_MODEL_INVALID"}, {"message", "Bad endpoint."}}}}}}}});
    Json refused = callAndWait("putUserModel", connection("fake-key-3"));
    // The refusal has no "times" limit, so it must be lifted before the next save.
    scenario(Json::object());
    EXPECT_EQ(refused["error"], error("USER_MODEL_INVALID", "Bad endpoint."));
    EXPECT_EQ(reference(), secondRef);
    EXPECT_TRUE(keyPresent(secondRef));
    // The one file left belongs to the second key; the third was stored for the attempt and taken
    // back after the refusal.
    EXPECT_EQ(storedKeyFiles(), 1u);

    // The reply lost on the way: the record may have been written (here it
    // was), so the new key stays, and so does the previous one.
    scenario(Json{{"actions", {{"user-model.put", {{"fault", "close"}}}}}});
    Json lost = callAndWait("putUserModel", connection("fake-key-4"));
    scenario(Json::object());
    EXPECT_EQ(lost["ok"], false);
    // Only the prefix is checked: the test needs a failure of the connection, as opposed to a
    // refusal by the sidecar, and not one certain code.
    EXPECT_TRUE(json::string(lost["error"], "code").value_or("").starts_with("IPC_")) << lost.dump();
    EXPECT_NE(reference(), secondRef);
    EXPECT_EQ(*Owner::readKey(reference(), false), "fake-key-4");
    EXPECT_TRUE(keyPresent(secondRef));
    // The second and fourth keys. Removing either on a lost reply could leave the record that
    // really stands without its key.
    EXPECT_EQ(storedKeyFiles(), 2u);
}

TEST_F(UserModelsTest, ASessionKeyLivesInMemoryOnly) {
    Json request = connection("fake-session-key", uuid::make());
    // A request for "session" is honoured even though the bundle sets private-file storage, unlike
    // the "keychain" that connection() asks for.
    request["credentialStorage"] = "session";
    save(request);
    const std::string id = request["connectionId"];
    const std::string first = reference(id);
    ASSERT_TRUE(Keys::isSessionCredentialReference(first));
    EXPECT_EQ(record(id)["credentialStorage"], "session");
    // No file at any moment of the save would be too much to ask here; what counts is that none is
    // left and that the key can be read from memory.
    EXPECT_EQ(storedKeyFiles(), 0u);
    EXPECT_EQ(*Keys::readSessionUserApiKey(first), "fake-session-key");

    request["token"] = "fake-session-key-2";
    save(request);
    // Session keys follow the same rule as stored ones: a new key gets a new reference, and the
    // old one stops working.
    EXPECT_NE(reference(id), first);
    EXPECT_FALSE(Keys::readSessionUserApiKey(first).ok());
    EXPECT_EQ(*Keys::readSessionUserApiKey(reference(id)), "fake-session-key-2");
}

TEST_F(UserModelsTest, ASaveWithoutAKeyIsARenameOfTheSavedConnection) {
    // Nothing saved yet.
    Json request = connection("");
    // A save without a key may not ask for another storage mode, as the last case below shows, so
    // the rename leaves the member out.
    request.erase("credentialStorage");
    EXPECT_EQ(callAndWait("putUserModel", request)["error"],
              error("USER_MODEL_NOT_CONFIGURED", "Save a connection with its own key before renaming it."));

    save(connection("fake-key"));
    const std::string saved = reference();
    request["name"] = "Renamed";
    save(request);  // "token" "" counts as no key
    EXPECT_EQ(record()["name"], "Renamed");
    EXPECT_EQ(reference(), saved);
    EXPECT_EQ(journal("user-models")["renames"].size(), 1u);

    struct Case {
        Json change;
        Json expected;
    };
    // Each case changes one thing the saved key is tied to. Were this allowed without the key, a
    // saved key could be sent to an endpoint it was not entered for.
    const Case cases[] = {
        {Json{{"baseUrl", "https://elsewhere.example/v1"}},
         error("CREDENTIAL_BINDING_MISMATCH", "Enter the key to change connection configuration.")},
        {Json{{"modelId", "model-b"}},
         error("CREDENTIAL_BINDING_MISMATCH", "Enter the key to change connection configuration.")},
        {Json{{"credentialStorage", "session"}},
         error("CREDENTIAL_STORAGE_MISMATCH", "Enter the key to change its storage mode.")},
    };
    for (const Case& c : cases) {
        // Sends no connectionId and no token, and still meets the saved "owner" record, since the
        // errors are about a mismatch and not about a missing connection.
        Json changed{{"name", "Other"}};
        for (auto& [k, v] : c.change.items()) changed[k] = v;
        EXPECT_EQ(callAndWait("putUserModel", changed)["error"], c.expected) << c.change.dump();
    }
    // Still the one rename from above: the refused saves never reached the sidecar as renames, and
    // "Other" was not written.
    EXPECT_EQ(journal("user-models")["renames"].size(), 1u);
    EXPECT_EQ(record()["name"], "Renamed");
}

// The page asks for a test without giving a key. The host then hands the saved key to the sidecar,
// and the sidecar answers with "hydrated" as the source.
TEST_F(UserModelsTest, TestingWithTheSavedKeyHandsItOverFirst) {
    save(connection("fake-saved-key"));
    // Clears events the save may have caused, because the event list below is compared as a whole.
    clearEvaluations();
    const std::int64_t generation = host->supervisor()->generation();

    Json tested = callAndWait("testUserModel", Json{{"connectionId", "owner"}, {"baseUrl", "https://models.example/v1"}});
    EXPECT_EQ(tested["result"], (Json{{"reachable", true}, {"connectionId", "owner"}, {"keySource", "hydrated"}}));
    auto seen = journal("user-models");
    // Stops here when the count is wrong, before entry 0 is read.
    ASSERT_EQ(seen["hydrated"].size(), 1u);
    EXPECT_EQ(seen["hydrated"][0]["tokenSha256"], crypto::sha256Hex("fake-saved-key"));
    // The key is handed to one generation of the sidecar; a later one has to be given it again.
    EXPECT_EQ(seen["hydrated"][0]["generation"], generation);
    EXPECT_EQ(eventsOfKind("owner_models_changed"),
              (std::vector<Json>{Json{{"kind", "owner_models_changed"}, {"generation", generation}}}));

    // A key in the request, even an empty one, is tested as given.
    tested = callAndWait("testUserModel", Json{{"apiKey", ""}, {"baseUrl", "https://other.example"}});
    // An empty "apiKey" still counts as a key here, whereas an empty "token" in a save counts as
    // none. The foreign endpoint is no mismatch either, as no saved key is involved.
    EXPECT_EQ(tested["result"]["keySource"], "request");
    // Still the one hand-over from the first test call.
    EXPECT_EQ(journal("user-models")["hydrated"].size(), 1u);
}

// The cases run in order on one saved record, and what one arranges stays for those after it.
TEST_F(UserModelsTest, TestingWithTheSavedKeyRefusesWhatIsNotThatConnection) {
    save(connection("fake-saved-key"));
    const fs::path file = *Owner::metadataURL(authorityFolder(), "owner");
    struct Case {
        const char* what;
        Json request;
        // Runs just before the request of its case.
        std::function<void()> arrange;
        Json expected;
    };
    const Case cases[] = {
        {"another endpoint", Json{{"baseUrl", "https://elsewhere.example"}}, [] {},
         error("CREDENTIAL_BINDING_MISMATCH", "Saved endpoint changed.")},
        {"a record others may read", Json::object(), [&] { ::chmod(file.c_str(), 0644); },
         error("CREDENTIAL_BINDING_MISMATCH", "Saved connection unavailable.")},
        {"a record that is a link", Json::object(),
         [&] {
             ::chmod(file.c_str(), 0600);
             // The first step sets the mode back to 0600, and the link leads to the same content,
             // so the link alone is left as the reason for the refusal.
             fs::rename(file, authorityFolder() / "elsewhere.json");
             fs::create_symlink(authorityFolder() / "elsewhere.json", file);
         },
         error("CREDENTIAL_BINDING_MISMATCH", "Saved connection unavailable.")},
        {"no saved connection", Json{{"connectionId", uuid::make()}}, [] {},
         error("DESKTOP_AGENT_FAILED", "The desktop agent failed closed.")},
        {"an identity that is neither owner nor a UUID", Json{{"connectionId", "../x"}}, [] {},
         error("INVALID_REQUEST", "Invalid connection identity.")},
    };
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(callAndWait("testUserModel", c.request)["error"], c.expected) << c.what;
    }
    // None of the five got as far as a test or a hand-over of the key; each was refused before
    // that.
    EXPECT_TRUE(journal("user-models")["tests"].empty());
    EXPECT_TRUE(journal("user-models")["hydrated"].empty());
}

TEST_F(UserModelsTest, AControlledAcceptanceRunNeverTestsTheUsersModel) {
    // Set after SetUp has started the host, so the refusal depends on the variable being read when
    // the call is handled. Its old state returns when the test ends.
    ScopedVariable budget(HostUserModels::kAcceptanceBudgetVariable, "");
    save(connection("fake-saved-key"));
    // Brings its own key, so the refusal can't be put down to the saved one.
    Json refused = callAndWait("testUserModel", Json{{"token", "fake-key"}});
    EXPECT_EQ(refused["error"],
              error("OWNER_BUDGET_REQUEST_DENIED", "Controlled acceptance requires server-metered inference."));
    EXPECT_TRUE(journal("user-models")["tests"].empty());
}

// The key outlives the connection: the sidecar has to confirm the delete first. In the other order
// a refused delete would leave a connection without its key.
TEST_F(UserModelsTest, DeletingRemovesTheConnectionThenItsKey) {
    save(connection("fake-key"));
    const std::string saved = reference();

    // "times" 1 refuses the first delete only, so the last one goes through without a new
    // scenario.
    scenario(Json{{"actions", {{"user-model.delete", {{"times", 1}, {"refuse", {{"code", "BUSY"}, {"message", "Busy."}}}}}}}});
    EXPECT_EQ(callAndWait("deleteUserModel", Json{{"connectionId", "owner"}})["error"], error("BUSY", "Busy."));
    EXPECT_TRUE(keyPresent(saved));
    EXPECT_EQ(reference(), saved);

    // The count before a delete with a malformed id; it must not change, because such a call never
    // gets to the sidecar.
    const std::size_t deletes = journal("user-models")["deleted"].size();
    EXPECT_EQ(callAndWait("deleteUserModel", Json{{"connectionId", "owner/.."}})["error"],
              error("INVALID_REQUEST", "Invalid connection identity."));
    EXPECT_EQ(journal("user-models")["deleted"].size(), deletes);

    // No argument object: the "owner" connection.
    const std::size_t before = replies().size();
    call("deleteUserModel", Json::array({nullptr}));
    runUntil([&] { return replies().size() > before; }, 10);
    EXPECT_EQ(replies().back()["result"], (Json{{"deleted", true}, {"connectionId", "owner"}}));
    // Looked up by the reference saved at the start, since the record that held it is gone.
    EXPECT_FALSE(keyPresent(saved));
    EXPECT_EQ(storedKeyFiles(), 0u);
    EXPECT_TRUE(record().is_null());
}

TEST_F(UserModelsTest, EveryNewGenerationGetsTheSavedKeysAtStartUp) {
    save(connection("fake-key"));
    // The number before the restart; only a greater one belongs to the new process.
    const std::int64_t first = host->supervisor()->generation();
    host->restartSidecarFromNativeMenu();
    // The new generation is published before its process is up, while the
    // host still shows the old one ready: wait for the new one's own word.
    runUntil([&] {
        // Looks through the events so far at each turn and passes over a "sidecar_ready" that
        // carries the old number.
        for (const Json& ready : eventsOfKind("sidecar_ready")) {
            if (json::integer(ready, "generation").value_or(0) > first) return true;
        }
        return false;
    });
    // Notes the new process as well, so TearDown checks both the old and the new one.
    trackSidecar();
    // Reading the journal before the host reports the credentials as configured could find the
    // hand-over still under way.
    runUntil([&] { return host->state().credentialStatus == "configured"; }, 10);
    auto hydrated = journal("user-models")["hydrated"];
    // Just one entry: the key was first saved while the old generation was running, and that save
    // is no hand-over.
    ASSERT_EQ(hydrated.size(), 1u);
    EXPECT_EQ(hydrated[0]["generation"], host->supervisor()->generation());
    EXPECT_EQ(hydrated[0]["tokenSha256"], crypto::sha256Hex("fake-key"));
    // The page hears of it as a ready generation, never as the raw event.
    EXPECT_TRUE(eventsOfKind("owner_models_changed").empty());
}

}  // namespace
}  // namespace velmora::testing
