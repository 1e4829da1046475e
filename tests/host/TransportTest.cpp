// Replies, events, error mapping and the run-activity stage records.
#include <cmath>
#include <thread>

#include "base/SystemLog.h"
#include "interfaces/HostError.h"
#include "interfaces/RunPage.h"
#include "host/HostTestSupport.h"

namespace velmora::testing {
namespace {

// Checks how the host turns results, errors and events into scripts for the page, and what it
// records on the way. Replies go through resolve or reject, which settle the pending start, inform
// the scheduled tasks and add stage records before the script is evaluated. These calls may come
// from any thread; the script is evaluated when the main queue runs, so tests call drainMain
// before looking. A value that cannot be written as JSON turns a reply into a fixed error and
// drops an event. Run pages, which hold their events apart from the other members, must come out
// as the same text as the plain value.
constexpr char kRunId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

class TransportTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        makeHost();
    }
    // A reference to the host's live list, so it must not be kept across makeHost or host.reset().
    const std::vector<Json>& stages() { return host->state().startupStages; }
};

// Only the first element of an array counts, and only if it is an object. A bare object is taken
// as it is, and everything else gives an empty object, so callers need not check the shape
// themselves.
TEST(FirstObjectTest, PicksTheArgumentObject) {
    struct Case {
        const char* args;  // nullptr: "args" missing
        const char* expected;
    };
    const Case cases[] = {
        {R"([{"a":1}])", R"({"a":1})"},
        {R"([{"a":1},{"b":2}])", R"({"a":1})"},
        {R"({"a":1})", R"({"a":1})"},
        {R"(["x"])", "{}"},
        {"[]", "{}"},
        {R"([["nested"]])", "{}"},
        {"null", "{}"},
        {"7", "{}"},
        {R"("text")", "{}"},
        {nullptr, "{}"},
    };
    for (const auto& c : cases) {
        // Keeps two inputs apart: the text "null" parses to a JSON null and is passed by address,
        // while missing arguments are passed as a null pointer.
        std::optional<Json> args = c.args ? json::parse(c.args) : std::nullopt;
        EXPECT_EQ(DesktopAgentHost::firstObject(args ? &*args : nullptr), json::parse(c.expected).value())
            << (c.args ? c.args : "(missing)");
    }
}

// Six sources pass their code and message on to the page. The other five, with Other among them,
// are replaced by one fixed pair, so their own text does not reach it.
TEST(ErrorPayloadTest, OnlyNamedComponentErrorsKeepTheirText) {
    struct Case {
        ErrorSource source;
        bool keeps;
    };
    const Case cases[] = {
        {ErrorSource::DesktopBridge, true},      {ErrorSource::ScheduledTasks, true},
        {ErrorSource::MCPConfiguration, true},   {ErrorSource::SkillStore, true},
        {ErrorSource::HostSkillCatalog, true},   {ErrorSource::ProviderCredential, true},
        {ErrorSource::Ferrow, false},            {ErrorSource::ImageText, false},
        {ErrorSource::InspirationTranscription, false}, {ErrorSource::AppLibraryMutation, false},
        {ErrorSource::Other, false},
    };
    for (const auto& c : cases) {
        auto [code, message] = DesktopAgentHost::errorPayload(HostError(c.source, "OWN_CODE", "Own message."));
        if (c.keeps) {
            EXPECT_EQ(code, "OWN_CODE");
            EXPECT_EQ(message, "Own message.");
        } else {
            EXPECT_EQ(code, "DESKTOP_AGENT_FAILED");
            EXPECT_EQ(message, "The desktop agent failed closed.");
        }
    }
}

TEST_F(TransportTest, EnvelopesHaveExactlyTheirMembers) {
    host->resolve("native-1-1", Json{{"value", 1}});
    host->reject(std::string("native-1-2"), DesktopBridgeError{"SOME_CODE", "Some message."});
    // Without an id there is no promise to settle, so nothing is sent: three calls give two
    // replies.
    host->reject(std::nullopt, DesktopBridgeError{"SOME_CODE", "Some message."});
    dispatch::drainMain();

    auto all = replies();
    ASSERT_EQ(all.size(), 2u);
    // Whole objects are compared, so an extra member, such as a null "error" beside a result,
    // would fail the test.
    EXPECT_EQ(all[0], json::parse(R"({"id":"native-1-1","ok":true,"result":{"value":1}})").value());
    EXPECT_EQ(all[1],
              json::parse(R"({"id":"native-1-2","ok":false,"error":{"code":"SOME_CODE","message":"Some message."}})")
                  .value());
    // The reply is written straight into the script as the argument of one function call, not as a
    // quoted string that the page would have to parse.
    EXPECT_TRUE(webView->evaluatedScripts()[0].starts_with("window.__velmoraDesktopAgentReceive({"));
    EXPECT_TRUE(webView->evaluatedScripts()[0].ends_with("});"));
}

