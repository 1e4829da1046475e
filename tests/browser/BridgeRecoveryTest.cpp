// Tab recovery through the bridge: the recorded tabs come back without pages
// when the account is bound, a waiting tab is reopened on request, the tabs
// are recorded when the application quits (within 2.0 s, once per change),
// and an account whose file cannot be opened or written can still quit the
// second time.
#include <algorithm>
#include <atomic>
#include <fstream>

#include "BrowserBridgeFixture.h"
#include "browser/DesktopBrowserRecoveryStore.h"
#include "support/TestGate.h"

namespace velmora::testing {
namespace {

using Store = browser::DesktopBrowserRecoveryStore;

constexpr const char* kPendingEntry = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
constexpr const char* kBlockedEntry = "6BA7B810-9DAD-41D1-80B4-00C04FD430C8";
constexpr const char* kBlankEntry = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
constexpr const char* kGoneSession = "7D444840-9DC0-41D1-90C4-00C04FD430C8";

class RecoveryTest : public BrowserBridgeTest {
protected:
    std::filesystem::path recoveryFile() const { return accountFolder("user-1") / "tabs-recovery.json"; }

    // A file with the default session's three tabs (the blocked one selected)
    // and a session the library no longer has, which the file selects.
    void writeRecovery() {
        Store::Snapshot s;
        s.ownerHash = recoveryFile().parent_path().filename().string();
        s.revision = 4;
        s.selectedSession = kGoneSession;
        Store::Session current;
        current.id = "default";
        current.entries = {Store::entry("https://example.com/", kPendingEntry),
                           Store::entry("https://a.test/inbox", kBlockedEntry), Store::entry("", kBlankEntry)};
        current.selectedEntry = kBlockedEntry;
        Store::Session gone;
        gone.id = kGoneSession;
        gone.entries = {Store::entry("https://gone.test/", "8D1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9")};
        s.sessions = {current, gone};
        std::filesystem::create_directories(recoveryFile().parent_path());
        std::ofstream(recoveryFile()) << Store::encode(s);
    }
    Store::Snapshot onDisk() const {
        std::ifstream in(recoveryFile());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto parsed = json::parse(text);
        return parsed ? Store::decode(*parsed).value_or(Store::Snapshot{}) : Store::Snapshot{};
    }
    // Quits as the gate does and waits (boundedly) for the answer.
    std::optional<bool> quit() {
        std::optional<bool> answer;
        bridge->prepareForTermination([&](bool saved) { answer = saved; });
        runUntil([&] { return answer.has_value(); });
        return answer;
    }
    // Waits until the recovery queue has run what was queued on it, and what
    // that queued in turn (a recording hands its result on by one more task),
    // then runs what reached the main queue.
    void flushRecovery() {
        for (int round = 0; round < 2; ++round) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            bridge->recoveryQueue().async([done] { *done = true; });
            runUntil([&] { return done->load(); });
        }
        dispatch::drainMain();
    }
    // The state's tabs of the selected session, by their index.
    Json stateTabs() const {
        auto state = lastState();
        return state ? (*state)["tabs"] : Json::array();
    }
};

TEST_F(RecoveryTest, RecordedTabsComeBackWithoutPagesInTheSessionsThatStillExist) {
    writeRecovery();
    bind();
    EXPECT_EQ(bridge->recoveryError(), "");
    EXPECT_TRUE(bridge->views().empty()) << "no page is loaded by a restore";
    EXPECT_EQ(bridge->selectedSession(), "default") << "the file's selected session is gone";

    const auto tabs = bridge->tabs().list("default");
    ASSERT_EQ(tabs.size(), 3u);
    EXPECT_EQ(bridge->tabs().selected("default"), tabs[1].id);
    Json shown = stateTabs();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0]["restorationStatus"], "pending");
    EXPECT_EQ(shown[0]["title"], "example.com");
    EXPECT_EQ(shown[0]["url"], "");
    EXPECT_EQ(shown[1]["restorationStatus"], "blocked");
    EXPECT_EQ(shown[1]["restoreReason"], "path-address");
    EXPECT_EQ(shown[1]["restoreOrigin"], "https://a.test");
    EXPECT_EQ(shown[2]["restorationStatus"], "live");
    EXPECT_EQ((*lastState())["restoration"]["canReopen"], false);
}

