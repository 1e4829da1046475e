// The five diagnostics page methods of a public build against a recording
// store: argument checks, which thread does the store's work, and the
// folder's reveal through the shell's opener.
#include "host/HostTestSupport.h"
#include "support/FakeExternalOpener.h"

namespace velmora::testing {
namespace {

// A well formed UUID, which the run checks accept, unlike "run-1" below.
constexpr const char* kDiagnosticsRun = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Gives a public build a recording store and an opener that only notes what it was asked to
// reveal. The store may do its work on another thread, so tests go through answer() and do not
// read a reply straight after a call.
class DiagnosticsMethodsTest : public HostTest {
protected:
    Info info() override { return {{"VelmoraPublicV1", true}}; }
    void SetUp() override {
        HostTest::SetUp();
        makeHost();
        DesktopHostShellServices services;
        // Only a pointer is handed over; the fixture keeps owning the opener.
        services.opener = &opener;
        host->setShellServices(std::move(services));
    }
    // Calls a method from the packaged page and waits for its reply.
    Json answer(const std::string& method, const Json& args = Json::array()) {
        // Counted before the call, so that the wait ends with this call's reply and not with one
        // that was already there.
        const std::size_t before = replies().size();
        call(method, args);
        waitForReplies(before + 1);
        return lastReply();
    }
    std::vector<std::string> storeCalls() { return fakes.diagnostics->callLog(); }

