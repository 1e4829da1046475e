/*
 * Scripts the service's poll replies and checks the pages the runtime returns, the events it
 * retains and the calls it makes to the sidecar. A service event is translated, stored under twice
 * its sequence and returned to a cursor below that number. The doubling leaves odd numbers free
 * for events the runtime adds itself, such as a tool start or a handover notice. When credits run
 * out and a backup was named at the start, the run moves to the sidecar, and later polls and
 * inspections read from there with shifted sequences. A run has to be started before it can be
 * polled; otherwise the poll fails as unbound.
 */
#include "metered_runtime/RuntimeTestSupport.h"

namespace velmora::testing {
namespace {

using Answer = FakeMeteredService::Answer;

class PollTest : public RuntimeTest {
protected:
    // The next poll answers these events (and terminal flags).
    void serve(Json events, Json extra = Json::object()) {
        // The handler stays in place until another replaces it, so repeated polls get the same
        // events again. The extra members are written last and therefore override those of the
        // normal reply.
        service.on("poll", [events, extra](const FakeMeteredService::Seen& seen) {
            Json reply = FakeMeteredService::pollReply(seen.body, events);
            for (const auto& [k, v] : extra.items()) reply[k] = v;
            return std::optional<Answer>(FakeMeteredService::ok(reply));
        });
    }
    HostResult<Json> pollOnce(std::int64_t after) {
        // A poll blocks its thread until the service answers, so it runs on a worker.
        return offMain([&] { return runtime_->poll(kRun, after); });
    }
    static std::vector<std::int64_t> sequences(const Json& page) {
        std::vector<std::int64_t> out;
        for (const auto& e : page["events"]) out.push_back(e["sequence"].get<std::int64_t>());
        return out;
    }
};

TEST_F(PollTest, TheCursorAsksForHalfItAndEventsLandOnDoubledSequences) {
    admit();
    serve(Json::array({{{"sequence", 4}, {"type", "context_history_ack"}, {"receiptId", "r"}},
                       {{"sequence", 5}, {"type", "text"}, {"text", "hi"}}}));
    auto page = pollOnce(0);
    ASSERT_TRUE(page);
    // Sequences 4 and 5 come back as 8 and 10. The receipt event keeps its place in the numbering
    // but reaches the host as a bare acknowledgement, without its receipt id.
    EXPECT_EQ((*page)["events"], Json::array({{{"sequence", 8}, {"type", "control_ack"}},
                                              {{"sequence", 10}, {"type", "text"}, {"text", "hi"}}}));
    EXPECT_EQ((*page)["generation"], 1);
    // The cursor is halved and rounded down so that no event is missed: after 5 the service is
    // asked for what follows 2, because its event 3 would appear as 6. A negative cursor asks from
    // 0.
    for (auto [after, asked] : std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 2}, {-1, 0}, {0, 0}, {14, 7}}) {
        ASSERT_TRUE(pollOnce(after));
        EXPECT_EQ(service.requests("poll").back().body["afterSequence"], asked) << after;
    }
    const Json body = service.requests("poll").back().body;
    EXPECT_EQ(body["clientLeaseEpoch"], FakeMeteredService::kEpoch);
    // Retained events come back to an older cursor.
    serve(Json::array());
    auto again = pollOnce(8);
    // The service sent nothing this time, so event 10 comes from the retained ones. The cursor is
    // exclusive, which is why 8 is left out.
    EXPECT_EQ(sequences(*again), (std::vector<std::int64_t>{10}));
}

TEST_F(PollTest, EventsWithoutASequenceAreLeftOutAndOverwriteNothing) {
    admit();
    serve(Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}},
                       {{"sequence", 1}, {"type", "text"}, {"text", "c"}}}));
    // With a cursor below zero, an event wrongly stored under 0 would show on the page.
    auto page = pollOnce(-5);
    ASSERT_TRUE(page);
    EXPECT_EQ(sequences(*page), (std::vector<std::int64_t>{2}));
    // Looks into the store itself as well: both unnumbered events would have shared key 0, the
    // second replacing the first.
    EXPECT_TRUE(runtime_->run(kRun)->officialEvents->count(0) == 0);
}