TEST_F(RecoveryTest, OnlyTheSelectedPendingTabReopensAndOnlyWhileNotQuitting) {
    writeRecovery();
    bind();
    const auto tabs = bridge->tabs().list("default");
    // The selected tab is the blocked one.
    EXPECT_EQ(outcome(command("resumeTab", Json{{"id", tabs[1].id}})), "browser_recovery_blocked");
    // A pending tab that is not selected.
    EXPECT_EQ(outcome(command("resumeTab", Json{{"id", tabs[0].id}})), "browser_recovery_blocked");
    EXPECT_TRUE(bridge->views().empty());

    ASSERT_EQ(outcome(command("selectTab", Json{{"id", tabs[0].id}, {"expectedTabId", tabs[1].id},
                                                {"expectedSessionId", "default"}})),
              "ok");
    bridge->prepareForTermination([](bool) {});
    EXPECT_EQ(outcome(command("resumeTab", Json{{"id", tabs[0].id}})), "browser_stopping");
    runUntil([&] { return !bridge->recoverySaving(); });
    bridge->cancelTerminationPreparation();

    EXPECT_EQ(outcome(command("resumeTab", Json{{"id", tabs[0].id}})), "ok");
    ASSERT_NE(viewOf(tabs[0].id), nullptr);
    const auto& calls = viewOf(tabs[0].id)->calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "navigate https://example.com/"), calls.end());
    EXPECT_EQ(stateTabs()[0]["restorationStatus"], "live");
    EXPECT_EQ(outcome(command("resumeTab", Json{{"id", tabs[0].id}})), "browser_recovery_blocked");
}

TEST_F(RecoveryTest, QuittingRecordsTheTabsOnceAndKeepsWaitingEntriesAsTheyWere) {
    writeRecovery();
    bind();
    ASSERT_EQ(quit(), true);
    EXPECT_TRUE(bridge->recoveryFrozen());
    EXPECT_EQ(outcome(command("createTab")), "browser_stopping");

    Store::Snapshot saved = onDisk();
    EXPECT_EQ(saved.revision, 5);
    EXPECT_EQ(saved.selectedSession, "default");
    ASSERT_EQ(saved.sessions.size(), 1u) << "a session the library does not have is not recorded";
    const auto& entries = saved.sessions[0].entries;
    ASSERT_EQ(entries.size(), 3u);
    // Restored tabs keep their entry as it was, old identifier included.
    EXPECT_EQ(entries[0], Store::entry("https://example.com/", kPendingEntry));
    EXPECT_EQ(entries[1], Store::entry("https://a.test/inbox", kBlockedEntry));
    EXPECT_EQ(entries[2], Store::entry("", kBlankEntry));
    EXPECT_EQ(saved.sessions[0].selectedEntry, kBlockedEntry);

    // Nothing changed since: the next quit writes nothing.
    bridge->cancelTerminationPreparation();
    EXPECT_FALSE(bridge->recoveryFrozen());
    ASSERT_EQ(quit(), true);
    EXPECT_EQ(onDisk().revision, 5);

    // A tab opened since is recorded by the address its page shows.
    bridge->cancelTerminationPreparation();
    ASSERT_EQ(outcome(command("createTab")), "ok");
    ASSERT_EQ(outcome(command("navigate", Json{{"url", "https://news.test/"}})), "ok");
    ASSERT_EQ(quit(), true);
    saved = onDisk();
    EXPECT_EQ(saved.revision, 6);
    ASSERT_EQ(saved.sessions[0].entries.size(), 4u);
    EXPECT_EQ(saved.sessions[0].entries[3].url, "https://news.test/");
    EXPECT_EQ(saved.sessions[0].selectedEntry, saved.sessions[0].entries[3].id);
}

TEST_F(RecoveryTest, SignedOutQuitsWithoutTouchingAnyFile) {
    signedIn.reset();
    bind();
    EXPECT_EQ(quit(), true);
    EXPECT_FALSE(std::filesystem::exists(temp_ / "support/BrowserSessionSettings"));
}

