// The app-library host tool: a run's reads go to the page's query function, its
// writes through the journal, an approval and a one-shot permit to the page's
// mutate function; a run that read web content confirms before each read; and
// no page call is waited for more than ten seconds.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "RunsTestSupport.h"
#include "runs/DesktopAppLibraryMutation.h"
#include "support/FakeClock.h"

namespace velmora::testing {
namespace {

// Both builders use this id, so two calls with the same builder in one test are the same operation
// to the journal. A test that needs a fresh write replaces operationId.
constexpr const char* kLibraryOperation = "3f2a1b0c-9d8e-4f7a-b6c5-d4e3f2a1b0c9";

// Returns the same value every time, so a test can compare what the page or the prompt received
// with a second call of this function. A create names no id and no expected revision.
Json createMutation() {
    return Json{{"collection", "copies"},
                {"action", "create"},
                {"operationId", kLibraryOperation},
                {"record", {{"title", "Spring sale"}, {"body", "Ten percent off."}}}};
}

// An update names its record and the revision it expects, and its record holds just the field that
// changes. The missing title is why the approval has to look the target up.
Json updateMutation() {
    return Json{{"collection", "copies"},
                {"action", "update"},
                {"operationId", kLibraryOperation},
                {"id", "copy-7"},
                {"expectedRevision", 2},
                {"record", {{"body", "Twenty percent off."}}}};
}

// The object a script or function call's JSON text stands for.
Json parsed(const std::string& text) { return json::parse(text).value_or(Json()); }

// Drives performAppLibrary for kRun in conversation conv-1 at generation 3. Tests change the run
// records or the fake permissions directly and then see which code comes back and how far the call
// got: prompt, journal, page or permit.
class AppLibraryToolTest : public RunsTest {
protected:
    // Revision 4 is the permission state the run starts under. A write approved at 4 is stopped
    // once the revision reads differently, so tests that change it put it back before the next
    // write.
    void SetUp() override {
        RunsTest::SetUp();
        permissions->revisionValue = 4;
        bindToolRun();
    }
    // Gives the host a journal that works in the folder it is handed, so repeated operations are
    // recognised within a test and journalExists() can look for the result on disk.
    void prepare(DesktopAgentHost::Components& c) override {
        c.libraryMutations = [](const std::filesystem::path& folder) {
            return std::make_shared<DesktopAppLibraryMutation>(folder);
        };
    }

    // Runs the tool on a worker, as a delivery does, while the main queue
    // runs; `step` runs on the main thread between drains.
    Json perform(const Json& input, const std::function<void()>& step = nullptr) {
        // The tool blocks until prompts and page calls are answered, and those answers need the
        // main queue to run. Calling it on the main thread is refused, as
        // AnInvalidWriteNeverReachesTheJournal shows.
        return onWorkerThread([&] { return runs().performAppLibrary(kRun, "conv-1", 3, input); },
                              [&](const std::function<bool()>& done) {
                                  runUntil(
                                      [&] {
                                          // Runs before the finished check, so a step can push the
                                          // fake clock or the page forward on each pass while the
                                          // worker is still blocked.
                                          if (step) step();
                                          return done();
                                      },
                                      20);
                              });
    }

