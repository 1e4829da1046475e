// Run start on the main thread: the refusals in their order (errors and
// not-accepted outcomes), the binding and records a start leaves, the
// authority it builds, scheduled-run bookkeeping and the skill read.
#include <gtest/gtest.h>

#include "RunsTestSupport.h"
#include "interfaces/RunStopAnswer.h"
#include "skills/SkillTestSupport.h"

namespace velmora::testing {
namespace {

// Shared ground for the start tests. A test takes ownerStart(), changes a key or two, sends the
// request through start() and reads the reply. A refusal has one of two shapes: ok false with an
// error object, or ok true with a result that holds startOutcome. Tests also read the host's
// records and the fakes, so a right answer with a wrong side effect still fails.
class StartTest : public RunsTest {
protected:
    // The not-accepted outcome of run `kRun` in conversation `conversation`
    // at generation 3.
    static Json outcome(const std::string& code, const std::string& detail, const std::string& conversation = "conv-1",
                        bool cancelled = false) {
        // reason and status move together: "cancelled" goes with "stopped", "rejected" with
        // "failed", and terminal is true for both. Run and generation are fixed, so a test that
        // starts another run, or expects no code or detail, has to spell its outcome out by hand.
        Json out = {{"startOutcome", "not-accepted"}, {"runId", kRun},          {"conversationId", conversation},
                    {"generation", 3},                {"reason", cancelled ? "cancelled" : "rejected"}};
        out["code"] = code;
        out["detail"] = detail;
        out["status"] = cancelled ? "stopped" : "failed";
        out["terminal"] = true;
        return out;
    }
    // Takes the request by value, so the base keeps its content and calls can be nested to change
    // two keys of one copy. A key that is already there is overwritten, and a null value stores an
    // explicit null instead of removing the key.
    static Json with(Json request, const std::string& key, Json value) {
        request[key] = std::move(value);
        return request;
    }
};

// Sends one bad request after another to the same host, mostly for the same run. That works
// because a refusal leaves dispatchedStarts empty: once a start of this run had been handed over,
// the later cases would be answered RUN_START_UNCONFIRMED instead of with their own refusal.
TEST_F(StartTest, RefusalsInTheirOrder) {
    const std::string bad16(std::string("\xED\xA0\x80"));  // a lone surrogate, as UTF-8
    // Has neither sourceKind nor source, which puts the run on the metered road. The text checks
    // apply there only: the same prompt with a NUL passes for an owner's run in
    // WhatPassesTheChecks.
    const Json metered = {{"runId", kRun}, {"conversationId", "conv-1"}, {"prompt", "hi"}};
    const Json owner = ownerStart();
    struct Case {
        const char* name;
        Json request;
        Json expected;  // an error object, or the outcome
    };
    // An explicit null purpose is refused with this text, while a request with no taskPurpose key
    // at all passes. "workshop-text" is a known purpose, but not together with productMode "work".
    const std::string purpose = "The task purpose is invalid.";
    const std::string oneSkill = "At most one Skill may be attached to a run.";
    const std::string badSkill = "The selected Skill ID is invalid.";
    const std::string untransportable = "历史文本包含无法无损传输的字符，尚未发送模型请求。";
    // The strings with a NUL are built with an explicit length, since a plain literal would end at
    // the NUL and arrive as "a". The conversation limit is tested on both sides: 161 characters
    // are refused here, 160 pass in the next test.
    const std::vector<Case> cases = {
        {"no run id", Json{{"conversationId", "conv-1"}}, error("INVALID_REQUEST", "Run identity required.")},
        {"run id not a UUID", with(owner, "runId", "run-1"), error("INVALID_REQUEST", "Run identity required.")},
        {"run id a number", with(owner, "runId", 7), error("INVALID_REQUEST", "Run identity required.")},
        {"metered prompt with NUL", with(metered, "prompt", std::string("a\0b", 3)),
         outcome("PUBLIC_HISTORY_INVALID", untransportable)},
        {"metered without prompt", Json{{"runId", kRun}, {"conversationId", "conv-1"}},
         outcome("PUBLIC_HISTORY_INVALID", untransportable)},
        {"metered history text with a lone surrogate",
         with(metered, "history", Json::array({{{"role", "user"}, {"text", bad16}}})),
         outcome("PUBLIC_HISTORY_INVALID", untransportable)},
        {"metered history text not a string",
         with(metered, "history", Json::array({{{"role", "user"}, {"text", 5}}})),
         outcome("PUBLIC_HISTORY_INVALID", untransportable)},
        // The text check comes before the conversation check.
        {"metered bad text and no conversation", Json{{"runId", kRun}, {"prompt", std::string("\0", 1)}},
         outcome("PUBLIC_HISTORY_INVALID", untransportable, "")},
        {"no conversation", with(owner, "conversationId", ""),
         error("INVALID_REQUEST", "A conversation identity is required.")},
        {"conversation not a string", with(owner, "conversationId", 12),
         error("INVALID_REQUEST", "A conversation identity is required.")},
        {"conversation of 161 characters", with(owner, "conversationId", std::string(161, 'c')),
         error("INVALID_REQUEST", "A conversation identity is required.")},
        {"unknown purpose", with(owner, "taskPurpose", "essay"), outcome("INVALID_REQUEST", purpose)},
        {"purpose null", with(owner, "taskPurpose", nullptr), outcome("INVALID_REQUEST", purpose)},
        {"workshop text in work mode", with(with(owner, "taskPurpose", "workshop-text"), "productMode", "work"),
         outcome("INVALID_REQUEST", purpose)},
        {"two skills", with(owner, "skillIds", Json::array({"a", "b"})), outcome("SKILL_LIMIT", oneSkill)},
        {"skills as a string", with(owner, "skillIds", "a"), outcome("SKILL_LIMIT", oneSkill)},
        {"skill with a capital", with(owner, "skillIds", Json::array({"Pdf"})), outcome("SKILL_INVALID", badSkill)},
        {"skill with an underscore", with(owner, "skillIds", Json::array({"pdf_tools"})),
         outcome("SKILL_INVALID", badSkill)},
        {"skill starting with a dash", with(owner, "skillIds", Json::array({"-pdf"})),
         outcome("SKILL_INVALID", badSkill)},
        {"skill id a number", with(owner, "skillIds", Json::array({5})), outcome("SKILL_INVALID", badSkill)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "start-" + std::to_string(++n);
        Json reply = start(c.request, id);
        // The expected value itself tells which shape to compare. "skill id a number" expects a
        // startOutcome, so the reply must be ok with that result; "no conversation" expects a
        // plain error object, so the reply must not be ok.
        if (c.expected.contains("startOutcome")) {
            EXPECT_EQ(reply["ok"], true);
            EXPECT_EQ(reply["result"], c.expected);
        } else {
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(reply["error"], c.expected);
        }
        // Nothing reached the sidecar, and no refusal is a hand-off.
        EXPECT_TRUE(fakes.supervisor->recorded().empty());
        // Checked inside the loop, so that a case which leaves a record behind fails under its own
        // name and not at some later case.
        EXPECT_TRUE(runs().records().dispatchedStarts.empty());
        EXPECT_TRUE(runs().records().pendingStartRequests.empty());
    }
    // A refused start was still bound: an abort can find it.
    EXPECT_EQ(runs().records().runGenerations.at(kRun), 3);
    // Every outcome went to the evidence log as an error event.
    const auto recorded = evidence->recorded();
    // Stops the test here if the log is empty, because back() on an empty vector is undefined.
    ASSERT_FALSE(recorded.empty());
    // The last entry belongs to the last row of the table, "skill id a number". A row added after
    // it changes what has to be expected here.
    EXPECT_EQ(recorded.back().events,
              Json::array({{{"type", "error"}, {"code", "SKILL_INVALID"}, {"detail", badSkill}}}));
    EXPECT_EQ(recorded.back().runId, kRun);
}

// The accepted side of the same checks. Most rows start the same run again in the same host, which
// is possible because a repeated start that passes is handed over once more; hence the final count
// of one "run.start" for each row.
TEST_F(StartTest, WhatPassesTheChecks) {
    const Json owner = ownerStart();
    struct Case {
        const char* name;
        Json request;
    };
    const std::vector<Case> cases = {
        {"upper-case run id", with(owner, "runId", "0B5F6A1E-2C3D-4E5F-8A9B-0C1D2E3F4A5B")},
        {"owner road prompt with NUL", with(owner, "prompt", std::string("a\0b", 3))},
        {"owner road without prompt", Json{{"runId", kRun}, {"conversationId", "c"}, {"sourceKind", "user_api"}}},
        {"owner by source", Json{{"runId", kRun}, {"conversationId", "c"}, {"source", "subscription"}}},
        {"conversation of 160 characters", with(owner, "conversationId", std::string(160, 'c'))},
        {"160 characters of two bytes", with(owner, "conversationId", [] {
             // "é" takes two bytes in UTF-8, so this identity is 320 bytes but 160 characters
             // long. It passes only as long as the limit counts characters and not bytes.
             std::string s;
             for (int i = 0; i < 160; ++i) s += "é";
             return s;
         }())},
        {"empty skills", with(owner, "skillIds", Json::array())},
        {"null skills", with(owner, "skillIds", nullptr)},
        {"workshop text in another mode", with(with(owner, "taskPurpose", "workshop-text"), "productMode", "chat")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "ok-" + std::to_string(++n);
        Json reply = start(c.request, id);
        EXPECT_EQ(reply["ok"], true) << reply;
        // A not-accepted outcome is also answered with ok true, so only the absence of
        // startOutcome proves that the start got through.
        EXPECT_FALSE(reply["result"].contains("startOutcome")) << reply;
    }
    EXPECT_EQ(fakes.supervisor->requestCount("run.start"), cases.size());
}

TEST_F(StartTest, AConversationStartIsBoundAndHandedOver) {
    Json request = ownerStart();
    request["conversationId"] = "conv-9";
    Json reply = start(request);
    ASSERT_EQ(reply["ok"], true) << reply;

    const auto& state = runs().records();
    EXPECT_EQ(state.runGenerations.at(kRun), 3);
    // The mark stays after the reply has been given. From then on a refusal for this run can no
    // longer be answered "not accepted".
    EXPECT_TRUE(state.dispatchedStarts.count(kRun));
    EXPECT_EQ(state.browserRuns.at(kRun), (DesktopRuns::BrowserRun{"conv-9", "user-1", 3}));
    EXPECT_EQ(state.runWorkspaceRoots.at(kRun), "default-root");
    EXPECT_EQ(fakes.workspaces->focusedConversationId, "conv-9");
    EXPECT_EQ(bindings->ensured, std::vector<std::string>{"conv-9"});

    // The authority of the conversation's binding, with the account and the
    // browser permission.
    auto started = requestsOf("run.start");
    // An ASSERT, because started[0] is read next. authority is a reference into that element, so
    // started has to stay alive and unchanged while it is used.
    ASSERT_EQ(started.size(), 1u);
    const Json& authority = started[0].payload["authority"];
    EXPECT_EQ(authority["mode"], "workspace-agent");
    EXPECT_EQ(authority["accountId"], "user-1");
    EXPECT_EQ(authority["browserAllowed"], true);
    EXPECT_EQ(authority["workspace"]["rootId"], "default-root");
    EXPECT_EQ(authority["workspace"]["rootPath"], host->defaultWorkspaceURL().string());
    EXPECT_EQ(authority["workspace"]["hostCommandsAllowed"], true);
    // The generation is checked on the request itself, beside the payload: it is the one the run
    // was bound at.
    EXPECT_EQ(started[0].generationOverride, 3);
}

// Shows that focus, tools and workspace are decided separately. A connection test leaves the focus
// alone but keeps tools and workspace; an editorial run loses the tools but keeps focus and
// workspace; a workshop run has no workspace and the mode "chat".
TEST_F(StartTest, FlagsDecideTheFocusTheBrowserAndTheRecords) {
    // focus says whether the focused conversation moves to the started one. toolsAllowed is
    // compared with browserAllowed and, combined with signedIn, with the browser record. An empty
    // root means that no workspace root is recorded for the run.
    struct Case {
        const char* name;
        Json extra;
        bool signedIn;
        bool focus;
        bool toolsAllowed;
        std::optional<std::string> root;
        std::string mode;
    };
    const Json workshop = Json{{"taskPurpose", "workshop-text"}};
    // Puts the version at context.workshopTask.version. Version 1 gives a workshop run its tools
    // back, while version 2 leaves it without them, just like a workshop run that names no task.
    auto task = [&](int version) {
        return Json{{"taskPurpose", "workshop-text"}, {"context", {{"workshopTask", {{"version", version}}}}}};
    };
    // backgroundMetadata keeps the focus where it was only together with the workshop purpose; a
    // background conversation still takes the focus.
    const std::vector<Case> cases = {
        {"conversation", Json::object(), true, true, true, "default-root", "workspace-agent"},
        {"connection test", Json{{"connectionTest", true}}, true, false, true, "default-root", "workspace-agent"},
        {"editorial only", Json{{"context", {{"editorialOnly", true}}}}, true, true, false, "default-root",
         "workspace-agent"},
        {"signed out", Json::object(), false, true, true, "default-root", "workspace-agent"},
        {"workshop text", workshop, true, true, false, std::nullopt, "chat"},
        {"workshop task version 1", task(1), true, true, true, std::nullopt, "chat"},
        {"workshop task version 2", task(2), true, true, false, std::nullopt, "chat"},
        {"background workshop", Json{{"taskPurpose", "workshop-text"}, {"backgroundMetadata", true}}, true, false,
         false, std::nullopt, "chat"},
        {"background conversation", Json{{"backgroundMetadata", true}}, true, true, true, "default-root",
         "workspace-agent"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new run for each row, because the records of earlier rows stay in the same host. With
        // a shared identity, a browser record or root left by one row could satisfy or spoil the
        // next.
        const std::string runId = uuid::make();
        const std::string conversation = "conv-" + std::to_string(++n);
        // Reset to a value that no row uses, so a focus that did not move can be told from one
        // that did.
        fakes.workspaces->focusedConversationId = "before";
        fakes.account->signedIn = c.signedIn;
        Json request = ownerStart(runId, conversation);
        for (const auto& [key, value] : c.extra.items()) request[key] = value;
        Json reply = start(request, "start-" + std::to_string(n));
        ASSERT_EQ(reply["ok"], true) << reply;

        const auto& state = runs().records();
        EXPECT_EQ(fakes.workspaces->focusedConversationId, c.focus ? conversation : std::string("before"));
        // Host tools only for a signed-in owner's run that may use tools.
        EXPECT_EQ(state.browserRuns.count(runId) > 0, c.signedIn && c.toolsAllowed);
        auto root = state.runWorkspaceRoots.find(runId);
        // Looks the run up with find() because a missing root is a valid result here; at() would
        // throw for the workshop rows. Both sides become optionals, so "none" and a wrong root
        // fail the same comparison.
        EXPECT_EQ(root == state.runWorkspaceRoots.end() ? std::nullopt : std::optional<std::string>(root->second),
                  c.root);
        // The last request is this row's, as each row sends one start. It is copied, so it does
        // not depend on the lifetime of the list it came from.
        const Json authority = requestsOf("run.start").back().payload["authority"];
        EXPECT_EQ(authority["mode"], c.mode);
        EXPECT_EQ(authority["accountId"], c.signedIn ? "user-1" : "");
        EXPECT_EQ(authority["browserAllowed"], c.toolsAllowed);
        // Compared as a whole, so an additional key fails too, and workspace has to be present as
        // null. The account can be a literal because each "chat" row is signed in; a signed-out
        // one would need "" here.
        if (c.mode == "chat") {
            EXPECT_EQ(authority, (Json{{"sessionId", fakes.supervisor->sessionId()},
                                       {"mode", "chat"},
                                       {"workspace", nullptr},
                                       {"accountId", "user-1"},
                                       {"browserAllowed", c.toolsAllowed}}));
        }
    }
}

TEST_F(StartTest, ABindingFailureIsNotAcceptedWithItsCodeAndARedactedDetail) {
    // A 600-character message is cut to 480 in the detail.
    bindings->failure = DesktopBridgeError{"WORKSPACE_DENIED", std::string(600, 'w')};
    // The request itself is valid; the failure comes from the binding. The run has not been handed
    // over by then, so the answer can still be "not accepted", with the failure's own code and its
    // message as the detail.
    Json reply = start(ownerStart());
    ASSERT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["result"], outcome("WORKSPACE_DENIED", std::string(480, 'w')));
    // Not a scheduled run, yet the store is told, and ignores it.
    EXPECT_EQ(scheduled->failed, std::vector<std::string>{std::string(kRun) + " user-1 WORKSPACE_DENIED failed"});
}

// Without code and detail the page's outcome has neither key. The store and the evidence log still
// get a code, and not the same one: TOOL_ABORTED for the store, RUN_START_REJECTED with an empty
// detail for the log.
TEST_F(StartTest, AnOutcomeWithoutCodeTellsTheStoreTheRunWasAborted) {
    // The run has to be bound at the generation passed below. Unbound, or bound at another one,
    // the call would answer RUN_START_UNCONFIRMED and record nothing.
    runs().records().runGenerations[kRun] = 3;
    // The true says that the start was cancelled, which gives "cancelled" and "stopped"; the two
    // empty optionals are the code and the detail.
    runs().finishUnacceptedStart("start-1", kRun, "conv-1", 3, true, std::nullopt, std::nullopt);
    Json reply = replyTo("start-1");
    EXPECT_EQ(reply["result"], (Json{{"startOutcome", "not-accepted"},
                                     {"runId", kRun},
                                     {"conversationId", "conv-1"},
                                     {"generation", 3},
                                     {"reason", "cancelled"},
                                     {"status", "stopped"},
                                     {"terminal", true}}));
    // An entry of this list reads run, account, code, status, separated by spaces.
    EXPECT_EQ(scheduled->failed, std::vector<std::string>{std::string(kRun) + " user-1 TOOL_ABORTED stopped"});
    EXPECT_EQ(evidence->recorded().at(0).events[0]["code"], "RUN_START_REJECTED");
    EXPECT_EQ(evidence->recorded().at(0).events[0]["detail"], "");

    // A store that cannot close the run does not change the answer.
    scheduled->failureRefused = true;
    // Finishing the same run a second time still gives an outcome, so the first call left the
    // binding at generation 3 in place.
    runs().finishUnacceptedStart("start-2", kRun, "conv-1", 3, false, std::string("SKILL_LIMIT"), std::nullopt);
    EXPECT_EQ(replyTo("start-2")["result"]["code"], "SKILL_LIMIT");
}

TEST_F(StartTest, ARefusalOnceTheRunWasHandedOverOrBoundAgainIsUnconfirmed) {
    // This start is handed over and marks the run. On a fresh run the bad purpose below would give
    // the outcome INVALID_REQUEST; after the hand-over the sidecar may hold the run, so the answer
    // must leave its fate open.
    ASSERT_EQ(start(ownerStart(), "start-1")["ok"], true);
    // A replayed start refused at any step can no longer say "not accepted".
    Json replay = start(with(ownerStart(), "taskPurpose", "essay"), "start-2");
    EXPECT_EQ(replay["error"], error("RUN_START_UNCONFIRMED", "Run acceptance must be reconciled."));

    // A run bound again meanwhile (here by a retry's reply) is the same.
    const std::string other = uuid::make();
    // Bound at 4 while the call below still speaks for generation 3. The older start must not
    // declare a run refused that now belongs to a newer binding.
    runs().records().runGenerations[other] = 4;
    runs().finishUnacceptedStart("start-3", other, "conv-1", 3, false, std::string("X"), std::string("y"));
    EXPECT_EQ(replyTo("start-3")["error"], error("RUN_START_UNCONFIRMED", "Run acceptance must be reconciled."));
    // This run was never bound at all, which is treated like a binding at another generation.
    runs().finishUnacceptedStart("start-4", uuid::make(), "conv-1", 3, false, std::string("X"), std::string("y"));
    EXPECT_EQ(replyTo("start-4")["error"], error("RUN_START_UNCONFIRMED", "Run acceptance must be reconciled."));
    // An unconfirmed start is not a refusal, so none of these answers leaves an error event in the
    // evidence log.
    EXPECT_TRUE(evidence->recorded().empty());
}

// The hand-over mark rules out a "not accepted" answer, but it does not hold back a second
// hand-over: two equal starts send two requests.
TEST_F(StartTest, ARepeatedStartThatPassesIsHandedOverAgain) {
    ASSERT_EQ(start(ownerStart(), "start-1")["ok"], true);
    ASSERT_EQ(start(ownerStart(), "start-2")["ok"], true);
    EXPECT_EQ(fakes.supervisor->requestCount("run.start"), 2u);
}

TEST_F(StartTest, AStartOfAnAbortedRunIsAnsweredByTheAbort) {
    // Binds the run by hand, with no start under way, so the abort below goes to the sidecar at
    // once instead of waiting for a start.
    runs().records().runGenerations[kRun] = 3;
    ASSERT_EQ(abort(Json{{"runId", kRun}}, "abort-1")["ok"], true);
    Json reply = start(ownerStart(), "start-1");
    EXPECT_EQ(reply["result"], (Json{{"action", "run.abort"}}));
    // One request comes from the abort itself, the second from the start, which is turned into an
    // abort and answered with that abort's reply.
    EXPECT_EQ(fakes.supervisor->requestCount("run.abort"), 2u);
    EXPECT_EQ(fakes.supervisor->requestCount("run.start"), 0u);
    EXPECT_FALSE(runs().records().dispatchedStarts.count(kRun));
}

// A scheduled run must be marked in the store to be sent. If the store refuses or nobody is signed
// in, no "run.start" may follow; each row therefore checks the reply together with the number of
// starts.
TEST_F(StartTest, ScheduledRunsAreMarkedBeforeAnythingIsSent) {
    // held and sentBefore fill the store's sets of runs it holds and runs already sent; refusal is
    // what the store answers when asked to dispatch.
    struct Case {
        const char* name;
        Json extra;
        bool held;
        bool signedIn;
        std::optional<DesktopBridgeError> refusal;
        bool sentBefore;
        Json expected;  // error, outcome, or null for a hand-off
    };
    const DesktopBridgeError missed{"SCHEDULE_MISSED", "The scheduled time was missed. This run was not sent."};
    // Any one of three signs makes a run scheduled: the key scheduledTaskRunId, the key
    // scheduledTaskId even when its value is null, or the store holding the run. A refusal by the
    // store gives an outcome if the run was not sent before, and an unconfirmed error if it was.
    const std::vector<Case> cases = {
        {"by its key", Json{{"scheduledTaskRunId", "x"}}, false, true, std::nullopt, false, nullptr},
        {"by the task key", Json{{"scheduledTaskId", nullptr}}, false, true, std::nullopt, false, nullptr},
        {"held by the store", Json::object(), true, true, std::nullopt, false, nullptr},
        {"signed out", Json{{"scheduledTaskId", "t"}}, false, false, std::nullopt, false,
         outcome("SCHEDULE_DISPATCH_DENIED", "This scheduled run is unavailable.")},
        {"refused by the store", Json::object(), true, true, missed, false,
         outcome(missed.code, missed.message)},
        {"refused once sent", Json::object(), true, true,
         DesktopBridgeError{"SCHEDULE_DISPATCH_DENIED", "This scheduled run cannot be sent again."}, true,
         error("RUN_START_UNCONFIRMED",
               "This scheduled run may already have been sent. Inspect its original identity.")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // The rows share one run, so both records are emptied first. A hand-over mark left by an
        // accepted row would turn the outcomes expected later into RUN_START_UNCONFIRMED.
        runs().records().runGenerations.clear();
        runs().records().dispatchedStarts.clear();
        scheduled->held = c.held ? std::set<std::string>{kRun} : std::set<std::string>{};
        scheduled->sent = c.sentBefore ? std::set<std::string>{kRun} : std::set<std::string>{};
        scheduled->dispatchRefusal = c.refusal;
        scheduled->marked.clear();
        fakes.account->signedIn = c.signedIn;
        // The supervisor keeps counting across the rows, so each row compares against the count
        // before its own start.
        const std::size_t startsBefore = fakes.supervisor->requestCount("run.start");
        Json request = ownerStart();
        for (const auto& [key, value] : c.extra.items()) request[key] = value;
        Json reply = start(request, "sched-" + std::to_string(n));
        if (c.expected.is_null()) {
            EXPECT_EQ(reply["ok"], true);
            // An entry reads run, account, generation. The list was cleared for this row, so a run
            // marked twice would fail here.
            EXPECT_EQ(scheduled->marked, std::vector<std::string>{std::string(kRun) + " user-1 3"});
            EXPECT_EQ(fakes.supervisor->requestCount("run.start"), startsBefore + 1);
        } else {
            EXPECT_EQ(c.expected.contains("startOutcome") ? reply["result"] : reply["error"], c.expected) << reply;
            EXPECT_EQ(fakes.supervisor->requestCount("run.start"), startsBefore);
        }
    }
}

TEST_F(StartTest, WithoutAStoreAScheduledRunIsUnavailable) {
    // The fixture's host is dropped and another one built whose components have no store. The key
    // in the request still makes the run scheduled, and it is refused instead of being sent as an
    // ordinary run.
    host.reset();
    makeRunsHost([](DesktopAgentHost::Components& components) { components.scheduledTasks = nullptr; });
    Json reply = start(with(ownerStart(), "scheduledTaskRunId", "r"));
    EXPECT_EQ(reply["result"], outcome("SCHEDULE_DISPATCH_DENIED", "This scheduled run is unavailable."));
}

// --- The skill read -------------------------------------------------------------

class StartSkillTest : public StartTest {
protected:
    // Places one host skill named "pdf" in the tree and makes the catalog read from the tree's
    // home, whatever path the host passes to the factory. home is captured by value, so the
    // factory holds no reference to this function's locals.
    void prepare(DesktopAgentHost::Components& c) override {
        tree.addSkill(tree.root("pi") / "pdf", "pdf", "Reads PDFs.");
        const fs::path home = tree.home();
        c.hostSkillCatalog = [home](const fs::path&) { return std::make_shared<DesktopHostSkillCatalog>(home); };
    }
    HomeTree tree;
};

TEST_F(StartSkillTest, AnImportedSkillIsReadThenEveryCheckRunsAgain) {
    auto installed = host->skillStore()->installCatalogSkill(skillText("mine", "My own."));
    ASSERT_TRUE(installed.ok());
    // The store assigns the identity, so it is taken from the installation's result. The page
    // sends only this identity; name and content hash in the payload come from the read.
    const std::string skillId = (*installed)["skill"]["id"];
    Json reply = start(with(ownerStart(), "skillIds", Json::array({skillId})));
    ASSERT_EQ(reply["ok"], true) << reply;
    auto started = requestsOf("run.start");
    ASSERT_EQ(started.size(), 1u);
    const Json& skills = started[0].payload["selectedSkills"];
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0]["id"], skillId);
    EXPECT_EQ(skills[0]["name"], "mine");
    EXPECT_TRUE(skills[0].contains("contentSHA256"));
    // The workspace step ran once, in the second pass.
    EXPECT_EQ(bindings->ensured.size(), 1u);
}

TEST_F(StartSkillTest, AHostSkillIsReadFromTheCatalog) {
    auto discovered = host->hostSkillCatalog()->discover();
    ASSERT_TRUE(discovered.ok());
    const std::string skillId = (*discovered)["skills"][0]["id"];
    // The prefix marks a host skill. It is checked first, so that the origin compared below really
    // comes from a start with such an identity.
    ASSERT_TRUE(skillId.starts_with("host-")) << skillId;
    Json reply = start(with(ownerStart(), "skillIds", Json::array({skillId})));
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(requestsOf("run.start").at(0).payload["selectedSkills"][0]["origin"], "host");
}

TEST_F(StartSkillTest, AnEditorialRunCarriesNoSkill) {
    auto installed = host->skillStore()->installCatalogSkill(skillText("mine"));
    ASSERT_TRUE(installed.ok());
    Json request = with(ownerStart(), "skillIds", Json::array({(*installed)["skill"]["id"]}));
    request["context"] = Json{{"editorialOnly", true}};
    ASSERT_EQ(start(request)["ok"], true);
    // The skill is dropped without an error: the start goes out, and the key is missing altogether
    // instead of holding an empty array.
    EXPECT_FALSE(requestsOf("run.start").at(0).payload.contains("selectedSkills"));
}

TEST_F(StartSkillTest, AnUnreadableSkillIsNotAcceptedWithTheReadError) {
    // The identity is well formed, so it passes the check that refuses "Pdf" or "-pdf" and fails
    // only when the skill is read.
    Json reply = start(with(ownerStart(), "skillIds", Json::array({"missing-skill"})));
    ASSERT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["result"]["startOutcome"], "not-accepted");
    EXPECT_EQ(reply["result"]["reason"], "rejected");
    EXPECT_FALSE(reply["result"]["code"].get<std::string>().empty());
    EXPECT_EQ(fakes.supervisor->requestCount("run.start"), 0u);
}

TEST_F(StartSkillTest, AStoreThatCouldNotBeOpenedRefusesItsSkillsWithWhyButNotHostSkills) {
    host.reset();
    makeRunsHost([](DesktopAgentHost::Components& c) {
        // The factory returns an error in place of a store. The host is built all the same, and
        // the error's code and text turn up in the answer to the first start that needs the store.
        c.skillStore = [](const fs::path&) -> HostResult<std::shared_ptr<DesktopSkillStore>> {
            return Failure<HostError>{HostError(ErrorSource::SkillStore, "SKILL_STORE_CORRUPT", "Skill 索引不可读。")};
        };
    });
    // Without the "host-" prefix the identity is looked up in the store, so this start meets the
    // store's error.
    Json reply = start(with(ownerStart(), "skillIds", Json::array({"0b5f6a1e-2c3d-4e5f-8a9b-0c1d2e3f4a5c"})));
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["startOutcome"], "not-accepted");
    EXPECT_EQ(reply["result"]["code"], "SKILL_STORE_CORRUPT");
    EXPECT_EQ(reply["result"]["detail"], "Skill 索引不可读。");
    EXPECT_EQ(fakes.supervisor->requestCount("run.start"), 0u);

