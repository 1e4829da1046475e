// The supervisor's owner authority against the stand-in sidecar, with keys in
// the private-file store: announcing saved connections to a generation,
// handing their keys over in the background (and dropping them when the
// record or the generation changed meanwhile), and removing a connection.
#include <future>

#include <sys/stat.h>

#include "base/Crypto.h"
#include "base/Uuid.h"
#include "credentials/CredentialTestSupport.h"
#include "sidecar/DesktopOwnerConfiguration.h"
#include "sidecar/DesktopProviderCredentialStore.h"
#include "sidecar/SidecarTestSupport.h"

namespace velmora::sidecar_test {
namespace {

using Owner = DesktopOwnerConfiguration;
using Keys = DesktopProviderCredentialStore;

// An upper bound in seconds for waiting on events. The waits return as soon as the events are
// there.
constexpr double kWait = 10;

// The identity must be "owner" or a valid UUID, as the parsed value is used without a check.
// Parsing also gives the lower-case form: an identity beginning 0A1B2C3D leads to a file name with
// 0a1b2c3d.
std::string recordName(const std::string& identity) {
    return identity == "owner" ? "owner-openai-compatible.json"
                               : "owner-openai-compatible-" + *uuid::parse(identity) + ".json";
}

// Adds to the sidecar fixture a private-file key store and control over the background key reader.
// holdReader() and release() fix when keys are read, and settle() waits for the queued reads to
// finish, so that tests can check what did not happen as well as what did.
class OwnerAuthorityTest : public SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        BundleSpec spec;
        spec.strings = {{"VelmoraCredentialStorage", "private-file"}};
        useBundle(spec);
        // The key store is used through static functions and may carry state from one test to the
        // next, so it is reset both here and in TearDown().
        Keys::resetForTesting();
    }
    void TearDown() override {
        // A test that fails between holdReader() and release() leaves the reader blocked on the
        // gate. It has to be opened before the base class takes the supervisor down, or the
        // shutdown could wait for it for ever.
        if (gate_) gate_->set_value();
        SidecarTest::TearDown();
        Keys::resetForTesting();
    }

    fs::path folder() const { return supervisor_->authorityDirectoryURL(); }

    // A saved connection: its record (0600) and, unless `key` is empty, its
    // key in the private-file store. Returns the record.
    Json saveConnection(const std::string& identity, const std::string& key, std::string reference = "") {
        // An empty reference stands for "make a valid one", which lets the case tables below leave
        // it blank.
        if (reference.empty()) reference = "config-" + uuid::make();
        Json record{{"connectionId", identity},     {"credentialRef", reference}, {"credentialStorage", "private-file"},
                    {"baseUrl", "https://models.example/v1"}, {"protocol", "openai-chat"},
                    {"providerId", "openai_compatible"}, {"modelId", "model-" + identity.substr(0, 4)}};
        writeRecord(recordName(identity), record);
        if (!key.empty()) {
            auto stored = Keys::storeUserApiKey(Owner::keyProvider, reference, key);
            // Not an ASSERT, because those return without a value and this function has to return
            // the record.
            EXPECT_TRUE(stored.ok()) << testing::codeOf(stored.error());
        }
        return record;
    }
    void writeRecord(const std::string& name, const Json& record) {
        writeFile(folder() / name, record.dump());
        ::chmod((folder() / name).c_str(), 0600);
    }