TEST_F(RecoveryTest, AnUnopenableFileRefusesTheFirstQuitAndLetsTheSecondGoOn) {
    std::filesystem::create_directories(recoveryFile().parent_path());
    const std::string corrupt = "{\"schemaVersion\":1";
    std::ofstream(recoveryFile()) << corrupt;
    bind();
    EXPECT_EQ(bridge->recoveryError(), "browser_recovery_corrupt");

    EXPECT_EQ(quit(), false);
    bridge->cancelTerminationPreparation();
    EXPECT_EQ(quit(), true) << "the same problem, the same account: the quit goes on";
    bridge->cancelTerminationPreparation();

    // After an account change the first quit is refused again.
    signedIn = "user-2";
    bind();
    signedIn = "user-1";
    bind();
    EXPECT_EQ(quit(), false);

    std::ifstream in(recoveryFile());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), corrupt) << "never repaired or replaced";
}

// A recording the store cannot make (a full disk, a write error) refuses the
// quit once; the next quit with the same problem goes on, and still records
// the tabs when it can by then.
TEST_F(RecoveryTest, ARecordingThatFailsRefusesTheFirstQuitAndLetsTheSecondGoOn) {
    writeRecovery();
    bind();
    ASSERT_EQ(bridge->recoveryError(), "");
    const std::string before = [&] {
        std::ifstream in(recoveryFile());
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }();
    // The file's name is taken by a folder that is not empty: nothing can be
    // read or written there.
    std::filesystem::remove(recoveryFile());
    std::filesystem::create_directories(recoveryFile() / "occupied");

    EXPECT_FALSE(bridge->quitSkipsRecording());
    EXPECT_EQ(quit(), false);
    EXPECT_NE(bridge->recoveryError(), "");
    bridge->cancelTerminationPreparation();
    EXPECT_TRUE(bridge->quitSkipsRecording()) << "the next quit goes on, and says so first";
    EXPECT_EQ(quit(), true);
    EXPECT_TRUE(std::filesystem::is_directory(recoveryFile() / "occupied")) << "nothing was replaced";
    bridge->cancelTerminationPreparation();

    // Room again: the quit that goes on records the tabs after all.
    std::filesystem::remove_all(recoveryFile());
    std::ofstream(recoveryFile()) << before;
    ASSERT_EQ(outcome(command("createTab")), "ok");
    EXPECT_TRUE(bridge->quitSkipsRecording());
    EXPECT_EQ(quit(), true);
    EXPECT_EQ(onDisk().revision, 5);
    EXPECT_EQ(onDisk().sessions[0].entries.size(), 4u);
}

TEST_F(RecoveryTest, ASaveSlowerThanTwoSecondsRefusesTheQuitAndItsLateResultChangesNothing) {
    writeRecovery();
    bind();
    const Store::Snapshot before = onDisk();
    // The recording waits behind other work of the recovery queue.
    auto hold = std::make_shared<TestGate>();
    bridge->recoveryQueue().async([hold] { hold->wait(); });

    std::optional<bool> answer;
    bridge->prepareForTermination([&](bool saved) { answer = saved; });
    advanceAndDrain(1.9);
    EXPECT_FALSE(answer.has_value());
    advanceAndDrain(0.1);
    EXPECT_EQ(answer, false);
    EXPECT_EQ(bridge->recoveryError(), "browser_recovery_save_timeout");
    EXPECT_FALSE(bridge->recoveryFrozen());
    EXPECT_TRUE(bridge->quitSkipsRecording()) << "a hung recording, like a failed one, lets the next quit go on";

    // The late recording finds its token withdrawn: the file stays as it was.
    hold->open();
    flushRecovery();
    EXPECT_EQ(onDisk(), before);
    EXPECT_EQ(bridge->recoveryError(), "browser_recovery_save_timeout");

    // A new attempt records with a new token.
    EXPECT_EQ(quit(), true);
    EXPECT_EQ(onDisk().revision, before.revision + 1);
}

TEST_F(RecoveryTest, AQuitWhileARecordingRunsWaitsForItsResult) {
    writeRecovery();
    bind();
    auto hold = std::make_shared<TestGate>();
    bridge->recoveryQueue().async([hold] { hold->wait(); });
    std::vector<bool> answers;
    bridge->prepareForTermination([&](bool saved) { answers.push_back(saved); });
    bridge->prepareForTermination([&](bool saved) { answers.push_back(saved); });
    hold->open();
    runUntil([&] { return answers.size() == 2; });
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    EXPECT_EQ(onDisk().revision, 5) << "one recording for both";
}