    auto discovered = host->hostSkillCatalog()->discover();
    ASSERT_TRUE(discovered.ok());
    const std::string hostSkill = (*discovered)["skills"][0]["id"];
    // The host skill is read from the catalog, so the store's error does not matter; the count of
    // starts goes from 0 to 1.
    EXPECT_EQ(start(with(ownerStart(uuid::make()), "skillIds", Json::array({hostSkill})), "start-2")["ok"], true);
    EXPECT_EQ(fakes.supervisor->requestCount("run.start"), 1u);
}

TEST_F(StartSkillTest, ARunAbortedWhileItsSkillIsReadIsAnsweredByTheAbortOrStopped) {
    auto installed = host->skillStore()->installCatalogSkill(skillText("mine"));
    ASSERT_TRUE(installed.ok());
    // Read succeeds: the second pass finds the run aborted and hands the start
    // to the abort. The page's stop came before the read was answered: it
    // waited for the start rather than asking the sidecar, which never heard
    // of the run, and both answer that it stopped before it went out.
    const Json args = Json::array({with(ownerStart(), "skillIds", Json::array({(*installed)["skill"]["id"]}))});
    // startRun() is called directly because start() would wait for the reply. The stop has to fall
    // into the gap between the two, while the skill is still being read.
    runs().startRun("start-1", &args);
    const Json stopArgs = Json::array({Json{{"runId", kRun}}});
    runs().abortRun("stop-1", &stopArgs);
    EXPECT_EQ(replyTo("start-1")["result"], stoppedBeforeItWentOut(kRun, 3));
    EXPECT_EQ(replyTo("stop-1")["result"], stoppedBeforeItWentOut(kRun, 3));
    // The start under way holds the stop back, so the sidecar gets no abort at all, unlike in
    // AStartOfAnAbortedRunIsAnsweredByTheAbort, where it gets two.
    EXPECT_EQ(fakes.supervisor->requestCount("run.start"), 0u);
    EXPECT_EQ(fakes.supervisor->requestCount("run.abort"), 0u);

    // Read fails: the outcome is "stopped", and so is the scheduled run; the
    // stop, as above.
    const std::string other = uuid::make();
    // A new run, as the first one is already marked as aborted, with a well-formed but unknown
    // skill, so that it is the read that fails.
    const Json failing = Json::array({with(ownerStart(other), "skillIds", Json::array({"missing-skill"}))});
    runs().startRun("start-2", &failing);
    const Json otherStopArgs = Json::array({Json{{"runId", other}}});
    runs().abortRun("stop-2", &otherStopArgs);
    EXPECT_EQ(replyTo("stop-2")["result"], stoppedBeforeItWentOut(other, 3));
    EXPECT_EQ(fakes.supervisor->requestCount("run.abort"), 0u);
    Json reply = replyTo("start-2");
    // The same failed read gives "rejected" when nobody stopped the run; the stop is what turns it
    // into "cancelled" and "stopped".
    EXPECT_EQ(reply["result"]["reason"], "cancelled");
    EXPECT_EQ(reply["result"]["status"], "stopped");
    // One entry for the whole test: the first run, whose skill was read and whose start went to
    // the abort, was not reported to the store as failed.
    ASSERT_EQ(scheduled->failed.size(), 1u);
    EXPECT_TRUE(scheduled->failed[0].starts_with(other + " user-1 ")) << scheduled->failed[0];
    EXPECT_TRUE(scheduled->failed[0].ends_with(" stopped"));
}

}  // namespace
}  // namespace velmora::testing