    // Holds the key reader busy until `release()`.
    void holdReader() {
        // A promise can be fulfilled just once, so each hold needs a new one.
        gate_.emplace();
        // A shared future can be copied along with the task that captures it, which a plain future
        // cannot.
        auto opened = gate_->get_future().share();
        auto submitted = supervisor_->credentialHydration().submit(
            "test-gate",
            [opened] {
                opened.wait();
                return DesktopCredentialHydration::Outcome(std::string("unused"));
            },
            [](DesktopCredentialHydration::Outcome) {});
        ASSERT_TRUE(submitted);
    }
    void release() {
        gate_->set_value();
        // Emptying the optional tells TearDown() that the gate is already open. Setting the same
        // promise twice would throw.
        gate_.reset();
    }
    // Waits until every read queued so far has been completed (the reads
    // run in order; a full queue is waited out).
    void settle() {
        // Shared with the completion callback, which may still run after this function has given
        // up waiting.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        const double deadline = steadySeconds() + 20;
        // submit() returns false while the queue is full, hence the retry. The name is new on each
        // attempt, since a read whose name is already queued is not queued again.
        while (!supervisor_->credentialHydration().submit(
            "test-settle-" + uuid::make(), [] { return DesktopCredentialHydration::Outcome(std::string("unused")); },
            [done](DesktopCredentialHydration::Outcome) { done->set_value(); })) {
            ASSERT_LT(steadySeconds(), deadline) << "the key reader never made room";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }

    // The stand-in's journal of user-model actions.
    Json journal() const {
        auto value = json::parse(readFile(support() / "sidecar-user-models.json"));
        // Before the first user-model action there may be no journal to read. Empty lists let the
        // tests count entries without a special case.
        return value ? *value : Json{{"announced", Json::array()}, {"hydrated", Json::array()}, {"deleted", Json::array()}};
    }
    std::vector<Json> recoveryFailures() const {
        std::vector<Json> out;
        for (const Json& e : events_->ofKind("runtime_stage")) {
            if (e["stage"] == "credential_recovery") out.push_back(e);
        }
        return out;
    }

    // Holds a value only while the reader is being held.
    std::optional<std::promise<void>> gate_;
    // The private-file store lives under the data folder: one per test.
    testing::ScratchDataHome dataHome_;
};

TEST_F(OwnerAuthorityTest, AnnouncesEachSavedConnectionAndHandsItsKeyOver) {
    startReady();
    const std::int64_t generation = supervisor_->generation();
    EXPECT_EQ(supervisor_->prepareOwnerAuthority(), "unconfigured");  // nothing saved yet
    EXPECT_TRUE(journal()["announced"].empty());

    const std::string upper = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
    // The record is rewritten without its identity. The key stored by saveConnection() stays
    // valid, as the credential reference does not change.
    Json owner = saveConnection("owner", "fake-owner-key");
    owner.erase("connectionId");  // a missing identity means "owner"
    writeRecord(recordName("owner"), owner);
    // The upper-case identity sits in the file its lower-case form names.
    saveConnection(upper, "fake-second-key");

    // "unconfirmed" comes back as soon as the connections are announced; their keys are read and
    // handed over later, in the background.
    EXPECT_EQ(supervisor_->prepareOwnerAuthority(), "unconfirmed");
    // Waits for one event per connection. The settle() after it makes sure that no further
    // hand-over is still to come when the journal is read.
    ASSERT_TRUE(events_->waitForKind("owner_models_changed", 2, kWait));
    settle();
    auto seen = journal();
    EXPECT_EQ(seen["announced"].size(), 2u);
    // The journal holds a SHA-256 of each key it received, so the test compares hashes. Keying
    // them by connection makes the order of the hand-overs irrelevant and would show a key given
    // to the wrong one.
    std::map<std::string, std::string> hashes;
    for (const Json& hydrated : seen["hydrated"]) {
        EXPECT_EQ(hydrated["generation"], generation);
        hashes[hydrated["connectionId"]] = hydrated["tokenSha256"];
    }
    // The identity reaches the sidecar in upper case, as the record has it. Only the file name
    // uses the lower-case form.
    EXPECT_EQ(hashes, (std::map<std::string, std::string>{{"owner", crypto::sha256Hex("fake-owner-key")},
                                                           {upper, crypto::sha256Hex("fake-second-key")}}));
    for (const Json& e : events_->ofKind("owner_models_changed")) {
        EXPECT_EQ(e, (Json{{"kind", "owner_models_changed"}, {"generation", generation}}));
    }
    // Each hand-over is also a start-up stage of its own.
    std::size_t handOvers = 0;
    for (const Json& e : events_->ofKind("runtime_stage")) {
        if (e["stage"] == "credential_ipc_hydrate" && e["state"] == "complete") ++handOvers;
    }
    EXPECT_EQ(handOvers, 2u);
    EXPECT_TRUE(recoveryFailures().empty());
}

TEST_F(OwnerAuthorityTest, FilesThatAreNotTheirOwnConnectionRecordAreSkipped) {
    startReady();
    const std::string id = uuid::make();
    const std::string other = uuid::make();
    Json good = saveConnection(id, "fake-key");
    // Only the record's content and its stored key are wanted as a template. Left in place, this
    // file would be a valid connection and spoil the test.
    fs::remove(folder() / recordName(id));
    auto place = [&](const std::string& name, Json record) { writeRecord(name, record); };

    // The identity must name the file it sits in.
    Json claimsOwner = good;
    claimsOwner["connectionId"] = "owner";
    place(recordName(id), claimsOwner);
    Json claimsOther = good;
    claimsOther["connectionId"] = other;
    // The fixed part of the name has 24 characters and a UUID has 36, so this swaps the UUID for
    // 36 hyphens: the right length and shape of name, but not an identity.
    place(recordName(other).replace(24, 36, std::string(36, '-')), claimsOther);
    Json noIdentity = good;
    noIdentity.erase("connectionId");
    // A missing identity means "owner", which does not match a file named after a UUID.
    place(recordName(other), noIdentity);
    // Names that are not connection files.
    place(recordName(id) + ".bak", good);
    // Dropping the first character leaves 35, too short for a UUID.
    place("owner-openai-compatible-" + id.substr(1) + ".json", good);
    // Not a readable object of at most 1 MiB in a regular file.
    writeFile(folder() / "owner-openai-compatible.json", "[\"not an object\"]");
    const std::string third = uuid::make();
    Json big = good;
    big["connectionId"] = third;
    // The padding alone is as long as the limit, so the rest of the object takes the file over it.
    // Its identity is right, which leaves the size as the one reason to skip it.
    big["padding"] = std::string(Owner::maxRecordBytes, 'x');
    place(recordName(third), big);
    const std::string fourth = uuid::make();
    Json linked = good;
    linked["connectionId"] = fourth;
    place("linked-target.json", linked);
    // The target is a proper record with the identity that this name calls for, so the file is
    // skipped just for being a link.
    fs::create_symlink(folder() / "linked-target.json", folder() / recordName(fourth));
    const std::string fifth = uuid::make();
    // Opening a FIFO for reading normally blocks until a writer appears. The scan has to pass it
    // over without hanging.
    ASSERT_EQ(::mkfifo((folder() / recordName(fifth)).c_str(), 0600), 0);

    // The same answer as for an empty folder: skipped files do not count as saved connections.
    EXPECT_EQ(supervisor_->prepareOwnerAuthority(), "unconfigured");
    settle();
    EXPECT_TRUE(journal()["announced"].empty());
    EXPECT_TRUE(journal()["hydrated"].empty());
}

TEST_F(OwnerAuthorityTest, AnAnnouncementTheSidecarRefusesSkipsOnlyThatFile) {
    startReady();
    saveConnection("owner", "fake-owner-key");
    saveConnection(uuid::make(), "fake-second-key");
    // Refuses the first announcement and accepts the second. Which of the two files comes first is
    // not fixed, so the checks below compare identities instead of expecting a certain one.
    writeScenario(support(), Json{{"actions", {{"user-model.unavailable", {{"times", 1}, {"refuse", {{"code", "BUSY"}}}}}}}});
    EXPECT_EQ(supervisor_->prepareOwnerAuthority(), "unconfirmed");
    ASSERT_TRUE(events_->waitForKind("owner_models_changed", 1, kWait));
    settle();
    auto seen = journal();
    ASSERT_EQ(seen["announced"].size(), 1u);
    ASSERT_EQ(seen["hydrated"].size(), 1u);
    // The key handed over belongs to the connection that was accepted. The refused one gets no
    // key.
    EXPECT_EQ(seen["hydrated"][0]["connectionId"], seen["announced"][0]["connectionId"]);
    EXPECT_EQ(events_->ofKind("owner_models_changed").size(), 1u);
}

TEST_F(OwnerAuthorityTest, AKeyIsDroppedWhenTheRecordOrTheGenerationChangedDuringItsRead) {
    startReady();
    struct Case {
        const char* what;
        std::function<void(Json&)> meanwhile;
    };
    const Case cases[] = {
        {"endpoint edited",
         [this](Json& record) {
             // The reference and the stored key stay the same. The edited endpoint alone must stop
             // the hand-over, or the key would go to a connection other than the one announced.
             record["baseUrl"] = "https://elsewhere.example/v1";
             writeRecord(recordName("owner"), record);
         }},
        {"generation rotated", [this](Json&) { ASSERT_TRUE(supervisor_->rotateGeneration().ok()); }},
        {"record removed", [this](Json&) { fs::remove(folder() / recordName("owner")); }},
    };
    for (const Case& c : cases) {
        // Each round saves a complete record again, as the round before may have edited or removed
        // it.
        Json record = saveConnection("owner", "fake-owner-key");
        // The gate is queued before the key read, so the read cannot begin until release(). That
        // places the change reliably between the announcement and the read.
        holdReader();
        EXPECT_EQ(supervisor_->prepareOwnerAuthority(), "unconfirmed") << c.what;
        c.meanwhile(record);
        release();
        settle();
        // The journal is not cleared between rounds, so this also shows that no key from an
        // earlier case arrived late.
        EXPECT_TRUE(journal()["hydrated"].empty()) << c.what;
        EXPECT_TRUE(events_->ofKind("owner_models_changed").empty()) << c.what;
        // A key that has become outdated is dropped silently. That is a normal outcome and not a
        // failed recovery.
        EXPECT_TRUE(recoveryFailures().empty()) << c.what;
    }
}

TEST_F(OwnerAuthorityTest, AFailedHandOverRaisesTheRecoveryFailureWithItsCode) {
    startReady();
    const std::int64_t generation = supervisor_->generation();
    struct Case {
        const char* what;
        std::string reference;
        std::string key;
        Json scenario;
        std::string code;
    };
    // An empty reference gets a fresh one and an empty key is not stored, so the second case has a
    // well-formed reference with nothing behind it. In the third the key is readable, and the
    // failure comes from the sidecar.
    const Case cases[] = {
        {"a reference that is not a UUID", "config-not-a-uuid", "", Json::object(), "REAUTH_REQUIRED"},
        {"no key behind the reference", "", "", Json::object(), "REAUTH_REQUIRED"},
        {"the sidecar refuses the key", "", "fake-key",
         Json{{"actions", {{"user-model.hydrate", {{"refuse", {{"code", "USER_MODEL_INVALID"}}}}}}}},
         "CREDENTIAL_RECOVERY_FAILED"},
    };
    for (const Case& c : cases) {
        // Cleared in each round so that exactly one failure is counted per case.
        events_->clear();
        writeScenario(support(), c.scenario);
        saveConnection("owner", c.key, c.reference);
        EXPECT_EQ(supervisor_->prepareOwnerAuthority(), "unconfirmed") << c.what;
        settle();
        auto failures = recoveryFailures();
        ASSERT_EQ(failures.size(), 1u) << c.what;
        // In the third case the event carries the general recovery code and not the
        // USER_MODEL_INVALID that the sidecar answered with.
        EXPECT_EQ(failures[0], (Json{{"kind", "runtime_stage"},
                                     {"stage", "credential_recovery"},
                                     {"state", "failed"},
                                     {"generation", generation},
                                     {"code", c.code}}))
            << c.what;
        EXPECT_TRUE(events_->ofKind("owner_models_changed").empty()) << c.what;
    }
}

TEST_F(OwnerAuthorityTest, AReadLostToAFullQueueIsReportedAndADuplicateIsNot) {
    startReady();
    holdReader();  // one of the 32 places
    // With the gate these 31 reads fill the 32 places exactly, so the first call below still finds
    // room for each of them.
    for (int i = 0; i < 31; ++i) saveConnection(uuid::make(), "fake-key-" + std::to_string(i));
    EXPECT_EQ(supervisor_->prepareOwnerAuthority(), "unconfirmed");
    EXPECT_TRUE(recoveryFailures().empty());

    // The same generation again: every read is already on its way.
    EXPECT_EQ(supervisor_->prepareOwnerAuthority(), "unconfirmed");
    EXPECT_TRUE(recoveryFailures().empty());

    // One more connection finds the queue full.
    saveConnection(uuid::make(), "fake-key-32");
    EXPECT_EQ(supervisor_->prepareOwnerAuthority(), "unconfirmed");
    // This call meets 31 reads that are already queued and one new one. Just the new one is
    // reported, so a duplicate is told apart from a full queue.
    auto failures = recoveryFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["code"], "CREDENTIAL_RECOVERY_FAILED");
    EXPECT_EQ(failures[0]["generation"], supervisor_->generation());