TEST_F(PollTest, ABudgetShowsItsBreakdownOnlyWhenItAddsUp) {
    admit();
    // The parts are fixed at 1 + 2 + 3 + 0 + 4 = 10, so a total of 10 adds up and 11 does not. The
    // third event below has the right total but a boolean version, which does not count as 1.
    const auto budget = [](Json version, std::int64_t total) {
        return Json{{"breakdown",
                     {{"version", version}, {"unit", "utf8_bytes"}, {"total", total}, {"system", 1}, {"tools", 2},
                      {"conversation", 3}, {"connectors", 0}, {"skills", 4}}}};
    };
    serve(Json::array({{{"sequence", 1}, {"type", "context_budget"}, {"budget", budget(1, 10)}},
                       {{"sequence", 2}, {"type", "context_budget"}, {"budget", budget(1, 11)}},
                       {{"sequence", 3}, {"type", "context_budget"}, {"budget", budget(true, 10)}}}));
    auto page = pollOnce(0);
    ASSERT_TRUE(page);
    const Json& events = (*page)["events"];
    EXPECT_EQ(events[0]["type"], "context_breakdown");
    EXPECT_EQ(events[0]["breakdown"], (Json{{"version", 1}, {"unit", "utf8_bytes"}, {"total", 10}, {"system", 1},
                                            {"tools", 2}, {"conversation", 3}, {"connectors", 0}, {"skills", 4}}));
    // A refused budget leaves an acknowledgement under its sequence, so the host's cursor can
    // still move past it.
    EXPECT_EQ(events[1], (Json{{"sequence", 4}, {"type", "control_ack"}}));
    EXPECT_EQ(events[2], (Json{{"sequence", 6}, {"type", "control_ack"}}));
    // The observer hears of all three budgets, including the two the host does not see.
    EXPECT_EQ(observed("runtime_budget").size(), 3u);
}

TEST_F(PollTest, AServiceAbortIsAnErrorUnlessTheUserStoppedTheRun) {
    admit();
    serve(Json::array({{{"sequence", 3}, {"type", "run_aborted"}, {"code", "task_time_limit_reached"}}}),
          Json{{"terminal", true}, {"status", "aborted"}});
    auto page = pollOnce(0);
    ASSERT_TRUE(page);
    // The service said aborted, but the user did not stop this run, so the page says failed and
    // the event becomes an error that keeps the service's code.
    EXPECT_EQ((*page)["status"], "failed");
    EXPECT_EQ((*page)["events"][0]["type"], "error");
    EXPECT_EQ((*page)["events"][0]["code"], "task_time_limit_reached");
    EXPECT_EQ(sidecar->count("agent-tool.release"), 1u);
    auto run = runtime_->run(kRun);
    EXPECT_TRUE(run->eventDrainComplete);
    EXPECT_EQ(run->terminalStatus, "failed");  // the page's status, as the page saw it

    admit(kOtherRun);
    // Cancelling before the poll is what turns the same kind of event into a plain end instead of
    // an error.
    runtime_->cancelLocally(kOtherRun);
    service.on("poll", [](const FakeMeteredService::Seen& seen) {
        Json reply = FakeMeteredService::pollReply(seen.body, Json::array({{{"sequence", 3}, {"type", "run_aborted"}}}));
        return std::optional<Answer>(FakeMeteredService::ok(reply));
    });
    auto stoppedPage = offMain([&] { return runtime_->poll(kOtherRun, 0); });
    ASSERT_TRUE(stoppedPage);
    EXPECT_EQ((*stoppedPage)["events"][0]["type"], "done");
    // This reply sets no terminal flag, so the status stays running even though the page carries a
    // done event.
    EXPECT_EQ((*stoppedPage)["status"], "running");
}

TEST_F(PollTest, OnlyTerminalDrainsTheRunAndReleasesTheSidecar) {
    admit();
    serve(Json::array({{{"sequence", 1}, {"type", "run_completed"}}}), Json{{"runTerminal", true}});
    ASSERT_TRUE(pollOnce(0));
    // Neither the completion event nor the runTerminal flag is enough: further events may still
    // come, so the sidecar keeps the run's tools until the reply says terminal.
    EXPECT_EQ(sidecar->count("agent-tool.release"), 0u);
    EXPECT_FALSE(runtime_->run(kRun)->eventDrainComplete);
    serve(Json::array(), Json{{"terminal", true}, {"status", "completed"}});
    ASSERT_TRUE(pollOnce(2));
    EXPECT_EQ(sidecar->count("agent-tool.release"), 1u);
    auto inspected = offMain([&] { return runtime_->inspect(kRun, 0); });
    ASSERT_TRUE(inspected);
    EXPECT_EQ((*inspected)["terminal"], true);
    EXPECT_EQ((*inspected)["status"], "completed");
    EXPECT_FALSE(inspected->contains("transportError"));
    // Draining the run does not drop its events: the completion, stored as 2, can still be read
    // from the start.
    EXPECT_EQ(sequences(*inspected), (std::vector<std::int64_t>{2}));
}