TEST_F(TransportTest, ReplyAndRejectClearThePendingStart) {
    // "a" is resolved and "b" rejected, and each leaves the set. The rejection without an id
    // removes nothing, so "c" remains.
    fakes.runs->pendingStartRequests = {"a", "b", "c"};
    host->resolve("a", Json(nullptr));
    host->reject(std::string("b"), DesktopBridgeError{"X", "Y."});
    host->reject(std::nullopt, DesktopBridgeError{"X", "Y."});
    dispatch::drainMain();
    EXPECT_EQ(fakes.runs->pendingStartRequests, std::set<std::string>{"c"});
}

// A reply that cannot be written still settles the page's promise, with the
// failed-closed error; an event that cannot be written is logged, not sent.
TEST_F(TransportTest, UnwritableRepliesFailClosedAndUnwritableEventsAreLogged) {
    std::mutex logMutex;
    std::vector<std::string> logged;
    // The sink holds references to the two locals above, so it has to be taken out again before
    // the test ends.
    setSystemLogSink([&](LogLevel, std::string_view line) {
        std::lock_guard lock(logMutex);
        logged.emplace_back(line);
    });
    // JSON has no number for NaN or infinity, and the byte strings below are not valid UTF-8: 0xff
    // occurs in no UTF-8 text, and 0xc3 must be followed by a continuation byte.
    host->resolve("nan", Json{{"n", std::nan("")}});
    host->resolve("inf", Json{{"n", INFINITY}});
    host->resolve("utf8", Json{{"s", std::string("\xff\xfe")}});
    // An unwritable message costs the rejection its own code too: the page gets
    // DESKTOP_AGENT_FAILED instead of SOME_CODE.
    host->reject(std::string("message"), DesktopBridgeError{"SOME_CODE", std::string("No \xc3 here.")});
    // Goes past resolve with a finished envelope; its id must still be found so that the right
    // promise is settled.
    host->sendToJavaScript(Json{{"id", "envelope"}, {"ok", true}, {"result", std::string("\xc3")}});
    host->emit(Json{{"kind", "x"}, {"s", std::string("\xc3")}});
    // Sent last to show that the earlier failures do not hold up later deliveries.
    host->resolve("fine", Json(1));
    dispatch::drainMain();
    setSystemLogSink(nullptr);

    const Json failedClosed = {{"code", "DESKTOP_AGENT_FAILED"}, {"message", "The desktop agent failed closed."}};
    auto all = replies();
    // Five failed-closed replies and "fine" make six. The six log lines are those five and the
    // event; "fine" logs nothing, so the event's line is the last.
    ASSERT_EQ(all.size(), 6u);
    const char* ids[] = {"nan", "inf", "utf8", "message", "envelope"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(all[i], (Json{{"id", ids[i]}, {"ok", false}, {"error", failedClosed}})) << ids[i];
    }
    EXPECT_EQ(all[5], (Json{{"id", "fine"}, {"ok", true}, {"result", 1}}));
    EXPECT_TRUE(events().empty());
    ASSERT_EQ(logged.size(), 6u);
    EXPECT_EQ(logged.back(), "A page event could not be written as JSON and was not sent (kind x).");
}