    // The page's library: queries answer `query(input)`; writes claim their
    // permit (the answer kept in `claims`) and answer `write(input, envelope)`.
    void pageLibrary() {
        // Scripts that are not a library query get JSON null and are not recorded, so `queries`
        // counts the library reads alone.
        webView->setScriptResponder([this](const std::string& script) -> Result<std::string> {
            const std::string prefix = "window.Velmora.AppLibrary.query(";
            if (script.rfind(prefix, 0) != 0 || script.back() != ')') return json::write(Json(nullptr)).value();
            // Cuts the argument out of the call. The prefix is 32 characters, so for a
            // 40-character script ending in ({"a":1}) this takes 40 - 32 - 1 = 7 characters from
            // position 32, which is {"a":1} without the closing bracket.
            queries.push_back(parsed(script.substr(prefix.size(), script.size() - prefix.size() - 1)));
            // `query` is looked up when the script runs, so a test may set or replace it after
            // pageLibrary() has been called.
            Json answer = query ? query(queries.back()) : Json{{"items", Json::array()}};
            return json::write(answer).value();
        });
        webView->setFunctionResponder([this](const FakeWebView::FunctionCall& call) -> Result<std::string> {
            const Json& envelope = call.arguments["envelope"];
            // A receipt query comes without a nonce and must not try to claim. Where there is one,
            // the claim is made before the answer is given, while the tool is still waiting for
            // this call and the permit is still open.
            if (envelope.contains("nonce")) {
                claims.push_back(runs().claimAppLibraryWrite(Json{{"nonce", envelope["nonce"]},
                                                                   {"operationKey", envelope["operationKey"]},
                                                                   {"digest", envelope["digest"]}}));
            }
            Json answer = write ? write(call.arguments["input"], envelope)
                                : Json{{"status", "committed"}, {"id", "copy-1"}};
            return json::write(answer).value();
        });
    }
    // Answers every approval with `allow` (and reports revision 4).
    void approveAll(bool allow = true) {
        permissions->decide = [allow](const std::string&, const Json&) { return allow; };
    }
    std::vector<std::string> askedTools() {
        std::vector<std::string> tools;
        for (const auto& asked : permissions->askedSoFar()) tools.push_back(asked.tool);
        return tools;
    }
    // The journal's place on disk appears once a write has passed the checks, so its absence
    // proves that a refusal came before the journal was touched.
    bool journalExists() const {
        return std::filesystem::exists(host->applicationSupportURL() / "desktop-agent" / "app-library-mutations-v1");
    }