TEST_F(PollTest, CreditsRunningOutWithoutAContinuationEndTheRunWithTheError) {
    admit();
    serve(Json::array({{{"sequence", 9}, {"type", "run_failed"}, {"code", "credits_insufficient"}}}),
          Json{{"terminal", true}, {"status", "failed"}});
    auto page = pollOnce(0);
    ASSERT_TRUE(page);
    // No continuation came before the failure, so the error keeps the ordinary doubled sequence, 9
    // becoming 18.
    EXPECT_EQ((*page)["events"], Json::array({{{"sequence", 18}, {"type", "error"}, {"code", "credits_insufficient"}}}));
}

TEST_F(PollTest, CreditsRunningOutWithABackupHandTheRunToTheSidecar) {
    struct Case {
        const char* name;
        bool startFails;
        // A failed start may still have reached the sidecar, so its answer to an inspection
        // decides whether the handover counts.
        const char* inspectedStatus;  // what "run.inspect" says after a failed "run.start"
        bool stoppedWhileHandingOver;
        const char* locale;
    };
    const std::vector<Case> cases = {
        {"english", false, "unknown", false, "en-GB"},
        {"chinese", false, "unknown", false, nullptr},
        {"fails", true, "unknown", false, nullptr},
        {"fails, but the sidecar holds the run", true, "running", false, nullptr},
        {"stopped while handing over", false, "unknown", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string runId = uuid::make();
        Json args = startArgs(runId);
        args["publicCreditFallback"] = {{"enabled", true}, {"connectionId", "conn"}, {"modelId", "m"}, {"catalogId", "cat"}};
        if (c.locale) args["locale"] = c.locale;
        ASSERT_TRUE(offMain([&] { return runtime_->start(args, 1); }));
        sidecar->on("run.start", [&](const Json&) -> HostResult<Json> {
            // Cancelling inside the handler puts the user's stop after the runtime has chosen to
            // hand over and before the sidecar has accepted the run.
            if (c.stoppedWhileHandingOver) runtime_->cancelLocally(runId);
            if (c.startFails) return Failure<DesktopBridgeError>{DesktopBridgeError{"IPC_TIMEOUT", "late"}};
            return Json::object();
        });
        sidecar->on("run.inspect", [&](const Json&) -> HostResult<Json> { return Json{{"status", c.inspectedStatus}}; });
        // The sidecar's count runs on through all cases, so each case compares against its own
        // starting value.
        const auto sidecarAborts = sidecar->count("run.abort");
        service.on("poll", [](const FakeMeteredService::Seen& seen) {
            Json events = Json::array({{{"sequence", 8}, {"type", "credits_continuation"}, {"context", {{"token", "t"}}}},
                                       {{"sequence", 9}, {"type", "run_failed"}, {"code", "credits_insufficient"}}});
            return std::optional<Answer>(FakeMeteredService::ok(FakeMeteredService::pollReply(seen.body, events)));
        });
        auto page = offMain([&] { return runtime_->poll(runId, 0); });
        ASSERT_TRUE(page);
        const Json& events = (*page)["events"];
        ASSERT_EQ(events.size(), 2u);
        // The continuation's token is meant for the sidecar; the host sees an acknowledgement at 2
        // * 8 = 16.
        EXPECT_EQ(events[0], (Json{{"sequence", 16}, {"type", "control_ack"}}));
        // The credit failure at 9 would be 18. The event that replaces it takes the odd number
        // after that, 19, whether the handover works or not.
        EXPECT_EQ(events[1]["sequence"], 19);
        // The sidecar stops a continuation whose run the user stopped meanwhile.
        EXPECT_EQ(sidecar->count("run.abort") - sidecarAborts, c.stoppedWhileHandingOver ? 1u : 0u);
        if (c.stoppedWhileHandingOver) {
            EXPECT_EQ(sidecar->requests("run.abort").back().payload, (Json{{"runId", runId}}));
        }
        if (c.startFails && std::string(c.inspectedStatus) != "running") {
            // Start failed and the sidecar does not know the run as running, so the run ends here
            // with a general service error instead of the credit code.
            EXPECT_EQ(events[1], (Json{{"sequence", 19}, {"type", "error"}, {"code", "SERVICE_UNAVAILABLE"}}));
            EXPECT_EQ((*page)["status"], "failed");
            EXPECT_EQ((*page)["terminal"], true);
            // Nothing was handed over, so there is no sidecar run for the checks below.
            continue;
        }
        EXPECT_EQ(events[1]["type"], "handoff_notice");
        EXPECT_EQ(events[1]["connectionId"], "conn");
        // The language follows the locale given at the start; without one the notice is in
        // Chinese.
        EXPECT_EQ(events[1]["message"], c.locale ? "Switched to your specified backup API. Subsequent charges are paid to that provider by you."
                                                 : "已切换至指定备用 API；后续费用由你向该服务商承担。");
        EXPECT_EQ((*page)["status"], "running");
        const Json payload = sidecar->requests("run.start").back().payload;
        // The start arguments are reworked for the sidecar: the backup settings are taken out, the
        // run is marked as using the user's own model, and the context of the continuation event
        // is passed on.
        EXPECT_FALSE(payload.contains("publicCreditFallback"));
        EXPECT_EQ(payload["useUserModel"], true);
        EXPECT_EQ(payload["sourceKind"], "user_api");
        EXPECT_EQ(payload["publicContinuation"], (Json{{"token", "t"}}));
        // Later polls read the sidecar, shifted by the offset.
        sidecar->on("run.poll", [](const Json&) -> HostResult<Json> {
            return Json{{"terminal", false}, {"events", Json::array({{{"sequence", 1}, {"type", "text"}}})}};
        });
        auto next = offMain([&] { return runtime_->poll(runId, 19); });
        ASSERT_TRUE(next);
        // After the handover sequences are shifted by 19 and no longer doubled: the sidecar's 1
        // becomes 20, and the host's cursor 19 becomes 0 on the way in.
        EXPECT_EQ(sequences(*next), (std::vector<std::int64_t>{20}));
        EXPECT_EQ(sidecar->requests("run.poll").back().payload["afterSequence"], 0);
        // So does an inspection, which names the run's generation after the
        // sidecar's own members.
        sidecar->on("run.inspect", [](const Json&) -> HostResult<Json> {
            return Json{{"status", "running"}, {"events", Json::array({{{"sequence", 1}, {"type", "text"}}})}};
        });
        auto inspected = offMain([&] { return runtime_->inspect(runId, 19); });
        ASSERT_TRUE(inspected);
        EXPECT_EQ(*inspected, (Json{{"status", "running"},
                                    {"events", Json::array({{{"sequence", 20}, {"type", "text"}}})},
                                    {"generation", 1}}));
    }
}

TEST_F(PollTest, AFailedCycleThatRetainedEventsAnswersAnUnconfirmedPage) {
    DesktopPublicRuntime::Options options;
    options.turns.executeToolCall = [](DesktopPublicRuntime&, const std::string&, const Json& event, const Json&, bool,
                                       Json& page, std::size_t&) -> MeteredResult<void> {
        // The event arrives with its sequence already doubled to 6, so the tool start takes the
        // free number 5 just before it. Adding it before failing gives the cycle something to
        // return.
        page.push_back(Json{{"sequence", event["sequence"].get<std::int64_t>() - 1}, {"type", "tool_start"}});
        return Failure<MeteredError>{MeteredError("REQUEST_OUTCOME_UNCERTAIN", "lost")};
    };
    // The replacement has to come before the run is admitted, because runs belong to the runtime
    // that started them.
    runtime_ = makeRuntime(options);
    admit();
    serve(Json::array({{{"sequence", 3}, {"type", "tool_call"}, {"toolCallId", "c1"}}}));
    auto page = pollOnce(0);
    ASSERT_TRUE(page);
    // The failure does not hide the retained event: the call succeeds with an unconfirmed page,
    // and the error travels inside it as a code without its message.
    EXPECT_EQ(*page, (Json{{"runId", kRun},
                           {"generation", 1},
                           {"status", "unconfirmed"},
                           {"terminal", false},
                           {"events", Json::array({{{"sequence", 5}, {"type", "tool_start"}}})},
                           {"transportError", {{"code", "REQUEST_OUTCOME_UNCERTAIN"}}}}));
    auto inspected = offMain([&] { return runtime_->inspect(kRun, 0); });
    // The failure is remembered with the run, so an inspection reports it too.
    EXPECT_EQ((*inspected)["status"], "unconfirmed");
    EXPECT_TRUE(inspected->contains("transportError"));
    // Nothing new retained by a failing cycle: the error itself.
    service.on("poll", [](const auto&) { return std::optional<Answer>(FakeMeteredService::error(502, "bad_gateway")); });
    // The cursor 5 already covers the retained tool start, so no event is left to return.
    auto failed = pollOnce(5);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "bad_gateway");
}