// A result counts as a run's only if its runId has the right form: "abc" is ignored even with
// terminal true. Text or tool events give "first_run_activity" and a status event gives nothing.
// One element that is not an object, like "x", spoils the whole events list. "terminal" must be
// the boolean true, and a generation that is missing or not a number is recorded as 0.
TEST_F(TransportTest, RunResultsFeedTheScheduledTasksAndTheStageRecords) {
    struct Case {
        const char* result;
        bool observed;
        std::vector<std::pair<std::string, std::int64_t>> stages;  // stage name, generation
    };
    const std::string id = kRunId;
    const Case cases[] = {
        {R"({"runId":"abc","terminal":true})", false, {}},
        {R"({"runId":"RUN","events":[{"type":"text_delta"}]})", true, {{"first_run_activity", 0}}},
        {R"({"runId":"RUN","events":[{"type":"tool_start"}],"generation":4})", true, {{"first_run_activity", 4}}},
        {R"({"runId":"RUN","events":[{"type":"status"}]})", true, {}},
        {R"({"runId":"RUN","events":[{"type":"text_delta"},"x"]})", true, {}},
        {R"({"runId":"RUN","terminal":true,"generation":7})", true, {{"run_terminal", 7}}},
        {R"({"runId":"RUN","terminal":true})", true, {{"run_terminal", 0}}},
        {R"({"runId":"RUN","terminal":"yes","generation":"7"})", true, {}},
        {R"({"runId":"RUN","terminal":true,"generation":"7"})", true, {{"run_terminal", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        std::string text = c.result;
        // Puts the real id in place of the three letters RUN. The search is case-sensitive, so it
        // does not hit the "runId" name, and the "abc" row stays as it is.
        if (auto at = text.find("RUN"); at != std::string::npos) text.replace(at, 3, id);
        // The same result as a whole value and as a run's page with its
        // events apart.
        for (const bool asPage : {false, true}) {
            SCOPED_TRACE(asPage ? "page" : "whole");
            // Both lists are emptied for each pass. The history keeps a record only once, so the
            // page pass would otherwise add nothing and its check would prove nothing.
            fakes.scheduledTasks->observed.clear();
            host->state().startupStages.clear();
            const Json result = json::parse(text).value();
            if (asPage) {
                host->resolve("r", RunPage(result), nullptr);
            } else {
                host->resolve("r", result);
            }
            dispatch::drainMain();
            ASSERT_EQ(fakes.scheduledTasks->observed.size(), c.observed ? 1u : 0u);
            if (c.observed && asPage) {
                // The scheduled tasks get the page with its events put back in, not the members
                // alone.
                EXPECT_EQ(fakes.scheduledTasks->observed[0].second, RunPage(result).json());
            }
            ASSERT_EQ(stages().size(), c.stages.size());
            for (std::size_t i = 0; i < c.stages.size(); ++i) {
                EXPECT_EQ(stages()[i], (Json{{"stage", c.stages[i].first},
                                             {"state", "complete"},
                                             {"runId", id},
                                             {"generation", c.stages[i].second}}));
            }
        }
    }
}

// A run's page is written with its shared events spliced in where its
// "events" member stands: the page sees the very text of the page made
// whole, and a page that cannot be written fails closed like any reply.
TEST_F(TransportTest, RunPagesReachThePageAsTheTextOfThePageMadeWhole) {
    const struct {
        const char* name;
        const char* whole;
    } cases[] = {
        {"events between members", R"({"runId":"r","events":[{"sequence":2,"type":"text_delta","text":"a\"b\n\u00e9 \u4f60"}],"generation":3})"},
        {"events last", R"({"status":"running","terminal":false,"events":[{"sequence":1},{"sequence":2,"type":"done"}]})"},
        {"no events", R"({"runId":"r","events":[],"transportError":{"code":"X"}})"},
        {"events first", R"({"events":[[1,2],null,"x",3.5],"k":{"nested":{"events":null}}})"},
        {"names to escape", R"({"qu\"ote":1,"\u00fc\n":[true],"events":[{"":""}],"\\":false})"},
        {"no events member", R"({"runId":"r","terminal":true})"},
        {"not an object", R"([1,2])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json whole = json::parse(c.whole).value();
        RunPage page(whole);
        // Adds a member after the page was built, so the splice has to cope with members that came
        // later than the events.
        page.members["browserFinal"] = Json{{"closed", true}};
        const Json expected = page.json();
        // Leaves out the last two rows, which have no events member whose place could be compared.
        if (whole.is_object() && whole.contains("events")) {
            // The events stay where they stood among the members.
            Json reordered = whole;
            reordered["browserFinal"] = Json{{"closed", true}};
            // Comparing the dumped text makes the order of the members count.
            EXPECT_EQ(expected.dump(), reordered.dump());
        }
        std::string text;
        ASSERT_TRUE(page.appendTo(text));
        // The spliced text has to match the ordinary writer byte for byte, escapes included.
        EXPECT_EQ(text, json::write(expected).value());

        const std::size_t before = evaluatedCount();
        host->resolve("page", std::move(page), nullptr);
        host->resolve("whole", expected);
        dispatch::drainMain();
        ASSERT_EQ(evaluatedCount(), before + 2);
        const auto& scripts = webView->evaluatedScripts();
        // The page was sent first, so it is the last script but one. It is copied because the id
        // in it is changed below.
        std::string spliced = scripts[scripts.size() - 2];
        const std::string made = scripts.back();
        const auto id = spliced.find("\"page\"");
        ASSERT_NE(id, std::string::npos);
        // The two replies differ only in their id. The six characters of "page" with its quotes
        // are replaced, after which the scripts must be equal.
        spliced.replace(id, 6, "\"whole\"");
        EXPECT_EQ(spliced, made);
    }

    // An event that cannot be written leaves nothing half written.
    RunPage bad(Json{{"runId", "r"}, {"events", Json::array({Json{{"n", 1}}, Json{{"s", std::string("\xff")}}})}});
    std::string text = "kept";
    EXPECT_FALSE(bad.appendTo(text));
    EXPECT_EQ(text, "kept");
    host->resolve("bad", std::move(bad), nullptr);
    dispatch::drainMain();
    EXPECT_EQ(replies().back(), (Json{{"id", "bad"},
                                      {"ok", false},
                                      {"error", {{"code", "DESKTOP_AGENT_FAILED"},
                                                 {"message", "The desktop agent failed closed."}}}}));
}