    // Left unset, it makes the page answer with an empty item list.
    std::function<Json(const Json&)> query;
    // Left unset, it makes the page report a commit. It runs after the permit was claimed.
    std::function<Json(const Json&, const Json&)> write;
    // Inputs in the order the page received them. A call refused before the page leaves no entry
    // here.
    std::vector<Json> queries;
    // Answers to the permit claims, in order. A write without a permit adds none.
    std::vector<Json> claims;
};

TEST_F(AppLibraryToolTest, AQueryIsAnsweredByThePageWithinItsLimits) {
    pageLibrary();
    query = [](const Json&) { return Json{{"items", Json::array({Json{{"id", "copy-1"}}})}}; };
    EXPECT_EQ(perform(Json{{"collection", "copies"}, {"action", "list"}}),
              (Json{{"items", Json::array({Json{{"id", "copy-1"}}})}}));
    ASSERT_EQ(queries.size(), 1u);
    // The input reaches the page unchanged, with no run or conversation added to it.
    EXPECT_EQ(queries[0], (Json{{"collection", "copies"}, {"action", "list"}}));
    EXPECT_TRUE(askedTools().empty()) << "a run that read no web page is not asked";

    // 8,000 bytes of input are sent; 8,001 are not.
    const std::string frame = json::write(Json{{"q", ""}}).value();
    // The frame {"q":""} is 8 bytes, so 7,992 letters make exactly 8,000 bytes and the next call's
    // 7,993 make 8,001.
    EXPECT_EQ(perform(Json{{"q", std::string(8000 - frame.size(), 'x')}}).count("items"), 1u);
    EXPECT_EQ(perform(Json{{"q", std::string(8001 - frame.size(), 'x')}}),
              (Json{{"isError", true}, {"code", "APP_LIBRARY_UNAVAILABLE"}}));
    // The list and the 8,000-byte query reached the page. The longer one was turned away before
    // any script ran.
    EXPECT_EQ(queries.size(), 2u);

    const Json unavailable{{"isError", true}, {"code", "APP_LIBRARY_UNAVAILABLE"}};
    struct Case {
        const char* name;
        std::function<Json(const Json&)> answer;
    };
    // An answer has to be a JSON object of at most 100,000 bytes. The frame {"t":""} is 8 bytes,
    // so 99,993 letters make 100,001, one too many, while the 99,992 used below fit exactly.
    const std::vector<Case> unusable = {
        {"an array", [](const Json&) { return Json::array({1}); }},
        {"a string", [](const Json&) { return Json("done"); }},
        {"null (a promise has no JSON form)", [](const Json&) { return Json(nullptr); }},
        {"100,001 bytes", [](const Json&) { return Json{{"t", std::string(100001 - 8, 'x')}}; }},
    };
    for (const auto& c : unusable) {
        SCOPED_TRACE(c.name);
        query = c.answer;
        EXPECT_EQ(perform(Json{{"action", "list"}}), unavailable);
    }
    query = [](const Json&) { return Json{{"t", std::string(100000 - 8, 'x')}}; };
    EXPECT_EQ(perform(Json{{"action", "list"}}).count("t"), 1u) << "100,000 bytes are an answer";

    // A script that fails gives the same code as an unusable answer, and the page's own error text
    // does not reach the run.
    webView->setScriptResponder([](const std::string&) -> Result<std::string> {
        return fail("SCRIPT_FAILED", "ReferenceError");
    });
    EXPECT_EQ(perform(Json{{"action", "list"}}), unavailable);
}

TEST_F(AppLibraryToolTest, AQueryOfARunNoLongerBoundOrWithoutAPageIsUnavailable) {
    pageLibrary();
    const Json unavailable{{"isError", true}, {"code", "APP_LIBRARY_UNAVAILABLE"}};
    // The binding now names another conversation than the conv-1 of the call, so the call is
    // refused before the page is asked.
    runs().records().browserRuns[kRun].conversation = "conv-2";
    EXPECT_EQ(perform(Json{{"action", "list"}}), unavailable);
    runs().records().browserRuns[kRun].conversation = "conv-1";

    // The run stops while the page works: its answer is not used.
    query = [this](const Json&) {
        // The stop is recorded while the page is answering. The tool therefore has to check the
        // binding again after the answer, not just before the query.
        runs().records().cancelledStarts.insert(kRun);
        return Json{{"items", Json::array()}};
    };
    EXPECT_EQ(perform(Json{{"action", "list"}}), unavailable);
    // One query from two calls: the mismatched conversation was refused first, and the stopped run
    // lost an answer the page had already given.
    EXPECT_EQ(queries.size(), 1u);
    // Clears the stop so that the missing page is the sole reason for the next refusal.
    runs().records().cancelledStarts.clear();

    webView.reset();
    EXPECT_EQ(perform(Json{{"action", "list"}}), unavailable);
}

TEST_F(AppLibraryToolTest, ARunThatReadAWebPageConfirmsEveryRead) {
    pageLibrary();
    // Marks the run as one that has read web content. The browser tool sets the same record, which
    // is how one tool's use changes what the other asks.
    runs().records().webReadLibraryRuns.insert(kRun);
    approveAll(false);
    EXPECT_EQ(perform(Json{{"action", "list"}}),
              (Json{{"isError", true},
                    {"code", "APP_LIBRARY_DECLINED"},
                    {"message", "The user declined reading application data after this task opened a web page. "
                                "Continue without it and do not retry."}}));
    // The read confirmation also comes before a write, and declining it makes the write invalid.
    // The prompts checked below include this one as app_library, not as app_library_write.
    EXPECT_EQ(perform(Json{{"mutation", createMutation()}}),
              (Json{{"isError", true}, {"code", "APP_MUTATION_INVALID"}}));
    EXPECT_TRUE(queries.empty());
    EXPECT_TRUE(webView->functionCalls().empty());

    approveAll(true);
    EXPECT_EQ(perform(Json{{"action", "list"}}).count("items"), 1u);
    EXPECT_EQ(perform(Json{{"action", "list"}}).count("items"), 1u);
    const auto asked = permissions->askedSoFar();
    // The four are the declined read, the declined write and the two approved reads. An approval
    // covers one call, so the second read asks again.
    ASSERT_EQ(asked.size(), 4u) << "asked again every time, nothing remembered";
    for (const auto& a : asked) {
        EXPECT_EQ(a.tool, "app_library");
        // The prompt says nothing about what would be read, and it captures no permission state,
        // unlike the approval of a write.
        EXPECT_EQ(a.input, Json::object());
        EXPECT_FALSE(a.captures);
    }
}

TEST_F(AppLibraryToolTest, AWriteIsJournaledApprovedAndClaimedOnce) {
    pageLibrary();
    approveAll();
    // Filled in by the page's responder and checked after the call, when the tool has returned.
    Json sentEnvelope;
    write = [&](const Json& input, const Json& envelope) {
        EXPECT_EQ(input, createMutation());
        sentEnvelope = envelope;
        return Json{{"status", "committed"}, {"id", "copy-1"}};
    };
    const Json result = perform(Json{{"mutation", createMutation()}});
    EXPECT_EQ(json::string(result, "status"), "committed") << result;

    ASSERT_EQ(webView->functionCalls().size(), 1u);
    EXPECT_EQ(webView->functionCalls()[0].body, "return await window.Velmora.AppLibrary.mutate(input, envelope)");
    // The envelope ties the write to its run, conversation and generation. The page hands back the
    // nonce, operation key and digest to claim the permit.
    EXPECT_EQ(sentEnvelope["runId"], kRun);
    EXPECT_EQ(sentEnvelope["conversationId"], "conv-1");
    EXPECT_EQ(sentEnvelope["generation"], 3);
    EXPECT_TRUE(sentEnvelope["nonce"].is_string());
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0]["allowed"], true) << claims[0];
    // Claiming removes the permit, so the same nonce has nothing left to claim.
    EXPECT_TRUE(runs().records().appWriteClaims.empty());