TEST_F(PollTest, AFencedRunAnswersItsLeaseFailurePage) {
    admit();
    serve(Json::array({{{"sequence", 1}, {"type", "text"}}}));
    ASSERT_TRUE(pollOnce(0));
    runtime_->invalidateLease(kRun, "PUBLIC_CLIENT_LEASE_EXPIRED");
    service.on("poll", [](const FakeMeteredService::Seen& seen) {
        Json reply = FakeMeteredService::pollReply(seen.body);
        // An epoch other than the run's own, as a further reason not to take this reply as a
        // normal page.
        reply["clientLease"]["epoch"] = "11111111-2222-4333-8444-555555555555";
        return std::optional<Answer>(FakeMeteredService::ok(reply));
    });
    auto page = pollOnce(0);
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["status"], "unconfirmed");
    EXPECT_EQ((*page)["terminal"], false);
    // Losing the lease does not take back what was received before: event 1 is still returned as
    // 2.
    EXPECT_EQ(sequences(*page), (std::vector<std::int64_t>{2}));
    // Once the run is fenced, the poll request no longer carries the epoch.
    EXPECT_FALSE(service.requests("poll").back().body.contains("clientLeaseEpoch"));
}

TEST_F(PollTest, APollWaitingForTheServiceBlocksNeitherLookupsNorRevoke) {
    admit();
    service.on("poll", FakeMeteredService::silent());
    auto pending = background([&] { return runtime_->poll(kRun, 0); });
    // The request has arrived, so the poll is now waiting and the calls below run beside it.
    waitFor([&] { return service.count("poll") == 1; });
    auto inspected = offMain([&] { return runtime_->inspect(kRun, 0); });
    ASSERT_TRUE(inspected);
    EXPECT_EQ((*inspected)["pollInFlight"], true);
    EXPECT_EQ((*inspected)["terminal"], false);
    EXPECT_TRUE(runtime_->contains(kRun));
    runtime_->revoke();
    // Revoking takes effect while the poll is still waiting: the run loses its binding and its
    // abort goes out without that poll having to return first.
    EXPECT_FALSE(runtime_->matchesBinding(kRun, 1, FakeMeteredService::kAccount));
    waitFor([&] { return service.count("abort") == 1; });
    // The clock moves until the blocked poll's wait ends, however late the
    // worker began it.
    waitFor([&] {
        if (!ready(pending)) advance(31);
        return ready(pending);
    });
    auto result = pending.get();
    ASSERT_FALSE(result);
    // The wait ended without an answer, so the poll says that the outcome is uncertain and claims
    // neither success nor refusal.
    EXPECT_EQ(result.error().code, "REQUEST_OUTCOME_UNCERTAIN");
    auto afterRevoke = offMain([&] { return runtime_->inspect(kRun, 0); });
    ASSERT_FALSE(afterRevoke);
    // The run's record is gone after revoking, so an inspection fails in the same way as for a run
    // that was not started.
    EXPECT_EQ(afterRevoke.error().code, "RUN_STATE_UNCONFIRMED");
}

TEST_F(PollTest, AnUnknownRunIsUnbound) {
    auto page = offMain([&] { return runtime_->poll(kOtherRun, 0); });
    ASSERT_FALSE(page);
    // A missing run is an error and not an empty page, so the caller cannot mistake it for a run
    // without news.
    EXPECT_EQ(page.error().code, "RUN_STATE_UNCONFIRMED");
    EXPECT_EQ(page.error().message, "Task binding is unavailable.");
}

}  // namespace
}  // namespace velmora::testing
