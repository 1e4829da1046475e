/*
 * Drives `start` of the metered runtime through its stages and checks what each one sends, keeps
 * and gives back. A start that passes has the sidecar prepare the context, asks the service for
 * its lease capabilities, makes a record of the run, sends the start request and ends up with a
 * lease. The tests break in at each stage with scripted answers from the fake service and sidecar,
 * or through the `beforeRecord` hook that fires just before the record is made. A start that ends
 * early comes back either as an error or as a normal value saying `not-accepted`, and the two go
 * with different handling of the record and the sidecar's resources. Later tests cover the cap on
 * held runs, starts that race, stops that overlap a start, and the retry after a history conflict.
 */
#include "interfaces/RunStopAnswer.h"
#include "metered_runtime/RuntimeTestSupport.h"

namespace velmora::testing {
namespace {

using Answer = FakeMeteredService::Answer;

// The runtime tells this fault apart by its text: a 503 `invalid_configuration` with exactly this
// message becomes `PUBLIC_PRICING_UNAVAILABLE`, while the same status and code with "Something
// else." stays an error. The refusal table below holds both cases.
const char* kPricingMessage = "Verified model pricing and FX are unavailable or expired.";

class StartTest : public RuntimeTest {
protected:
    // Takes the newest start request, so a loop of starts reads the body of its own pass. It gives
    // a null value when no start has gone out.
    Json startBody() {
        auto seen = service.requests("start");
        return seen.empty() ? Json() : seen.back().body;
    }
    // The refusal of a start stopped before anything was sent.
    static Json stoppedBeforeSending(const std::string& runId, std::int64_t generation) {
        // Compared as a whole object, so it also proves that the answer has no `detail` and no
        // `terminal` member, unlike the refusals in the table further down.
        return Json{{"startOutcome", "not-accepted"}, {"runId", runId},       {"conversationId", "conversation-1"},
                    {"generation", generation},      {"reason", "rejected"}, {"code", "TOOL_ABORTED"},
                    {"message", "任务已在发送前取消。"}};
    }
};

TEST_F(StartTest, AnAcceptedRunCarriesItsBodyMembersAndItsLease) {
    browserTool = Json{{"name", "browser"}};
    // The collaborators are filled from `browserTool` when the runtime is built, and `SetUp` has
    // already built one without it. The runtime must therefore be made again after the tool is
    // set.
    runtime_ = makeRuntime();
    Json args = startArgs();
    args["authority"]["browserAllowed"] = true;
    args["thinkingLevel"] = "  high\n";
    auto outcome = offMain([&] { return runtime_->start(args, 3); });
    ASSERT_TRUE(outcome);
    // Equality on the whole value: a member added to the answer of an accepted start fails here as
    // surely as a missing one.
    EXPECT_EQ(*outcome, (Json{{"runId", kRun},
                              {"generation", 3},
                              {"started", true},
                              {"status", "running"},
                              {"selection", {{"source", "managed"}, {"sourceKind", "velmora_managed"}}}}));
    const Json body = startBody();
    EXPECT_EQ(body["clientLeaseVersion"], 1);
    EXPECT_EQ(body["runId"], kRun);
    EXPECT_EQ(body["conversationId"], "conversation-1");
    EXPECT_EQ(body["modelId"], kModel);
    // The arguments set no limit, so this is the default. It is also the highest value shown to be
    // accepted, since 16385 is refused further down.
    EXPECT_EQ(body["maxOutputTokens"], 16384);
    EXPECT_EQ(body["thinkingLevel"], "high");
    EXPECT_EQ(body["prompt"], "Hello");
    // The order counts, not just the set: the host-skill tools stand first and the browser tool
    // comes after them.
    std::vector<std::string> names;
    for (const auto& tool : body["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"find_host_skill", "read_host_skill", "read_host_skill_resource",
                                               "browser"}));
    EXPECT_EQ(service.requests("lease-capabilities").at(0).expectedAccountId, FakeMeteredService::kAccount);
    EXPECT_EQ(service.requests("start").at(0).expectedAccountId, FakeMeteredService::kAccount);
    auto prepare = sidecar->requests("public.prepare");
    ASSERT_EQ(prepare.size(), 1u);
    EXPECT_EQ(prepare[0].payload["transportVersion"], 2);
    EXPECT_EQ(prepare[0].timeout, 30.0);
    EXPECT_EQ(prepare[0].maxResponseBytes, 2097152u);
    // An admitted run still needs what the sidecar prepared for it, so nothing may be released on
    // the successful path.
    EXPECT_EQ(sidecar->count("agent-tool.release"), 0u);
    auto run = runtime_->run(kRun);
    ASSERT_TRUE(run && run->lease);
    EXPECT_EQ(run->generation, 3);
    // The phases must be reported in this order and without repeats, since the vectors are
    // compared element by element.
    std::vector<std::string> phases;
    for (const auto& e : observed("runtime_phase")) phases.push_back(e["phase"]);
    EXPECT_EQ(phases, (std::vector<std::string>{"context_prepare_started", "context_prepared", "admitted"}));
}

// Each case changes one thing in otherwise plain arguments and then looks at the body that reached
// the service. Unusable choices do not fail the start: a model id that is not a UUID is sent as
// null, and a blank or null thinking level as "off".
TEST_F(StartTest, BodyChoicesForLimitsModelsThinkingAndTools) {
    struct Case {
        const char* name;
        std::function<void(Json& args)> change;
        std::function<void(const Json& body)> check;
    };
    const std::vector<Case> cases = {
        {"explicit limit", [](Json& a) { a["maxOutputTokens"] = 16384; },
         [](const Json& b) { EXPECT_EQ(b["maxOutputTokens"], 16384); }},
        {"model not a uuid", [](Json& a) { a["modelId"] = "gpt"; }, [](const Json& b) { EXPECT_TRUE(b["modelId"].is_null()); }},
        {"blank thinking", [](Json& a) { a["thinkingLevel"] = " \n"; }, [](const Json& b) { EXPECT_EQ(b["thinkingLevel"], "off"); }},
        {"null thinking", [](Json& a) { a["thinkingLevel"] = nullptr; }, [](const Json& b) { EXPECT_EQ(b["thinkingLevel"], "off"); }},
        {"editorial", [](Json& a) {
             // The browser is allowed in this case too, so the empty tool list shows that
             // `editorialOnly` wins over that permission and drops the host-skill tools as well.
             a["context"] = {{"editorialOnly", true}};
             a["authority"]["browserAllowed"] = true;
         },
         [](const Json& b) { EXPECT_EQ(b["tools"], Json::array()); }},
        {"lineage", [](Json& a) { a["runtimeLineageId"] = "lineage-7"; },
         [](const Json& b) { EXPECT_EQ(b["conversationId"], "lineage-7"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an id of its own, because the runs admitted by earlier cases are still
        // held and a second start under the same id is refused.
        Json args = startArgs(uuid::make());
        c.change(args);
        auto outcome = offMain([&] { return runtime_->start(args, 1); });
        ASSERT_TRUE(outcome);
        c.check(startBody());
    }
    // A prepared tool list keeps its own definition of a host-skill tool.
    sidecar->on("public.prepare", [](const Json&) -> HostResult<Json> {
        // The sidecar already supplies one of the three host-skill tools here. The runtime keeps
        // that entry in first place and appends only the two that are missing, so the service gets
        // three tools and no duplicate name. The script stays in force once set, which is why this
        // part follows the loop.
        return Json{{"prompt", "p"}, {"transportVersion", 2}, {"tools", Json::array({{{"name", "read_host_skill"}}})}};
    });
    ASSERT_TRUE(offMain([&] { return runtime_->start(startArgs(uuid::make()), 1); }));
    const Json body = startBody();
    std::vector<std::string> names;
    for (const auto& tool : body["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"read_host_skill", "find_host_skill", "read_host_skill_resource"}));
    // The supplied entry has nothing but a name, and it must arrive just so: the runtime may not
    // merge members of its own definition into it.
    EXPECT_EQ(startBody()["tools"][0], (Json{{"name", "read_host_skill"}}));
}

TEST_F(StartTest, AnInvalidOutputLimitIsThrownAndReleasesTheSidecar) {
    // One value for each way to be wrong: below the range, one above the accepted 16384, a number
    // held in a string, and a number that is not whole.
    for (Json limit : {Json(0), Json(16385), Json("100"), Json(2.5)}) {
        Json args = startArgs(uuid::make());
        args["maxOutputTokens"] = limit;
        auto outcome = offMain([&] { return runtime_->start(args, 1); });
        ASSERT_FALSE(outcome) << limit;
        EXPECT_EQ(outcome.error().code, "PUBLIC_CONTEXT_INVALID");
        EXPECT_EQ(outcome.error().message, "Invalid output limit.");
    }
    // One release for each of the four bad limits. The limit is refused at a point where the
    // sidecar's preparation has to be given back, yet before a start request is sent.
    EXPECT_EQ(sidecar->count("agent-tool.release"), 4u);
    EXPECT_EQ(service.count("start"), 0u);
}

// One row of the refusal table. `shape` picks the form of the result: 'T' is an error, while 'A',
// 'B' and 'E' are values with `startOutcome` "not-accepted", told apart by their message. 'A'
// stands for a failed preparation, 'B' for a context not admitted for want of a usable lease, and
// 'E' for a refusal by the service, the one shape that carries `terminal`. In the rows below, a
// result is either released or has its record kept, not both.
struct Refusal {
    const char* name;
    // The fakes are passed in because `service` and `sidecar` are protected in the fixture, and a
    // test body cannot reach protected members through a plain `StartTest` reference.
    std::function<void(StartTest& test, FakeMeteredService&, ScriptedSidecar&)> arrange;
    char shape;  // 'T': thrown
    const char* code;
    bool released;
    bool recordKept;
};

TEST_F(StartTest, RefusalsByShapeAndCode) {
    // These four helpers each return an `arrange` function that scripts one endpoint. The closures
    // capture by value, since they run long after the helper has returned.
    const auto prepareFails = [](DesktopBridgeError error) {
        return [error](StartTest&, FakeMeteredService&, ScriptedSidecar& sidecar) {
            sidecar.on("public.prepare", [error](const Json&) -> HostResult<Json> { return Failure<DesktopBridgeError>{error}; });
        };
    };
    const auto prepareReplies = [](Json reply) {
        return [reply](StartTest&, FakeMeteredService&, ScriptedSidecar& sidecar) {
            sidecar.on("public.prepare", [reply](const Json&) -> HostResult<Json> { return reply; });
        };
    };
    const auto capabilities = [](Json reply) {
        return [reply](StartTest&, FakeMeteredService& service, ScriptedSidecar&) {
            service.on("lease-capabilities", [reply](const auto&) { return std::optional<Answer>(FakeMeteredService::ok(reply)); });
        };
    };
    const auto startFails = [](int status, std::string code, std::string message) {
        return [=](StartTest&, FakeMeteredService& service, ScriptedSidecar&) {
            service.on("start", [=](const auto&) {
                return std::optional<Answer>(FakeMeteredService::error(status, code, message));
            });
        };
    };
    // Valid in itself, so the "another account" row fails on the account alone. The rows beside it
    // break one lease member each: a time-out of 60000 in place of 120000, and a `true` where the
    // number 1 is wanted.
    const Json goodLease{{"version", 1}, {"idleTimeoutMs", 120000}};
    // Rows are best read in pairs. The sidecar's `IPC_TIMEOUT` is passed on, but "bad-code" is
    // replaced by `PUBLIC_CONTEXT_FAILED`. A 503 `maintenance_mode` is a known refusal and leaves
    // no record, but a 500 "internal" or no answer at all leaves it open whether the service took
    // the run, so those rows keep the record and release nothing.
    const std::vector<Refusal> cases = {
        {"sidecar time-out", prepareFails({"IPC_TIMEOUT", "late"}), 'A', "IPC_TIMEOUT", true, false},
        {"sidecar code with hyphen", prepareFails({"bad-code", "x"}), 'A', "PUBLIC_CONTEXT_FAILED", true, false},
        {"empty prompt", prepareReplies(Json{{"prompt", ""}, {"tools", Json::array()}, {"transportVersion", 2}}), 'A',
         "PUBLIC_CONTEXT_INVALID", true, false},
        {"old source with history",
         [](StartTest& test, FakeMeteredService&, ScriptedSidecar& sidecar) {
             // This reply leaves out `transportVersion`. Together with a history that is not
             // empty, that makes the context invalid, and nothing goes to the service.
             sidecar.on("public.prepare", [](const Json&) -> HostResult<Json> {
                 return Json{{"prompt", "p"}, {"tools", Json::array()}};
             });
             // `history` is the fixture's one public member for this purpose: the loop copies it
             // into the arguments after `arrange` has run.
             test.history = Json::array({{{"role", "user"}, {"text", "earlier"}}});
         },
         'A', "PUBLIC_CONTEXT_INVALID", true, false},
        {"idle time-out 60 s", capabilities(Json{{"accountId", FakeMeteredService::kAccount},
                                                 {"clientLease", {{"version", 1}, {"idleTimeoutMs", 60000}}}}),
         'B', "PUBLIC_CLIENT_LEASE_REQUIRED", true, false},
        {"version true", capabilities(Json{{"accountId", FakeMeteredService::kAccount},
                                           {"clientLease", {{"version", true}, {"idleTimeoutMs", 120000}}}}),
         'B', "PUBLIC_CLIENT_LEASE_REQUIRED", true, false},
        {"another account", capabilities(Json{{"accountId", "someone"}, {"clientLease", goodLease}}), 'B',
         "PUBLIC_CLIENT_LEASE_REQUIRED", true, false},
        {"no lease protocol", [](StartTest&, FakeMeteredService& service, ScriptedSidecar&) {
             // A service that does not know the endpoint counts as one without leases. The 404 is
             // turned into a refusal of the start and does not come out as an error.
             service.on("lease-capabilities", [](const auto&) { return std::optional<Answer>(FakeMeteredService::error(404, "not_found")); });
         },
         'B', "PUBLIC_CLIENT_LEASE_REQUIRED", true, false},
        {"pricing", startFails(503, "invalid_configuration", kPricingMessage), 'E', "PUBLIC_PRICING_UNAVAILABLE", true, false},
        {"other configuration fault", startFails(503, "invalid_configuration", "Something else."), 'T',
         "invalid_configuration", false, true},
        {"lease required", startFails(409, "client_lease_required", "x"), 'E', "client_lease_required", true, false},
        {"maintenance", startFails(503, "maintenance_mode", "x"), 'E', "maintenance_mode", true, false},
        {"history invalid", startFails(400, "context_history_invalid", "x"), 'E', "context_history_invalid", true, false},
        {"import required", startFails(413, "context_history_import_required", "x"), 'E',
         "context_history_import_required", true, false},
        {"server fault", startFails(500, "internal", "x"), 'T', "internal", false, true},
        {"silent service",
         [](StartTest&, FakeMeteredService& service, ScriptedSidecar&) { service.on("start", FakeMeteredService::silent()); },
         'T', "REQUEST_OUTCOME_UNCERTAIN", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts from the case before would otherwise stay in force. The 404 of "no lease
        // protocol", for one, would stop the "pricing" case before its start request.
        service.on("start", nullptr);
        service.on("lease-capabilities", nullptr);
        sidecar->on("public.prepare", nullptr);
        history = Json::array();
        c.arrange(*this, service, *sidecar);
        const std::string runId = uuid::make();
        Json args = startArgs(runId);
        args["history"] = history;
        args["conversationId"] = 42;  // copied as it came
        // The counters run on through the whole table, so each case compares against their values
        // from just before its start.
        const auto releasesBefore = sidecar->count("agent-tool.release");
        const auto startsBefore = service.count("start");
        // Started in the background, not with `offMain`, because this thread has to move the fake
        // clock while the call is still blocked.
        auto pending = background([&] { return runtime_->start(args, 5); });
        // The silent start is settled by the clock, once this case's start
        // has gone out: moved earlier, the clock would end the calls before
        // it instead.
        waitFor([&] {
            // The condition is asked again and again while the main queue drains, so the clock may
            // jump by 31 seconds more than once before the silent start gives up.
            if (c.code == std::string("REQUEST_OUTCOME_UNCERTAIN") && service.count("start") > startsBefore) advance(31);
            return ready(pending);
        });
        auto outcome = pending.get();
        if (c.shape == 'T') {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().code, c.code);
        } else {
            ASSERT_TRUE(outcome) << outcome.error().code;
            const Json& o = *outcome;
            EXPECT_EQ(o["startOutcome"], "not-accepted");
            EXPECT_EQ(o["code"], c.code);
            EXPECT_EQ(o["runId"], runId);
            EXPECT_EQ(o["conversationId"], 42);
            EXPECT_EQ(o["generation"], 5);
            EXPECT_EQ(o["reason"], "rejected");
            // The expected text comes from the same function, so this proves only that the detail
            // fits the code. The wording itself is pinned after the loop.
            EXPECT_EQ(o["detail"], DesktopPublicRuntime::admissionDetail(c.code));
            EXPECT_EQ(o.contains("terminal"), c.shape == 'E');
            const std::map<char, std::string> messages = {
                {'A', "本机请求准备失败，尚未发送模型请求。"},
                {'B', "本轮上下文未准入，尚未发送模型请求。"},
                {'E', "服务已拒绝本轮请求，尚未发送模型请求。"},
            };
            EXPECT_EQ(o["message"], messages.at(c.shape));
        }
        // A kept record means the run may exist at the service, so its sidecar resources stay. A
        // refusal known to be final releases them exactly once.
        EXPECT_EQ(sidecar->count("agent-tool.release") - releasesBefore, c.released ? 1u : 0u);
        EXPECT_EQ(runtime_->contains(runId), c.recordKept);
        if (c.recordKept) {
            // The same start is never sent again.
            auto again = offMain([&] { return runtime_->start(args, 5); });
            ASSERT_FALSE(again);
            // The code is the general one for a bad request, so the message is checked too, to
            // show that the refusal is about the id.
            EXPECT_EQ(again.error().code, "INVALID_REQUEST");
            EXPECT_EQ(again.error().message, "Invalid task identity.");
        }
    }
    // One code that has a detail text and one that has none. For the latter the function answers
    // with an empty string.
    EXPECT_EQ(DesktopPublicRuntime::admissionDetail("PUBLIC_PRICING_UNAVAILABLE"),
              "服务端没有当前有效的模型报价，或报价已过期。本轮未被接收，尚未发送模型请求。请由管理员核验并恢复有效报价后再发送。");
    EXPECT_EQ(DesktopPublicRuntime::admissionDetail("PUBLIC_CONTEXT_INVALID"), "");
}

// Fills the runtime with `count` admitted runs; their ids.
std::vector<std::string> fillRuntime(DesktopPublicRuntime& runtime, std::size_t count,
                              const std::function<Json(const std::string&)>& args) {
    // The starts run one after another on the calling thread and block, so callers wrap the whole
    // fill in `offMain` with a longer time-out. The ids come back in the order of admission.
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(uuid::make());
    for (const auto& id : ids) {
        auto outcome = runtime.start(args(id), 1);
        EXPECT_TRUE(outcome && (*outcome)["started"] == true) << id;
    }
    return ids;
}

TEST_F(StartTest, AFullRuntimeMakesRoomOnlyWithRunsKnownToBeOverWhoseIdsStayRefused) {
    const auto args = [this](const std::string& id) { return startArgs(id); };
    const auto ids = offMain([&] { return fillRuntime(*runtime_, DesktopPublicRuntime::kMaxRuns, args); }, 120.0);
    ASSERT_EQ(ids.size(), DesktopPublicRuntime::kMaxRuns);
    // Every held run is live: a new start is refused before the sidecar.
    const auto prepares = sidecar->count("public.prepare");
    // `kRun` has not been started before in this test, so only the full runtime can be the cause
    // of this refusal.
    auto refused = offMain([&] { return runtime_->start(startArgs(kRun), 1); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "INVALID_REQUEST");
    EXPECT_EQ(sidecar->count("public.prepare"), prepares);
    // Stopped, but the lease it held may still run at the service for a
    // while: still held.
    runtime_->cancelLocally(ids[0]);
    EXPECT_FALSE(offMain([&] { return runtime_->start(startArgs(kRun), 1); }));

    // Answers a poll with a single event and marks the page as terminal, which is how the first
    // case below brings its run to an end.
    service.on("poll", [](const FakeMeteredService::Seen& seen) {
        Json reply = FakeMeteredService::pollReply(seen.body, Json::array({{{"sequence", 1}, {"type", "run_completed"}}}));
        reply["terminal"] = true;
        reply["status"] = "completed";
        return std::optional<Answer>(FakeMeteredService::ok(reply));
    });
    struct Case {
        const char* name;
        std::function<void(const std::string& id)> end;
    };
    // Four ways to know that a run is over: its own last page, word of its end from elsewhere, an
    // abort the service accepted, and an expired lease. Each must free a place at once, without
    // the clock moving.
    const Case cases[] = {
        {"drained to its terminal page", [&](const std::string& id) { ASSERT_TRUE(offMain([&] { return runtime_->poll(id, 0); })); }},
        {"ended by the service",
         [&](const std::string& id) {
             runtime_->observeRemoteTerminal(id, Json{{"runId", id}, {"terminal", true}, {"status", "completed"}});
         }},
        {"abort confirmed", [&](const std::string& id) { ASSERT_TRUE(offMain([&] { return runtime_->abort(id); })); }},
        {"lease lost", [&](const std::string& id) { runtime_->invalidateLease(id, DesktopRunLease::kExpired); }},
    };
    // Begins at 1 because `ids[0]` is the run that was only stopped locally. The four cases use up
    // `ids[1]` to `ids[4]`.
    std::size_t next = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& id = ids[next++];
        c.end(id);
        const std::string fresh = uuid::make();
        // Ending one run frees one place and this start takes it, so the runtime is full again
        // when the next case begins.
        auto admitted = offMain([&] { return runtime_->start(startArgs(fresh), 1); });
        ASSERT_TRUE(admitted) << admitted.error().code;
        EXPECT_EQ((*admitted)["started"], true);
        EXPECT_FALSE(runtime_->contains(id)) << "the run that is over gave way";
        EXPECT_TRUE(runtime_->contains(ids[0])) << "the stopped run is kept";
        // Its id still refuses a replayed start, before the sidecar.
        const auto before = sidecar->count("public.prepare");
        auto replay = offMain([&] { return runtime_->start(startArgs(id), 1); });
        ASSERT_FALSE(replay);
        EXPECT_EQ(replay.error().code, "INVALID_REQUEST");
        EXPECT_EQ(sidecar->count("public.prepare"), before);
    }
}

// Makes starts come together: once armed for a round of n starts, every
// start that is about to make its record waits there until all n have got
// that far or been refused.
struct Rendezvous {
    // Zero means disarmed: starts then pass through `arrive` without waiting.
    std::atomic<std::size_t> expected{0};
    std::atomic<std::size_t> arrived{0};
    // Counts starts that came back with an error. Some may be turned away before they reach the
    // hook, and the others would wait in vain for them if only arrivals counted.
    std::atomic<std::size_t> refused{0};

    void arrive() {
        if (expected == 0) return;
        ++arrived;
        // The wait has an end, so a start that neither arrives nor fails makes the test fail on
        // its counts and not hang.
        const auto bound = std::chrono::steady_clock::now() + kWaitBound;
        // With two starts of one id, either both arrive (2 + 0) or one is refused early (1 + 1),
        // and both sums reach 2. A start refused after it arrived is counted twice, which does no
        // harm because the test is for less than, not for equality.
        while (arrived + refused < expected && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

TEST_F(StartTest, StartsThatComeTogetherNeverPassTheCapNorShareAnId) {
    auto rendezvous = std::make_shared<Rendezvous>();
    DesktopPublicRuntime::Options options;
    options.beforeRecord = [rendezvous](const std::string&) { rendezvous->arrive(); };
    runtime_ = makeRuntime(options);
    // Starts `ids` each on its own thread; how many were admitted (the rest
    // must be refused as a start the runtime cannot take).
    const auto startTogether = [&](const std::vector<std::string>& ids) {
        // Set before a thread is launched, so that counts left from the round before cannot let
        // this round's starts through early.
        rendezvous->arrived = 0;
        rendezvous->refused = 0;
        rendezvous->expected = ids.size();
        std::vector<std::future<HostResult<Json>>> starts;
        for (const auto& id : ids) {
            // The request is built here and moved into the closure's own member, so the thread
            // does not use the loop's `id`.
            starts.push_back(std::async(std::launch::async, [this, rendezvous, request = startArgs(id)] {
                auto outcome = runtime_->start(request, 1);
                if (!outcome) ++rendezvous->refused;
                return outcome;
            }));
        }
        std::size_t admitted = 0;
        for (auto& start : starts) {
            // The starts already run on their own threads. `offMain` is used to wait for each
            // result so that the main queue, which they depend on, keeps draining.
            auto outcome = offMain([&] { return start.get(); }, kWaitBoundSeconds);
            if (outcome) {
                EXPECT_EQ((*outcome)["started"], true) << outcome->dump();
                ++admitted;
            } else {
                EXPECT_EQ(outcome.error().code, "INVALID_REQUEST");
            }
        }
        rendezvous->expected = 0;
        return admitted;
    };

    // The same run id from two starts at once: one goes to the service.
    EXPECT_EQ(startTogether({kRun, kRun}), 1u);
    EXPECT_EQ(service.count("start"), 1u);
    // The refused one leaves the admitted run's sidecar resources alone.
    EXPECT_EQ(sidecar->count("agent-tool.release"), 0u);

    // One place left and several starts for it: one takes it.
    const auto args = [this](const std::string& id) { return startArgs(id); };
    // With `kRun` already held, filling up by the cap less two leaves exactly one place for the
    // six starts that follow.
    const auto ids = offMain([&] { return fillRuntime(*runtime_, DesktopPublicRuntime::kMaxRuns - 2, args); }, 120.0);
    std::vector<std::string> fresh;
    for (int i = 0; i < 6; ++i) fresh.push_back(uuid::make());
    EXPECT_EQ(startTogether(fresh), 1u);
    // Counts what is really held, not just what was reported: 1 for `kRun`, the cap less 2 for the
    // fill, and 1 for the winner, which makes the cap.
    std::size_t held = runtime_->contains(kRun) ? 1 : 0;
    for (const auto& id : ids) held += runtime_->contains(id) ? 1 : 0;
    for (const auto& id : fresh) held += runtime_->contains(id) ? 1 : 0;
    EXPECT_EQ(held, DesktopPublicRuntime::kMaxRuns);
    // Each refused start frees what the sidecar prepared for it.
    std::set<std::string> released;
    for (const auto& request : sidecar->requests("agent-tool.release")) released.insert(request.payload["runId"]);
    // The one admitted start must not appear among the releases, and each of the five refused ones
    // must.
    for (const auto& id : fresh) EXPECT_EQ(released.count(id), runtime_->contains(id) ? 0u : 1u) << id;
}

TEST_F(StartTest, StopsAndStartsOfUnknownOutcomeGiveWayOnceTheLongestLeaseLapsed) {
    // Leases that stopped renewing: nothing runs while the clock moves.
    const std::string uncertain = uuid::make();
    // Only the chosen id gets a 500, which leaves its outcome unknown. Other starts are accepted
    // as usual.
    service.on("start", [&](const FakeMeteredService::Seen& seen) {
        if (seen.body.value("runId", "") == uncertain) {
            return std::optional<Answer>(FakeMeteredService::error(500, "internal_error"));
        }
        return std::optional<Answer>(FakeMeteredService::ok(FakeMeteredService::startReply(seen.body)));
    });
    auto failed = offMain([&] { return runtime_->start(startArgs(uncertain), 1); });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(runtime_->contains(uncertain)) << "held: the same start is never sent again";
    const auto args = [this](const std::string& id) { return startArgs(id); };
    const auto ids = offMain([&] { return fillRuntime(*runtime_, DesktopPublicRuntime::kMaxRuns - 1, args); }, 120.0);
    // Puts one second between the failed start and the stops, so that the failed start is the
    // oldest when places are given up.
    advance(1);
    for (const auto& id : ids) runtime_->cancelLocally(id);

    // Write L for the longest lease. The failed start is at 0 and the stops are at 1, so this
    // brings the clock to L - 1, where nothing may give way yet. The next step reaches L, and the
    // failed start's place comes free.
    advance(DesktopPublicRuntime::kLongestLeaseSeconds - 2);
    EXPECT_FALSE(offMain([&] { return runtime_->start(startArgs(kRun), 1); }));
    advance(1);
    auto admitted = offMain([&] { return runtime_->start(startArgs(kRun), 1); });
    ASSERT_TRUE(admitted) << admitted.error().code;
    EXPECT_EQ((*admitted)["started"], true);
    // The longest over went first: the start of unknown outcome. Its id is
    // still refused.
    EXPECT_FALSE(runtime_->contains(uncertain));
    EXPECT_TRUE(runtime_->contains(ids[0]));
    auto replay = offMain([&] { return runtime_->start(startArgs(uncertain), 1); });
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().code, "INVALID_REQUEST");
}

TEST_F(StartTest, ARunThatIsOverKeepsItsRecordForThePagesReadsWhileThereIsRoom) {
    admit();
    service.on("poll", [](const FakeMeteredService::Seen& seen) {
        Json reply = FakeMeteredService::pollReply(seen.body, Json::array({{{"sequence", 1}, {"type", "run_completed"}}}));
        reply["terminal"] = true;
        reply["status"] = "completed";
        return std::optional<Answer>(FakeMeteredService::ok(reply));
    });
    ASSERT_TRUE(offMain([&] { return runtime_->poll(kRun, 0); }));
    // One second before the limit a start of another run must leave the ended record alone, so the
    // page can still read it with `inspect`.
    advance(DesktopPublicRuntime::kEndedRecordSeconds - 1);
    admit(kOtherRun);
    EXPECT_TRUE(runtime_->contains(kRun));
    auto inspected = offMain([&] { return runtime_->inspect(kRun, 0); });
    ASSERT_TRUE(inspected);
    EXPECT_EQ((*inspected)["terminal"], true);
    // Now exactly at the limit. The start is still refused, though the record is gone afterwards:
    // dropping a record does not make its id usable again.
    advance(1);
    EXPECT_FALSE(offMain([&] { return runtime_->start(startArgs(kRun), 1); }));
    EXPECT_FALSE(runtime_->contains(kRun));
}

TEST_F(StartTest, TheSameRunIdTwiceIsRefusedBeforeTheSidecar) {
    admit();
    const auto prepares = sidecar->count("public.prepare");
    auto again = offMain([&] { return runtime_->start(startArgs(), 1); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "INVALID_REQUEST");
    EXPECT_EQ(sidecar->count("public.prepare"), prepares);
    // The id belongs to a run that is live, so a release for the refused duplicate would take away
    // that run's resources.
    EXPECT_EQ(sidecar->count("agent-tool.release"), 0u);
    // Without an authority the start is refused with the same code, even under an id that has not
    // been used.
    auto noAuthority = offMain([&] { return runtime_->start(Json{{"runId", kOtherRun}}, 1); });
    ASSERT_FALSE(noAuthority);
    EXPECT_EQ(noAuthority.error().code, "INVALID_REQUEST");
}

TEST_F(StartTest, ARevokeBeforeTheFirstSendStopsTheStart) {
    // The revoke comes while the service is being asked, and the answer that follows is a valid
    // one. Only the revoke can therefore be what stops the start.
    service.on("lease-capabilities", [&](const auto&) {
        runtime_->revoke();
        return std::optional<Answer>(FakeMeteredService::ok(
            Json{{"accountId", FakeMeteredService::kAccount}, {"clientLease", {{"version", 1}, {"idleTimeoutMs", 120000}}}}));
    });
    auto outcome = offMain([&] { return runtime_->start(startArgs(), 2); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, stoppedBeforeSending(kRun, 2));
    EXPECT_EQ(service.count("start"), 0u);
    // The sidecar had already prepared the context by then, so stopping has to give it back.
    EXPECT_EQ(sidecar->count("agent-tool.release"), 1u);
}

TEST_F(StartTest, ARevokeBetweenItsLastCheckAndTheRecordStopsTheStart) {
    // The revoke comes in the gap just before the record is made.
    DesktopPublicRuntime::Options options;
    // The hook has to exist before the runtime it acts on. It holds the address of the fixture's
    // pointer and reads it only when it fires, by which time the new runtime is in place.
    std::shared_ptr<DesktopPublicRuntime>* self = &runtime_;
    options.beforeRecord = [self](const std::string&) { (*self)->revoke(); };
    runtime_ = makeRuntime(options);
    auto outcome = offMain([&] { return runtime_->start(startArgs(), 2); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)["code"], "TOOL_ABORTED");
    EXPECT_EQ(service.count("start"), 0u);
    EXPECT_FALSE(runtime_->contains(kRun)) << "no record left behind";
    EXPECT_EQ(sidecar->count("agent-tool.release"), 1u);
}

TEST_F(StartTest, AStopBeforeTheStartRequestSendsNothing) {
    // Stopped before admission began, or while it ran but before the record
    // was made: no start request goes out, and an abort answers that the run
    // stopped without asking the service.
    struct Case {
        const char* when;
        bool beforeAdmission;
    };
    // The two moments lie on either side of the preparation, which is why the expected counts of
    // prepares and releases are 0 for the first and 1 for the second.
    for (const Case& c : {Case{"before admission", true}, Case{"before the record", false}}) {
        SCOPED_TRACE(c.when);
        const std::string runId = uuid::make();
        DesktopPublicRuntime::Options options;
        std::optional<HostResult<Json>> stopAnswer;
        std::shared_ptr<DesktopPublicRuntime>* self = &runtime_;
        if (!c.beforeAdmission) {
            // The start is held up inside this hook, so the abort must answer without waiting for
            // the start to finish, or neither would return.
            options.beforeRecord = [self, &stopAnswer](const std::string& id) { stopAnswer = (*self)->abort(id); };
        }
        runtime_ = makeRuntime(options);
        const auto prepares = sidecar->count("public.prepare");
        const auto releases = sidecar->count("agent-tool.release");
        // The runtime has not heard of this id yet. It must remember the stop all the same and
        // apply it to the start that comes later.
        if (c.beforeAdmission) runtime_->cancelLocally(runId);
        auto outcome = offMain([&] { return runtime_->start(startArgs(runId), 2); });
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, stoppedBeforeSending(runId, 2));
        EXPECT_EQ(service.count("start"), 0u);
        EXPECT_FALSE(runtime_->contains(runId));
        // Nothing was prepared before admission; a preparation is released.
        EXPECT_EQ(sidecar->count("public.prepare") - prepares, c.beforeAdmission ? 0u : 1u);
        EXPECT_EQ(sidecar->count("agent-tool.release") - releases, c.beforeAdmission ? 0u : 1u);
        if (!c.beforeAdmission) {
            // The first check is that the hook ran at all, the second that the abort inside it
            // succeeded.
            ASSERT_TRUE(stopAnswer && *stopAnswer);
            // The second argument is 0 although the start was given 2, since no record of the run
            // existed when the abort came. In the next test, where there is a record, it is 1, as
            // its start was given.
            EXPECT_EQ(**stopAnswer, stoppedBeforeItWentOut(runId, 0));
        }
        // Asked once more after the start has ended, the abort gives the same answer and still
        // sends nothing.
        auto stopped = offMain([&] { return runtime_->abort(runId); });
        ASSERT_TRUE(stopped);
        EXPECT_EQ(*stopped, stoppedBeforeItWentOut(runId, 0));
        EXPECT_EQ(service.count("abort"), 0u);
    }
}

TEST_F(StartTest, AnAbortWaitsForTheStartRequestItOverlaps) {
    // The start request is out when the abort comes: the abort reaches the
    // service only after the start's answer, and only when the service holds
    // the run. The stopped run gets no lease.
    std::atomic<bool> startAnswered{false};
    std::atomic<bool> abortedEarly{false};
    // Leaves the start request open until `answerSilent` is called, which holds the overlap for as
    // long as the test needs it.
    service.on("start", FakeMeteredService::silent());
    service.on("abort", [&](const FakeMeteredService::Seen&) {
        if (!startAnswered) abortedEarly = true;
        return std::optional<Answer>(FakeMeteredService::ok(Json{{"accepted", true}}));
    });
    for (const bool admitted : {true, false}) {
        SCOPED_TRACE(admitted ? "admitted" : "refused");
        const std::string runId = uuid::make();
        startAnswered = false;
        const auto starts = service.count("start");
        const auto aborts = service.count("abort");
        auto admission = background([&] { return runtime_->start(startArgs(runId), 1); });
        waitFor([&] { return service.count("start") == starts + 1; });
        auto stop = background([&] { return runtime_->abort(runId); });
        // Waits until the abort has marked the run as stopped. Without this, the check that no
        // abort was sent could pass simply because the abort had not begun.
        waitFor([&] { return runtime_->run(runId) && runtime_->run(runId)->cancelled; });
        // Time enough for an abort that would not wait to be sent.
        dispatch::runMainUntil([] { return false; }, 0.2);
        EXPECT_EQ(service.count("abort"), aborts);
        EXPECT_FALSE(ready(stop));

        // Must be set before the answer is given. The abort may follow the answer at once, and its
        // handler would otherwise report a correct abort as early.
        startAnswered = true;
        ASSERT_TRUE(service.answerSilent(admitted ? FakeMeteredService::ok(FakeMeteredService::startReply(
                                                        Json{{"runId", runId}}))
                                                  : FakeMeteredService::error(409, "client_lease_required")));
        waitFor([&] { return ready(admission) && ready(stop); });
        auto outcome = admission.get();
        auto stopped = stop.get();
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(stopped) << stopped.error().code;
        EXPECT_FALSE(abortedEarly);
        // The start still reports "running", because the service did accept the run, while the
        // stop reports "stopping" after one abort request. When the start was refused, the service
        // holds nothing to stop, so the abort is answered locally.
        if (admitted) {
            EXPECT_EQ((*outcome)["status"], "running");
            EXPECT_EQ((*stopped)["status"], "stopping");
            EXPECT_EQ(service.count("abort"), aborts + 1);
            EXPECT_EQ(runtime_->run(runId)->lease, nullptr);
        } else {
            EXPECT_EQ((*outcome)["code"], "client_lease_required");
            EXPECT_EQ(*stopped, stoppedBeforeItWentOut(runId, 1));
            EXPECT_EQ(service.count("abort"), aborts);
        }
    }
    // Neither pass may leave a lease behind, so no renewal may have been sent either.
    EXPECT_EQ(service.count("heartbeat"), 0u);
}

TEST_F(StartTest, AHistoryConflictTriesTheNextCandidateUnlessARevokeCameBetween) {
    std::vector<std::size_t> applied;
    bool revokeOnSecond = false;
    DesktopPublicRuntime::Options options;
    // Replaces the negotiation with a plan of two candidates. Each writes its index into the body,
    // so the service's side of the test can tell which candidate a request carried.
    options.turns.negotiateHistory = [&](DesktopPublicRuntime& runtime, const Json&, const std::string&,
                                         const std::string&, Json&, Json& body)
        -> MeteredResult<DesktopPublicRuntime::HistoryPlan> {
        DesktopPublicRuntime::HistoryPlan plan;
        plan.version2 = true;
        plan.candidates = 2;
        plan.note = [](std::size_t index, Json& b) { b["historyCandidate"] = static_cast<std::int64_t>(index); };
        plan.apply = [&, rt = &runtime](std::size_t index, Json& b) -> MeteredResult<Json> {
            applied.push_back(index);
            b["historyCandidate"] = static_cast<std::int64_t>(index);
            // The second candidate is applied only after the first was answered with a conflict,
            // so revoking here falls between the two requests.
            if (index == 1 && revokeOnSecond) rt->revoke();
            return Json::object();
        };
        (void)body;
        return plan;
    };
    runtime_ = makeRuntime(options);
    std::vector<Json> starts;
    service.on("start", [&](const FakeMeteredService::Seen& seen) {
        starts.push_back(seen.body);
        // The answer depends on how many bodies have been collected: the first request meets a
        // conflict and later ones are accepted. Clearing `starts` below therefore brings the
        // conflict back for the second half.
        if (starts.size() == 1) return std::optional<Answer>(FakeMeteredService::error(409, "context_history_conflict"));
        return std::optional<Answer>(FakeMeteredService::ok(FakeMeteredService::startReply(seen.body)));
    });
    auto outcome = offMain([&] { return runtime_->start(startArgs(), 1); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)["status"], "running");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["historyCandidate"], 0);
    EXPECT_EQ(starts[1]["historyCandidate"], 1);

    revokeOnSecond = true;
    starts.clear();
    applied.clear();
    auto stoppedOutcome = offMain([&] { return runtime_->start(startArgs(kOtherRun), 1); });
    ASSERT_TRUE(stoppedOutcome);
    EXPECT_EQ((*stoppedOutcome)["code"], "TOOL_ABORTED");
    // Only the first candidate went out. The revoke must be noticed after the second is applied
    // and before it is sent.
    EXPECT_EQ(starts.size(), 1u);
    // A request did go out for this run, but the conflict was a clear refusal, so no record has to
    // be kept for an unknown outcome.
    EXPECT_FALSE(runtime_->contains(kOtherRun));
}

}  // namespace
}  // namespace velmora::testing