    release();
    settle();
    // The read that found no place is not made up for once the queue empties: 31 keys arrive, and
    // the failure reported earlier stays the only one.
    EXPECT_EQ(journal()["hydrated"].size(), 31u);
    EXPECT_EQ(recoveryFailures().size(), 1u);
}

TEST_F(OwnerAuthorityTest, DeletingRemovesTheKeyOnlyAfterTheSidecarRemovedTheConnection) {
    startReady();
    Json record = saveConnection("owner", "fake-owner-key");
    const std::string reference = record["credentialRef"];
    // Asks the store itself, so the checks follow the key and not the record that refers to it.
    auto keyPresent = [&] { return Keys::readUserApiKey(Owner::keyProvider, reference, false).ok(); };

    // The refusal applies once, so the same request can be repeated below and then succeeds.
    writeScenario(support(), Json{{"actions", {{"user-model.delete", {{"times", 1}, {"refuse", {{"code", "BUSY"}, {"message", "Busy."}}}}}}}});
    auto refused = supervisor_->deleteOwnerAuthority("owner");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (DesktopBridgeError{"BUSY", "Busy."}));
    // After a refusal both key and record are still there. Had the key gone first, the sidecar
    // would keep a connection that could no longer be used, and a retry would start from a
    // half-removed state.
    EXPECT_TRUE(keyPresent());
    EXPECT_TRUE(fs::exists(folder() / recordName("owner")));

    auto deleted = supervisor_->deleteOwnerAuthority("owner");
    ASSERT_TRUE(deleted.ok()) << deleted.error().code;
    EXPECT_EQ(*deleted, (Json{{"deleted", true}, {"connectionId", "owner"}}));
    EXPECT_FALSE(keyPresent());
    EXPECT_FALSE(fs::exists(folder() / recordName("owner")));

    // A session key goes with its connection and cannot fail to.
    const std::string id = uuid::make();
    const std::string session = "session-config-" + uuid::make();
    ASSERT_TRUE(Keys::storeSessionUserApiKey(session, "fake-session-key").ok());
    // The empty key keeps saveConnection() from storing anything in the private-file store, so the
    // session key is the only one behind this reference.
    saveConnection(id, "", session);
    ASSERT_TRUE(supervisor_->deleteOwnerAuthority(id).ok());
    EXPECT_FALSE(Keys::readSessionUserApiKey(session).ok());

    // An identity that is neither "owner" nor a UUID is refused before
    // anything is sent.
    const std::size_t deletes = journal()["deleted"].size();
    auto invalid = supervisor_->deleteOwnerAuthority("../owner");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error(), (DesktopBridgeError{"INVALID_REQUEST", "Invalid connection identity."}));
    EXPECT_EQ(journal()["deleted"].size(), deletes);
}

}  // namespace
}  // namespace velmora::sidecar_test