    const auto asked = permissions->askedSoFar();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].tool, "app_library_write");
    // The prompt shows a create exactly as it was sent, since there is no existing target to
    // describe.
    EXPECT_EQ(asked[0].input, createMutation());
    EXPECT_TRUE(asked[0].captures);

    // The same operation again: its receipt, with no new approval or permit.
    write = [](const Json&, const Json& envelope) {
        EXPECT_EQ(envelope.count("nonce"), 0u) << "a receipt query carries no permit";
        return Json{{"status", "committed"}, {"id", "copy-1"}};
    };
    // The operation id is in the journal by now, so the page is asked for the receipt without a
    // nonce. The responder then makes no claim, and both counts below stay at 1.
    EXPECT_EQ(json::string(perform(Json{{"mutation", createMutation()}}), "status"), "committed");
    EXPECT_EQ(permissions->askedSoFar().size(), 1u);
    EXPECT_EQ(claims.size(), 1u);
}

TEST_F(AppLibraryToolTest, AnInvalidWriteNeverReachesTheJournal) {
    pageLibrary();
    approveAll();
    const Json invalid{{"isError", true}, {"code", "APP_MUTATION_INVALID"}};
    // A mutation has to be the sole key of the input. With `note` beside it the whole call is
    // invalid, not treated as a query.
    EXPECT_EQ(perform(Json{{"mutation", createMutation()}, {"note", "x"}}), invalid);
    Json noId = createMutation();
    noId.erase("operationId");
    // Without an operation id there is nothing to recognise a repeat by, so the write is refused
    // before it is recorded.
    EXPECT_EQ(perform(Json{{"mutation", noId}}), invalid);
    // On the main thread a write is refused and a query declined.
    EXPECT_EQ(runs().performAppLibrary(kRun, "conv-1", 3, Json{{"mutation", createMutation()}}), invalid);
    EXPECT_EQ(json::string(runs().performAppLibrary(kRun, "conv-1", 3, Json{{"action", "list"}}), "code"),
              "APP_LIBRARY_DECLINED");
    // A run without a host-tool binding has no owner.
    runs().records().browserRuns.erase(kRun);
    EXPECT_EQ(perform(Json{{"mutation", createMutation()}}), invalid);
    // Checked after all the refusals together: none of them left a journal or showed a prompt.
    EXPECT_FALSE(journalExists());
    EXPECT_TRUE(permissions->askedSoFar().empty());
}