// A quit whose recording is held back, while the account changes away and
// back (A → B → A): the recording still holds A's store, so the new binding
// finds the file locked. Once the recording lets go, its late result loads the
// recovery again, unless the page or an agent has changed the tabs since, or
// a quit has been let go on in the meantime.
TEST_F(RecoveryTest, ALateRecordingOfAnEarlierBindingLoadsTheRecoveryItHeldLocked) {
    const struct {
        const char* name;
        // Runs while the recording is still held; true when the recovery
        // must stay unloaded afterwards.
        std::function<bool()> meanwhile;
    } cases[] = {
        {"nothing changed", [] { return false; }},
        {"the page opened a tab",
         [this] {
             EXPECT_EQ(outcome(command("createTab")), "ok");
             return true;
         }},
        {"an agent opened a tab",
         [this] {
             place(Json{{"visible", false}, {"conversationId", "c-1"}});
             std::optional<Json> result;
             bridge->performAgent("run-1", "c-1", 7, Json{{"action", "new_tab"}}, [] { return true; },
                                  [&](Json r) { result = std::move(r); });
             EXPECT_TRUE(result && !result->contains("error")) << (result ? result->dump() : "unanswered");
             return true;
         }},
        {"a quit went on without recording",
         [this] {
             EXPECT_FALSE(bridge->quitSkipsRecording());
             EXPECT_EQ(quit(), false) << "the first quit without a store is refused";
             EXPECT_TRUE(bridge->quitSkipsRecording()) << "the next one goes on unrecorded, and says so";
             EXPECT_EQ(quit(), true);
             EXPECT_TRUE(bridge->recoveryFrozen());
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeRecovery();
        signedIn = "user-1";
        bind();
        ASSERT_EQ(bridge->recoveryError(), "");
        auto hold = std::make_shared<TestGate>();
        bridge->recoveryQueue().async([hold] { hold->wait(); });
        std::optional<bool> answer;
        bridge->prepareForTermination([&](bool saved) { answer = saved; });

        signedIn = "user-2";
        bind();
        EXPECT_EQ(answer, false) << "an account change ends the recording";
        signedIn = "user-1";
        bind();
        EXPECT_EQ(bridge->recoveryError(), "browser_recovery_locked");
        EXPECT_TRUE(bridge->tabs().userTabs("default").size() <= 1u) << "nothing restored while locked";

        const bool changed = c.meanwhile();
        const auto tabsBefore = bridge->tabs().list("default");
        const auto viewsBefore = bridge->views().size();
        hold->open();
        flushRecovery();

        if (changed) {
            EXPECT_EQ(bridge->recoveryError(), "browser_recovery_locked");
            const auto tabsAfter = bridge->tabs().list("default");
            ASSERT_EQ(tabsAfter.size(), tabsBefore.size());
            for (std::size_t i = 0; i < tabsAfter.size(); ++i) EXPECT_EQ(tabsAfter[i].id, tabsBefore[i].id);
            EXPECT_EQ(bridge->views().size(), viewsBefore) << "no view lost to a reload";
            for (const auto& [conversation, tab] : bridge->agentTabs()) {
                EXPECT_TRUE(bridge->tabs().contains(tab, "default")) << "the agent's tab is still known";
            }
        } else {
            EXPECT_EQ(bridge->recoveryError(), "");
            const auto restored = bridge->tabs().list("default");
            ASSERT_EQ(restored.size(), 3u);
            EXPECT_EQ(bridge->tabs().selected("default"), restored[1].id);
            ASSERT_EQ(stateTabs().size(), 3u) << "the page is told";
            EXPECT_EQ(stateTabs()[0]["restorationStatus"], "pending");
            // The recovery is bound again: the quit records into the file.
            bridge->cancelTerminationPreparation();
            ASSERT_EQ(outcome(command("createTab")), "ok");
            EXPECT_EQ(quit(), true);
            EXPECT_EQ(onDisk().revision, 5);
        }
        bridge->cancelTerminationPreparation();
        signedIn.reset();
        bind();
        std::filesystem::remove_all(accountFolder("user-1"));
    }
}

TEST_F(RecoveryTest, AFileHeldByAnotherStoreLeavesTheAccountWithoutRecovery) {
    std::filesystem::create_directories(recoveryFile().parent_path());
    auto other = Store::open(recoveryFile(), recoveryFile().parent_path().filename().string());
    ASSERT_TRUE(other.ok());
    bind();
    EXPECT_EQ(bridge->recoveryError(), "browser_recovery_locked");
    EXPECT_EQ(quit(), false);
}

}  // namespace
}  // namespace velmora::testing