    FakeExternalOpener opener;
};

TEST_F(DiagnosticsMethodsTest, PreferencesAnswerTheStoresSnapshot) {
    // An arbitrary mark: finding 42 in a reply shows that it came from the store's snapshot.
    fakes.diagnostics->snapshotValue["diskBytes"] = 42;
    EXPECT_EQ(answer("getDiagnosticsPreferences")["result"]["diskBytes"], 42);
    EXPECT_EQ(answer("setDiagnosticsPreferences", Json::array({Json{{"enabled", false}}}))["result"]["diskBytes"], 42);
    // Only a JSON boolean is accepted. The text "true" and the number 0 are refused, not
    // converted.
    for (const Json& args : {Json::array(), Json::array({Json{{"enabled", "true"}}}),
                             Json::array({Json{{"enabled", 0}}})}) {
        EXPECT_EQ(answer("setDiagnosticsPreferences", args)["error"], error("INVALID_INPUT", "Expected enabled."))
            << args.dump();
    }
    // Five calls were made but only two are logged, so the three refused ones never reached the
    // store.
    EXPECT_EQ(storeCalls(), (std::vector<std::string>{"snapshot", "setEnabled(false)"})) << "both off the main thread";

    // A switch that cannot be stored is the request's error.
    fakes.diagnostics->switchFailure =
        DesktopBridgeError{"DIAGNOSTICS_STORAGE_UNAVAILABLE", "The diagnostics setting could not be saved."};
    EXPECT_EQ(answer("setDiagnosticsPreferences", Json::array({Json{{"enabled", true}}}))["error"],
              error("DIAGNOSTICS_STORAGE_UNAVAILABLE", "The diagnostics setting could not be saved."));
}

TEST_F(DiagnosticsMethodsTest, ReadingChecksItsArgumentsFirst) {
    fakes.diagnostics->pageValue = Json{{"rows", Json::array({Json{{"at", 1}}})}, {"nextCursor", "5:0"}};
    struct Case {
        const char* name;
        Json args;
        std::optional<std::string> call;  // the store call, or nothing when refused
        Json error;
    };
    // In the log a "-" stands for an argument that was not passed on. The cursor limit is
    // inclusive: 64 bytes pass and 65 are refused. The two arguments treat a wrong type
    // differently: a cursor of 12 counts as absent, while a null runId refuses the call.
    const std::vector<Case> cases = {
        {"no arguments", Json::array(), "recent(600,-,-)", nullptr},
        {"cursor and run", Json::array({Json{{"cursor", "12:3"}, {"runId", kDiagnosticsRun}}}),
         std::string("recent(600,12:3,") + kDiagnosticsRun + ")", nullptr},
        {"64-byte cursor", Json::array({Json{{"cursor", std::string(64, '1')}}}),
         "recent(600," + std::string(64, '1') + ",-)", nullptr},
        {"65-byte cursor", Json::array({Json{{"cursor", std::string(65, '1')}}}), std::nullopt,
         error("INVALID_INPUT", "Invalid diagnostics cursor.")},
        {"a cursor that is no string", Json::array({Json{{"cursor", 12}}}), "recent(600,-,-)", nullptr},
        {"null run", Json::array({Json{{"runId", nullptr}}}), std::nullopt,
         error("INVALID_INPUT", "Invalid run identifier.")},
        {"run that is no UUID", Json::array({Json{{"runId", "run-1"}}}), std::nullopt,
         error("INVALID_INPUT", "Invalid run identifier.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows over the whole test, so each case looks only at what it added: one entry
        // when accepted, none when refused.
        const std::size_t before = storeCalls().size();
        Json reply = answer("readRunDiagnostics", c.args);
        auto calls = storeCalls();
        if (c.call) {
            EXPECT_EQ(reply["result"], fakes.diagnostics->pageValue);
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back(), *c.call) << "off the main thread, limit 600";
        } else {
            EXPECT_EQ(reply["error"], c.error);
            EXPECT_EQ(calls.size(), before);
        }
    }
}

TEST_F(DiagnosticsMethodsTest, RevealTakesASnapshotThenRevealsTheFolderOnce) {
    Json reply = answer("revealDiagnosticsFolder");
    EXPECT_EQ(reply["result"], (Json{{"ok", true}}));
    // Revealing asks the store for one snapshot and nothing else.
    EXPECT_EQ(storeCalls(), std::vector<std::string>{"snapshot"});
    EXPECT_EQ(opener.revealed, std::vector<std::filesystem::path>{"/diagnostics-folder"});
    opener.completeReveals();
    // Revealing must not turn into opening the folder.
    EXPECT_TRUE(opener.openedPaths.empty());

    // Without an opener nothing is revealed; the page is answered the same.
    host->setShellServices({});
    EXPECT_EQ(answer("revealDiagnosticsFolder")["result"], (Json{{"ok", true}}));
    // Still the one reveal from the first half of the test.
    EXPECT_EQ(opener.revealed.size(), 1u);
}

TEST_F(DiagnosticsMethodsTest, TransportIssuesAreRecordedAsRendererPhases) {
    // The lock ends with the lambda, so it is not held while the call below makes the store
    // record. The count marks where new rows begin.
    const std::size_t before = [&] {
        std::lock_guard<std::mutex> lock(fakes.diagnostics->mutex);
        return fakes.diagnostics->recorded.size();
    }();
    EXPECT_EQ(answer("recordRunTransportIssue", Json::array({Json{{"runId", kDiagnosticsRun}, {"code", 5}}}))["result"],
              (Json{{"ok", true}}));
    std::lock_guard<std::mutex> lock(fakes.diagnostics->mutex);
    // More rows may follow, so only growth is required; the row at the old count is the first new
    // one.
    ASSERT_GT(fakes.diagnostics->recorded.size(), before);
    const Json row = fakes.diagnostics->recorded[before];
    // The numeric code 5 from the page is not kept: the row has an empty code and the fixed phase.
    EXPECT_EQ(row, (Json{{"kind", "runtime_phase"}, {"runId", kDiagnosticsRun}, {"phase", "renderer_unconfirmed"},
                         {"code", ""}}));
}

TEST_F(DiagnosticsMethodsTest, NoStoreOutsideThePublicBuild) {
    // The build is changed first and the host made again after it, so that the new host starts
    // without the public setting.
    bundle().setInfo({});
    clearEvaluations();
    makeHost();
    EXPECT_EQ(host->publicDiagnostics(), nullptr);
    EXPECT_EQ(answer("getDiagnosticsPreferences")["error"],
              error("METHOD_DENIED", "Public diagnostics are not enabled."));
    // With no store, each method refuses with its own text, although the call comes from the
    // packaged page.
    EXPECT_EQ(answer("revealDiagnosticsFolder")["error"],
              error("METHOD_DENIED", "Run diagnostics require the packaged local UI."));
}

}  // namespace
}  // namespace velmora::testing