TEST_F(AppLibraryToolTest, AnUpdateShowsItsTargetInTheApproval) {
    pageLibrary();
    approveAll();
    query = [](const Json&) {
        return Json{{"title", "Spring sale"}, {"text", "Ten percent off."}, {"updatedAt", "2024-03-05T08:30:00.250Z"}};
    };
    EXPECT_EQ(json::string(perform(Json{{"mutation", updateMutation()}}), "status"), "committed");
    ASSERT_EQ(queries.size(), 1u);
    // The tool reads the target through the page before it asks, with a limit of 160 on the text
    // it wants back for the preview.
    EXPECT_EQ(queries[0], (Json{{"collection", "copies"}, {"action", "read"}, {"id", "copy-7"}, {"limit", 160}}));
    auto asked = permissions->askedSoFar();
    ASSERT_EQ(asked.size(), 1u);
    // The page's title, text and time become target fields in the prompt, next to the fields of
    // the update itself.
    EXPECT_EQ(asked[0].input["targetTitle"], "Spring sale");
    EXPECT_EQ(asked[0].input["targetPreview"], "Ten percent off.");
    const std::string when = json::string(asked[0].input, "targetUpdatedAt").value_or("");
    // Just the year is looked for, so the test does not depend on how the rest of the time is
    // written.
    EXPECT_NE(when.find("2024"), std::string::npos) << when;
    EXPECT_EQ(asked[0].input["id"], "copy-7");

    // A target that cannot be read: the default title, no preview, no time.
    runs().records().appWriteClaims.clear();
    query = [](const Json&) { return Json{{"updatedAt", "2024-03-05T08:30:00Z"}}; };
    Json other = updateMutation();
    // With the first id the journal would answer from its receipt and no second prompt would
    // appear to look at.
    other["operationId"] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    EXPECT_EQ(json::string(perform(Json{{"mutation", other}}), "status"), "committed");
    asked = permissions->askedSoFar();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].input["targetTitle"], "文案库内容");
    EXPECT_EQ(asked[1].input.count("targetPreview"), 0u);
    EXPECT_EQ(asked[1].input.count("targetUpdatedAt"), 0u) << "a time without fractions is not shown";
}

TEST_F(AppLibraryToolTest, APermissionChangeAfterTheApprovalStopsTheWrite) {
    pageLibrary();
    // The user agrees, but the revision moves from 4 to 5 after the approval captured it. The tool
    // compares the two before it calls the page, so the approval no longer counts.
    permissions->decide = [this](const std::string&, const Json&) {
        permissions->revisionAfterCapture = 5;
        return true;
    };
    EXPECT_EQ(perform(Json{{"mutation", createMutation()}}),
              (Json{{"isError", true}, {"code", "APP_MUTATION_CANCELLED"}}));
    EXPECT_TRUE(webView->functionCalls().empty());

    // Signed out while the page writes: the permit is refused.
    permissions->revisionAfterCapture.reset();
    permissions->revisionValue = 4;
    approveAll();
    write = [](const Json&, const Json&) { return Json{{"status", "committed"}}; };
    webView->setFunctionResponder([this](const FakeWebView::FunctionCall& call) -> Result<std::string> {
        // The sign-out comes after the permit was issued and before it is claimed. This shows that
        // the claim checks the account itself and does not rely on the approval.
        fakes.account->signedIn = false;
        const Json& envelope = call.arguments["envelope"];
        claims.push_back(runs().claimAppLibraryWrite(
            Json{{"nonce", envelope["nonce"]}, {"operationKey", envelope["operationKey"]}, {"digest", envelope["digest"]}}));
        return Result<std::string>(std::string(R"({"isError":true,"code":"APP_WRITE_NOT_ALLOWED"})"));
    });
    Json second = createMutation();
    // A new id keeps the cancelled first write in the journal from deciding this one.
    second["operationId"] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    (void)perform(Json{{"mutation", second}});
    // One claim in the whole test, because the first write was stopped before the page was called.
    ASSERT_EQ(claims.size(), 1u);
    // The refusal carries no reason, just that the write is not allowed.
    EXPECT_EQ(claims[0], (Json{{"allowed", false}}));
}