TEST_F(TransportTest, StageRecordsAreKeptOnceAndAtMostSixtyFour) {
    // Two replies of the same run would give the same record twice; the second is not added.
    Json active = {{"runId", kRunId}, {"events", Json::array({Json{{"type", "text_delta"}}})}};
    host->resolve("a", active);
    host->resolve("b", active);
    dispatch::drainMain();
    EXPECT_EQ(stages().size(), 1u);

    host->state().startupStages.clear();
    // Fills the history to its limit directly. The next record makes 65, so the oldest, "s0", is
    // dropped and "s1" moves to the front.
    for (int i = 0; i < 64; ++i) host->state().startupStages.push_back(Json{{"stage", "s" + std::to_string(i)}});
    host->resolve("c", Json{{"runId", kRunId}, {"terminal", true}});
    dispatch::drainMain();
    ASSERT_EQ(stages().size(), 64u);
    EXPECT_EQ(stages().front()["stage"], "s1");
    EXPECT_EQ(stages().back()["stage"], "run_terminal");
}

TEST_F(TransportTest, TheReplyArrivesAfterTheStateItChanged) {
    fakes.runs->pendingStartRequests = {"start"};
    // Starts with a value that the host never sets, so an empty set at the end also proves that
    // the probe was called.
    std::set<std::string> pendingWhenDelivered{"unset"};
    std::size_t stagesWhenDelivered = 0;
    // Inspect host state at the moment the reply is evaluated.
    struct Probe : NullWebView {
        std::function<void()> onEvaluate;
        // Runs at the moment of delivery and never calls the completion callback.
        void evaluateScript(const std::string&, std::function<void(Result<std::string>)>) override { onEvaluate(); }
    };
    auto probe = std::make_shared<Probe>();
    probe->onEvaluate = [&] {
        pendingWhenDelivered = fakes.runs->pendingStartRequests;
        stagesWhenDelivered = host->state().startupStages.size();
    };
    host->attach(probe, window);
    // From another thread, the changes to the state must still come before the delivery.
    std::thread background([&] { host->resolve("start", Json{{"runId", kRunId}, {"terminal", true}}); });
    background.join();
    dispatch::drainMain();
    EXPECT_TRUE(pendingWhenDelivered.empty());
    EXPECT_EQ(stagesWhenDelivered, 1u);
    EXPECT_EQ(fakes.scheduledTasks->observed.size(), 1u);
}

TEST_F(TransportTest, DeliveriesFromManyThreadsKeepTheirOrderPerThread) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) host->resolve(std::to_string(t), Json(i));
        });
    }
    for (auto& thread : threads) thread.join();
    dispatch::drainMain();
    auto all = replies();
    ASSERT_EQ(all.size(), std::size_t{kThreads * kEach});
    std::map<std::string, int> next;
    for (const Json& reply : all) {
        std::string id = reply["id"].get<std::string>();
        // A new id starts at 0, so each thread's results must read 0, 1, 2 up to 49. How the four
        // threads mix is left open.
        EXPECT_EQ(reply["result"].get<int>(), next[id]++);
    }
}

TEST_F(TransportTest, EventsAreRecordedEvenWithoutAWebView) {
    // Has to be set before makeHost, which decides whether there is a diagnostics store.
    bundle().setInfo({{"VelmoraPublicV1", true}});
    makeHost();  // public build: the diagnostics store exists
    host->emit(Json{{"kind", "first"}});
    dispatch::drainMain();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0], (Json{{"kind", "first"}}));

    // From here on nothing can be evaluated, so the diagnostics record is what shows that the
    // event was handled.
    webView.reset();
    host->emit(Json{{"kind", "second"}});
    dispatch::drainMain();
    std::lock_guard<std::mutex> lock(fakes.diagnostics->mutex);
    ASSERT_EQ(fakes.diagnostics->recorded.size(), 2u);
    EXPECT_EQ(fakes.diagnostics->recorded[1], (Json{{"kind", "second"}}));
}

TEST_F(TransportTest, QueuedDeliveriesDoNothingOnceTheHostIsGone) {
    host->resolve("late", Json(1));
    // The delivery is still queued when the host goes away, so it must notice this and not touch
    // the host. The web view is still there and would show a script.
    host.reset();
    dispatch::drainMain();
    EXPECT_EQ(evaluatedCount(), 0u);
}

}  // namespace
}  // namespace velmora::testing