TEST_F(AppLibraryToolTest, TheLibraryDeliverySpeaksItsOwnActionsAndRunsTheTool) {
    pageLibrary();
    // The fake delivery asks for work under the browser's action name. The request that leaves
    // must carry app-library.pending instead, or the library would take the browser's calls.
    libraryDelivery->pendingAction = "browser.pending";
    libraryDelivery->pendingInput = Json{{"action", "list"}};
    // Polled from a worker because the poll runs the tool, which waits for the main thread.
    onWorker([&] {
        host->hostToolPolls().pollAppLibrary(kRun, 3);
        return Json();
    });
    EXPECT_TRUE(requestsOf("browser.pending").empty());
    const auto sent = requestsOf("app-library.pending");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].generationOverride, 3);
    // With `query` unset the page answers an empty list, and that answer is what the delivery
    // receives back.
    EXPECT_EQ(libraryDelivery->performed, (Json{{"items", Json::array()}}));
}

class AppLibraryToolClockTest : public AppLibraryToolTest {
protected:
    // As a fixture member it is built before SetUp runs, so the host and its waits use the fake
    // time from the start.
    ScopedFakeClock clock_;
};

TEST_F(AppLibraryToolClockTest, APageThatNeverAnswersIsGivenTenSeconds) {
    approveAll();
    // The page never answers a query: unavailable after ten seconds.
    Json answer = perform(Json{{"action", "list"}}, [this] {
        // Time moves when the query is already waiting in the page, so the limit cannot run out
        // before the call was made.
        if (webView->pendingEvaluations() > 0) clock_.advance(1);
    });
    EXPECT_EQ(answer, (Json{{"isError", true}, {"code", "APP_LIBRARY_UNAVAILABLE"}}));

    // Nor a write: its outcome is unknown and every permit of the run goes.
    runs().records().appWriteClaims["other-write"] =
        DesktopRuns::AppWriteClaim{kRun, "conv-1", "user-1", 3, 4, 0, "k", "d"};
    runs().records().appWriteClaims["other-run"] =
        DesktopRuns::AppWriteClaim{"run-2", "conv-1", "user-1", 3, 4, 0, "k", "d"};
    // The write's own permit joins the two planted above. The timeout must remove it and
    // other-write, which belong to this run, and leave other-run.
    answer = perform(Json{{"mutation", createMutation()}}, [this] {
        if (webView->pendingFunctionCalls() > 0) clock_.advance(1);
    });
    EXPECT_EQ(json::string(answer, "code"), "APP_MUTATION_UNKNOWN") << answer;
    // Waits for the removal instead of checking at once, since it may reach the main queue after
    // the tool has returned.
    runUntil([&] { return runs().records().appWriteClaims.size() == 1; });
    EXPECT_EQ(runs().records().appWriteClaims.count("other-run"), 1u);
    // The page answers late: nothing changes.
    EXPECT_TRUE(webView->completeNextFunctionCall(std::string(R"({"status":"committed"})")));
    dispatch::drainMain();
    EXPECT_EQ(runs().records().appWriteClaims.size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
