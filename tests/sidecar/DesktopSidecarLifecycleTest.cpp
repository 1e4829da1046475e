// Stop, restart, rotation, stop for update, the ready wait, exit handling with
// automatic restarts, and the stand-in's agent, all with real processes.
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/Uuid.h"
#include "sidecar/SidecarTestSupport.h"
#include "support/BundleRuntime.h"

namespace velmora::sidecar_test {
namespace {

using SidecarLifecycle = SidecarTest;

// The tests compare whole JSON objects with these three builders, so an event with an extra,
// missing or different field fails just as a wrong order does.
Json stopped(std::int64_t g, const char* reason) {
    return {{"kind", "sidecar_stopped"}, {"generation", g}, {"reason", reason}};
}
// Follows a sidecar_started of the same generation when a process replaces an earlier one. A plain
// start() reports sidecar_started without it.
Json restarted(std::int64_t g) { return {{"kind", "sidecar_restarted"}, {"generation", g}}; }
Json started(std::int64_t g) { return {{"kind", "sidecar_started"}, {"generation", g}}; }

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

TEST_F(SidecarLifecycle, CrashesRestartThreeTimesThenExhaust) {
    // Every sidecar of this test dies at once, before it listens.
    writeScenario(support(), {{"startup", {{"fault", "crash"}}}});
    // Read before start(), which keeps this number: the first launch runs as g, and each restart
    // after a crash takes the next one.
    const std::int64_t g = supervisor_->generation();
    ASSERT_TRUE(supervisor_->start().ok());
    // sidecar_failed is the last event of the sequence, so once it has arrived the list below can
    // be compared as complete.
    ASSERT_TRUE(events_->waitForKind("sidecar_failed", 1, kWaitBoundSeconds)) << "no exhaustion reported";

    // One launch plus three restarts makes four processes. With g = 5 they run as 5, 6, 7 and 8.
    // Each stop carries the number of the process that died, and the fourth stop says "exhausted"
    // where the others say "restarting".
    const std::vector<Json> expected = {
        started(g),         stopped(g, "restarting"),     started(g + 1), restarted(g + 1),
        stopped(g + 1, "restarting"), started(g + 2), restarted(g + 2),  stopped(g + 2, "restarting"),
        started(g + 3),     restarted(g + 3),             stopped(g + 3, "exhausted"),
        Json{{"kind", "sidecar_failed"}, {"generation", g + 3}, {"code", "SIDECAR_RESTART_EXHAUSTED"}},
    };
    EXPECT_EQ(events_->lifecycle(), expected);
    // Giving up uses no further number: memory and file both stay at that of the last process
    // launched.
    EXPECT_EQ(supervisor_->generation(), g + 3);
    EXPECT_EQ(readFile(supervisor_->generationFileURL()), std::to_string(g + 3) + "\n");

    // The delays grow: 0.25, 0.5 and 0.75 s from each exit to the next launch.
    std::vector<double> stops, launches;
    // Takes two series of times: when each exit was reported and when each launch stage began.
    // Exit i is followed by launch i + 1, as launch 0 is the one start() made.
    for (const auto& e : events_->entries()) {
        if (e.event["kind"] == "sidecar_stopped") stops.push_back(e.at);
        if (e.event["kind"] == "runtime_stage" && e.event["state"] == "started" && e.event["stage"] == "launch") {
            launches.push_back(e.at);
        }
    }
    // These sizes must be asserted before the loop, which reads stops 0 to 2 and launches 1 to 3.
    // The fourth stop has no launch after it.
    ASSERT_EQ(stops.size(), 4u);
    ASSERT_EQ(launches.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        // For i = 1 the expected delay is 0.5 s, so a gap from 0.48 up to 1.5 s passes. The 0.02 s
        // allows for timing jitter, the extra second for a slow machine.
        EXPECT_GE(launches[i + 1] - stops[i], 0.25 * (i + 1) - 0.02) << "restart " << i + 1;
        EXPECT_LT(launches[i + 1] - stops[i], 0.25 * (i + 1) + 1.0) << "restart " << i + 1;
    }

    // A restart from outside starts over with a fresh count: the next crash
    // is restarted again.
    writeScenario(support(), Json::object());
    // Clearing here makes the later wait for two sidecar_restarted events count from this point:
    // the first comes from restart() itself, the second from the automatic restart after the
    // crash.
    events_->clear();
    ASSERT_TRUE(supervisor_->restart().ok());
    EXPECT_EQ(supervisor_->generation(), g + 4);
    ASSERT_TRUE(supervisor_->waitUntilReady(kWaitBoundSeconds).ok());
    const int pid = healthPid();
    // The scenario changes while the sidecar is running and applies to its next request, so the
    // process can become ready first and crash on demand afterwards.
    writeScenario(support(), {{"actions", {{"capabilities", {{"fault", "crash"}}}}}});
    auto crashed = supervisor_->request("capabilities", Json::object(), 2);
    ASSERT_FALSE(crashed.ok());
    // The process dies without replying. The caller sees this code, not IPC_TIMEOUT, because the
    // connection ends before the 2 s are over.
    EXPECT_EQ(crashed.error().code, "IPC_RESPONSE_LIMIT");
    writeScenario(support(), Json::object());
    ASSERT_TRUE(events_->waitForKind("sidecar_restarted", 2, kWaitBoundSeconds));
    EXPECT_TRUE(processGone(pid));
    // The count had been used up at g + 3. A stop marked "restarting" rather than "exhausted"
    // shows that restart() reset it.
    EXPECT_EQ(events_->ofKind("sidecar_stopped").back(), stopped(g + 4, "restarting"));
    EXPECT_EQ(events_->ofKind("sidecar_restarted").back(), restarted(g + 5));
    ASSERT_TRUE(supervisor_->waitUntilReady(kWaitBoundSeconds).ok());
    healthPid();
}

TEST_F(SidecarLifecycle, StopEndsTheSidecarOnce) {
    startReady();
    const int pid = healthPid();
    const std::int64_t g = supervisor_->generation();
    events_->clear();
    const double t0 = steadySeconds();
    supervisor_->stop();
    // A sidecar that ignores SIGTERM costs stop() at least 2 s, as the next test shows. Staying
    // below 1.5 s therefore means that this one left on the signal and was not killed.
    EXPECT_LT(steadySeconds() - t0, 1.5);
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(events_->lifecycle(), (std::vector<Json>{stopped(g, "intentional")}));
    // symlink_status looks at the path itself, so even a dangling link left in the socket's place
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(supervisor_->socketURL())));
    EXPECT_FALSE(supervisor_->processIdentifier());
    // Longer than the 0.25 s delay before a first automatic restart, so an exit wrongly taken for
    // a crash would have led to a new launch by now.
    sleepSeconds(0.4);
    EXPECT_EQ(events_->lifecycle().size(), 1u) << "no restart after a stop";

    // start() clears the stop.
    startReady();
    // A start after a stop reuses the generation. Restarts and rotation are what move it on.
    EXPECT_EQ(supervisor_->generation(), g);
}

TEST_F(SidecarLifecycle, StopKillsASidecarThatIgnoresSigterm) {
    writeScenario(support(), {{"sigterm", {{"ignore", true}}}});
    startReady();
    const int pid = healthPid();
    events_->clear();
    const double t0 = steadySeconds();
    supervisor_->stop();
    const double took = steadySeconds() - t0;
    // stop() gives the process 2 s to leave after SIGTERM before it forces the exit. The upper
    // bound shows that a stubborn process cannot hold the caller much longer than that.
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 3.5);
    EXPECT_TRUE(processGone(pid, 0.5));
    // The forced kill is still reported as "intentional": what counts is that the stop was asked
    // for, not which signal ended the process.
    EXPECT_EQ(events_->lifecycle(), (std::vector<Json>{stopped(supervisor_->generation(), "intentional")}));
}

TEST_F(SidecarLifecycle, StopWithoutSidecarOnlyRemovesTheSocketFile) {
    // Nothing has been started, so the socket's folder may not exist yet. An ordinary file is
    // enough here, because stop() removes whatever file it finds at that path.
    fs::create_directories(supervisor_->socketURL().parent_path());
    std::ofstream(supervisor_->socketURL()) << "left over";
    supervisor_->stop();
    // With no process to end there is no sidecar_stopped event either.
    EXPECT_TRUE(events_->lifecycle().empty());
    EXPECT_FALSE(fs::exists(supervisor_->socketURL()));
}

TEST_F(SidecarLifecycle, StopBeforeTheAutomaticRestartCancelsIt) {
    startReady();
    const int pid = healthPid();
    events_->clear();
    ::kill(pid, SIGKILL);
    // The stop event is sent when the exit is handled, before the 0.25 s delay runs out. The
    // stop() that follows has to fall within that gap for the test to mean anything.
    ASSERT_TRUE(events_->waitForKind("sidecar_stopped", 1, kWaitBoundSeconds));
    supervisor_->stop();
    // Well past the 0.25 s delay, so a restart that was not cancelled would show up in the events
    // or as a process.
    sleepSeconds(0.6);
    // Scheduling the restart has already moved the generation on, and cancelling does not take
    // that back. If the killed process ran as 4, generation() is now 5, and the event carries 5 -
    // 1 = 4.
    EXPECT_EQ(events_->lifecycle(), (std::vector<Json>{stopped(supervisor_->generation() - 1, "restarting")}));
    EXPECT_FALSE(supervisor_->processIdentifier());
}

TEST_F(SidecarLifecycle, RestartReplacesTheProcessUnderANewGeneration) {
    startReady();
    const int oldPid = healthPid();
    const std::int64_t g = supervisor_->generation();
    events_->clear();
    ASSERT_TRUE(supervisor_->restart().ok());
    EXPECT_TRUE(processGone(oldPid));
    EXPECT_EQ(supervisor_->generation(), g + 1);
    EXPECT_EQ(readFile(supervisor_->generationFileURL()), std::to_string(g + 1) + "\n");
    // A requested restart reports its stop as "intentional"; "restarting" is kept for exits the
    // supervisor did not ask for.
    EXPECT_EQ(events_->lifecycle(), (std::vector<Json>{stopped(g, "intentional"), started(g + 1), restarted(g + 1)}));
    ASSERT_TRUE(supervisor_->waitUntilReady(kWaitBoundSeconds).ok());
    const int newPid = healthPid();
    EXPECT_NE(newPid, oldPid);

    // The old process's exit was handled by the stop: nothing more arrives.
    sleepSeconds(0.4);
    EXPECT_EQ(events_->lifecycle().size(), 3u);
}

TEST_F(SidecarLifecycle, TheGenerationCanBeReadWhileARestartStartsTheNextProcess) {
    startReady();
    const std::int64_t g = supervisor_->generation();
    // When the launch begins, another thread (the host's main thread, say)
    // reads the generation; it must not wait for the launch to end.
    struct Probe {
        // Atomic because the event handler writes these fields and the test body reads them,
        // possibly from different threads.
        std::atomic<bool> taken{false};
        std::atomic<bool> answered{false};
        std::atomic<std::int64_t> generation{0};
    };
    // Shared with the handler, so that the probe stays alive as long as a copy of the handler
    // does.
    auto probe = std::make_shared<Probe>();
    auto events = events_;
    // The supervisor stores the handler. A shared pointer captured in it would make the supervisor
    // own itself and never be destroyed.
    std::weak_ptr<DesktopAgentSidecarSupervisor> weak = supervisor_;
    supervisor_->setOnEvent([events, probe, weak](const Json& e) {
        events->record(e);
        const bool launching = e.value("kind", "") == "runtime_stage" && e.value("stage", "") == "launch" &&
                               e.value("state", "") == "started";
        auto supervisor = weak.lock();
        // exchange() is reached only for a launch event with a live supervisor, and lets just the
        // first of them through. Later launches are recorded but not probed.
        if (!launching || !supervisor || probe->taken.exchange(true)) return;
        // The promise is shared with the reading thread, which may still have to set it after the
        // handler has given up. Its future does not block when destroyed, whereas one from
        // std::async would wait for the read and could hang the test.
        auto read = std::make_shared<std::promise<std::int64_t>>();
        auto value = read->get_future();
        std::thread([supervisor, read] { read->set_value(supervisor->generation()); }).detach();
        // The launch cannot go on while its event handler waits here. If generation() needed
        // something the launch holds, the read could not finish, the wait would run out after 10 s
        // and `answered` would stay false.
        if (value.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
        probe->generation = value.get();
        probe->answered = true;
    });
    ASSERT_TRUE(supervisor_->restart().ok());
    // Puts back a handler that only records, so that nothing later in the test goes through the
    // probe.
    supervisor_->setOnEvent([events](const Json& e) { events->record(e); });
    // Without this check a missing launch event would look like a blocked read.
    ASSERT_TRUE(probe->taken);
    EXPECT_TRUE(probe->answered) << "the generation was held up by the launch";
    // The number has already moved on when the launch stage is announced, so a reader during the
    // launch sees the new generation, not the old one.
    EXPECT_EQ(probe->generation, g + 1);
    ASSERT_TRUE(supervisor_->waitUntilReady(kWaitBoundSeconds).ok());
    trackPid();
}

TEST_F(SidecarLifecycle, RestartInsteadOfAScheduledAutomaticRestart) {
    startReady();
    const int pid = healthPid();
    const std::int64_t g = supervisor_->generation();
    events_->clear();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(events_->waitForKind("sidecar_stopped", 1, kWaitBoundSeconds));
    // The automatic restart was scheduled for g + 1; restart() moves on to g + 2.
    ASSERT_TRUE(supervisor_->restart().ok());
    // Outlasts the 0.25 s delay of the replaced schedule. If its timer still acted, it would add
    // events for another launch.
    sleepSeconds(0.6);
    // With g = 1 this reads stopped 1, started 3, restarted 3. Number 2 was taken by the schedule
    // and never launched. There is no "intentional" stop, as the process was already dead when
    // restart() was called.
    EXPECT_EQ(events_->lifecycle(),
              (std::vector<Json>{stopped(g, "restarting"), started(g + 2), restarted(g + 2)}));
    ASSERT_TRUE(supervisor_->waitUntilReady(kWaitBoundSeconds).ok());
    healthPid();
}

TEST_F(SidecarLifecycle, AReplyOfTheOldGenerationNeverCompletesAfterARestart) {
    startReady();
    healthPid();
    const std::int64_t g = supervisor_->generation();
    writeScenario(support(), {{"actions", {{"capabilities", {{"delayMs", 1500}}}}}});
    // Starts out as a success, so only a failed request can satisfy the check after the join.
    Result<Json> late = Json();
    // The 5 s limit is well above the 1.5 s reply delay, so the failure expected below cannot be a
    // plain timeout. Passing g ties the request to the old generation.
    std::thread caller([&] { late = supervisor_->request("capabilities", Json::object(), 5, g); });
    // Gives the request time to reach the sidecar and pick up its delay before the scenario is
    // reset. Reset too early, it would be answered at once and succeed.
    sleepSeconds(0.2);
    writeScenario(support(), Json::object());
    ASSERT_TRUE(supervisor_->restart().ok());
    // The join must come before `late` is read: the caller thread writes it without a lock.
    caller.join();
    ASSERT_FALSE(late.ok()) << "a reply of generation " << g << " must not complete the request";
    EXPECT_EQ(late.error().code, "IPC_RESPONSE_LIMIT");
    ASSERT_TRUE(supervisor_->waitUntilReady(kWaitBoundSeconds).ok());
    healthPid();
    auto current = supervisor_->request("capabilities", Json::object(), 2);
    ASSERT_TRUE(current.ok());
    // The reply names the generation of the process that answered, which shows that the new one is
    // serving.
    EXPECT_EQ((*current)["generation"], g + 1);
}

TEST_F(SidecarLifecycle, RotationMovesTheSidecarToTheNextGeneration) {
    startReady();
    const int pid = healthPid();
    const std::int64_t g = supervisor_->generation();
    auto next = supervisor_->rotateGeneration();
    ASSERT_TRUE(next.ok()) << next.error().code;
    EXPECT_EQ(*next, g + 1);
    EXPECT_EQ(supervisor_->generation(), g + 1);
    EXPECT_EQ(readFile(supervisor_->generationFileURL()), std::to_string(g + 1) + "\n");
    // Same process, new number; the old generation is no longer served.
    EXPECT_EQ(healthPid(), pid);
    auto stale = supervisor_->request("health", Json::object(), 2, g);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().code, "GENERATION_STALE");
    // Rotation keeps the process, so no restart may be reported although the generation changed.
    EXPECT_TRUE(events_->ofKind("sidecar_restarted").empty());
}

TEST_F(SidecarLifecycle, RotationTimeoutKeepsTheOldGenerationInMemory) {
    startReady();
    healthPid();
    const std::int64_t g = supervisor_->generation();
    // Twice as long as the roughly 2 s that rotateGeneration() waits for the sidecar's answer, so
    // the timeout is certain.
    writeScenario(support(), {{"actions", {{"authority.rotate", {{"delayMs", 4000}}}}}});
    const double t0 = steadySeconds();
    auto rotated = supervisor_->rotateGeneration();
    EXPECT_GE(steadySeconds() - t0, 1.9);
    ASSERT_FALSE(rotated.ok());
    EXPECT_EQ(rotated.error().code, "IPC_TIMEOUT");
    EXPECT_EQ(supervisor_->generation(), g);
    // The file runs ahead of memory after the failure: the new number is written before the
    // sidecar has confirmed it. Should the sidecar have switched after all, that number is not
    // handed out a second time.
    EXPECT_EQ(readFile(supervisor_->generationFileURL()), std::to_string(g + 1) + "\n");

    supervisor_->stop();
    // A new supervisor reads the number in the file and takes the one after it. With g = 1 the
    // file holds 2, and the new supervisor begins at 3.
    makeSupervisor();
    EXPECT_EQ(supervisor_->generation(), g + 2);
}

// Uses no fixture, because the generation file has to be in place before the supervisor is
// created.
TEST(SidecarGenerationLimit, RotationAndRestartStopAtTheLastGeneration) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "desktop-agent");
    const fs::path file = tmp.path() / "desktop-agent" / "connection-generation";
    // One below the last valid number. create() moves on by one, as it does for any stored
    // generation, and so lands exactly on the limit.
    std::ofstream(file) << "2147483646\n";
    auto made = DesktopAgentSidecarSupervisor::create(tmp.path());
    ASSERT_TRUE(made.ok());
    auto& s = **made;
    ASSERT_EQ(s.generation(), 2147483647);

    auto rotated = s.rotateGeneration();
    ASSERT_FALSE(rotated.ok());
    EXPECT_EQ(rotated.error().code, "GENERATION_INVALID");
    EXPECT_EQ(rotated.error().message, "Desktop connection generation is exhausted.");
    // Fails as rotation does, before a number is used up: memory and file keep 2147483647 instead
    // of wrapping round or starting over.
    auto restarted = s.restart();
    ASSERT_FALSE(restarted.ok());
    EXPECT_EQ(restarted.error().code, "GENERATION_INVALID");
    EXPECT_EQ(s.generation(), 2147483647);
    EXPECT_EQ(readFile(file), "2147483647\n");
}

TEST_F(SidecarLifecycle, StopForUpdateWithACleanExit) {
    startReady();
    const int pid = healthPid();
    const std::int64_t g = supervisor_->generation();
    events_->clear();
    auto stoppedForUpdate = supervisor_->stopForUpdate();
    ASSERT_TRUE(stoppedForUpdate.ok()) << stoppedForUpdate.error().code;
    EXPECT_TRUE(processGone(pid));
    // Also rules out a late automatic restart, which would put a sidecar back under an update in
    // progress.
    sleepSeconds(0.4);
    EXPECT_EQ(events_->lifecycle(), (std::vector<Json>{stopped(g, "intentional")}));
    EXPECT_FALSE(supervisor_->processIdentifier());
}

TEST_F(SidecarLifecycle, StopForUpdateRefusedWhileBusyOrStale) {
    startReady();
    const int pid = healthPid();
    const std::int64_t g = supervisor_->generation();

    // A run that has not finished keeps the sidecar from quiescing.
    const std::string runId = uuid::make();
    // The run is never polled or aborted here, so it is still active when stopForUpdate() asks the
    // sidecar to quiesce.
    ASSERT_TRUE(supervisor_->request("run.start", Json{{"runId", runId}, {"prompt", "hi"}}, 5, g).ok());
    auto busy = supervisor_->stopForUpdate();
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().code, "UPDATE_BUSY");
    EXPECT_EQ(busy.error().message, "Wait for active work to finish before updating.");

    // A quiescent answer for another generation does not count either.
    writeScenario(support(), {{"actions", {{"update.quiesce", {{"result", {{"quiescent", true}, {"generation", g - 1}}}}}}}});
    // The reply says quiescent but names g - 1. It could only describe an earlier state, so it is
    // treated like a busy sidecar.
    auto stale = supervisor_->stopForUpdate();
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().code, "UPDATE_BUSY");
    // A refused update leaves the same process running and serving.
    EXPECT_EQ(healthPid(), pid);
}

TEST_F(SidecarLifecycle, StopForUpdateWithAnUncleanExit) {
    writeScenario(support(), {{"sigterm", {{"exitStatus", 1}}}});
    startReady();
    const int pid = healthPid();
    const std::int64_t g = supervisor_->generation();
    events_->clear();
    // The process does end, but with status 1, and that alone makes the result a failure. A clean
    // exit status is the condition for going ahead with the update.
    auto result = supervisor_->stopForUpdate();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, "UPDATE_EXIT_UNCONFIRMED");
    EXPECT_EQ(result.error().message, "The worker did not exit cleanly. The installed application is unchanged.");
    EXPECT_TRUE(processGone(pid));
    // The update goes no further but the application does: the sidecar is
    // started again under the next generation and answers.
    EXPECT_EQ(events_->lifecycle(), (std::vector<Json>{stopped(g, "intentional"), started(g + 1), restarted(g + 1)}));
    EXPECT_EQ(supervisor_->generation(), g + 1);
    ASSERT_TRUE(supervisor_->waitUntilReady(kWaitBoundSeconds).ok());
    EXPECT_NE(healthPid(), pid);
}

TEST_F(SidecarLifecycle, ReadyWait) {
    events_->clear();
    const double t0 = steadySeconds();
    // No sidecar has been started in this test. With a limit of 0 the call fails at once, without
    // even a first health request.
    auto immediate = supervisor_->waitUntilReady(0);
    EXPECT_LT(steadySeconds() - t0, 0.05);
    ASSERT_FALSE(immediate.ok());
    EXPECT_EQ(immediate.error().code, "IPC_UNAVAILABLE");
    EXPECT_EQ(events_->size(), 0u) << "nothing is sent with no time left";

    const double t1 = steadySeconds();
    auto down = supervisor_->waitUntilReady(0.3);
    const double took = steadySeconds() - t1;
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().code, "IPC_UNAVAILABLE");
    // A sidecar that is down is not reported early: polling goes on until the limit is used up,
    // since the process might still be starting.
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 1.0);
    // One health request per 0.05 s poll.
    EXPECT_GE(events_->ofKind("runtime_stage").size(), 2u * 3);

    // The last failure is the one reported.
    writeScenario(support(), {{"actions", {{"health", {{"reply", {{"ok", false}, {"error", {{"code", "NOT_YET"}, {"message", "Wait."}}}}}}}}}});
    ASSERT_TRUE(supervisor_->start().ok());
    // Health requests are refused in this scenario, so the pid cannot be obtained through
    // healthPid() as in the other tests.
    trackPid();
    // Once the new sidecar answers at all, a short ready wait sees its refusal.
    const double until = steadySeconds() + kWaitBoundSeconds;
    // Until the new process listens, requests fail with a connection error. Waiting for NOT_YET
    // first makes sure that the 1 s wait below ends on the refusal and not on such an error.
    for (;;) {
        auto health = supervisor_->request("health", Json::object(), kWaitBoundSeconds);
        if (!health.ok() && health.error().code == "NOT_YET") break;
        ASSERT_LT(steadySeconds(), until) << "the sidecar never answered";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto refusing = supervisor_->waitUntilReady(1.0);
    ASSERT_FALSE(refusing.ok());
    EXPECT_EQ(refusing.error().code, "NOT_YET");
    writeScenario(support(), Json::object());
    // The same process becomes ready once it stops refusing, so an earlier failed wait leaves
    // nothing behind that blocks a later one.
    EXPECT_TRUE(supervisor_->waitUntilReady(kWaitBoundSeconds).ok());
}

TEST_F(SidecarLifecycle, ReconciliationAdmitsTheNextRun) {
    startReady();
    healthPid();
    auto reconciled = supervisor_->reconcileIdleRuns();
    ASSERT_TRUE(reconciled.ok()) << reconciled.error().code;
    EXPECT_EQ((*reconciled)["quiescent"], true);
    // The token that admits new runs is kept inside the supervisor and stripped from the result
    // handed to the caller.
    EXPECT_FALSE(reconciled->contains("admissionToken"));
    // The stand-in now admits only runs that carry its fresh token, which the
    // supervisor adds by itself.
    auto run = supervisor_->request("run.start", Json{{"runId", uuid::make()}, {"prompt", "after"}}, 5);
    EXPECT_TRUE(run.ok()) << run.error().code;
}

TEST_F(SidecarLifecycle, StandInAgentRunsEndToEnd) {
    startReady();
    healthPid();
    const std::int64_t g = supervisor_->generation();
    const std::string runId = uuid::make();
    auto startedRun =
        supervisor_->request("run.start", Json{{"runId", runId}, {"prompt", "hello desktop agent"}}, 5, g);
    ASSERT_TRUE(startedRun.ok()) << startedRun.error().code;
    EXPECT_EQ((*startedRun)["runId"], runId);
    EXPECT_EQ((*startedRun)["generation"], g);

    std::string text;
    // The highest sequence number seen so far. It goes out with each poll so that the sidecar
    // returns later events only.
    std::int64_t after = 0;
    bool terminal = false;
    // The limit turns a run that never ends into a failed check instead of an endless loop.
    for (int polls = 0; polls < 20 && !terminal; ++polls) {
        auto poll = supervisor_->request("run.poll", Json{{"runId", runId}, {"generation", g}, {"afterSequence", after}}, 5);
        ASSERT_TRUE(poll.ok()) << poll.error().code;
        for (const auto& e : (*poll)["events"]) {
            // Checked against a value that moves with each event, so numbers must rise strictly
            // within one reply as well as from one poll to the next: after 2, another 2 fails.
            EXPECT_GT(e["sequence"].get<std::int64_t>(), after);
            after = e["sequence"];
            if (e["type"] == "text_delta") text += e["text"].get<std::string>();
        }
        terminal = (*poll)["terminal"] == true;
        EXPECT_EQ((*poll)["generation"], g);
    }
    EXPECT_TRUE(terminal);
    // The answer may arrive in several pieces. Joined in sequence order they must give the full
    // text.
    EXPECT_EQ(text, "Stand-in agent received: hello desktop agent");

    const std::string second = uuid::make();
    ASSERT_TRUE(supervisor_->request("run.start", Json{{"runId", second}, {"prompt", "stop me"}}, 5).ok());
    auto aborted = supervisor_->request("run.abort", Json{{"runId", second}, {"generation", g}}, 5);
    ASSERT_TRUE(aborted.ok());
    EXPECT_EQ((*aborted)["terminal"], true);
    // The abort reply already carries the closing event, so no further poll is needed to learn how
    // the run ended.
    EXPECT_EQ((*aborted)["events"].back()["type"], "run_aborted");

    auto unknown = supervisor_->request("run.poll", Json{{"runId", uuid::make()}}, 5);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code, "RUN_NOT_FOUND");
}

TEST_F(SidecarLifecycle, StandInLeavesWhenItsParentIsGone) {
    // The stand-in's parent is a shell that then becomes "sleep"; killing it
    // orphans the stand-in, which must notice and exit by itself.
    const fs::path pidFile = root() / "orphan.pid";
    const fs::path socket = root() / "orphan.sock";
    // The child gets exactly these variables and nothing from the test's own environment, which
    // keeps the run independent of the machine's settings.
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + support().string(),
        "NODE=" + testing::bundleNodeRuntime().string(),
        std::string("SCRIPT=") + VELMORA_TEST_SIDECAR_SCRIPT,
        "PIDFILE=" + pidFile.string(),
        "VELMORA_DESKTOP_IPC_SOCKET=" + socket.string(),
        "VELMORA_DESKTOP_IPC_TOKEN=" + std::string(64, 'a'),
        "VELMORA_DESKTOP_GENERATION=1",
    };
    std::vector<std::string> args = {
        "sh", "-c",
        "VELMORA_DESKTOP_PARENT_PID=$$ \"$NODE\" \"$SCRIPT\" </dev/null & echo $! > \"$PIDFILE.tmp\"; "
        "mv \"$PIDFILE.tmp\" \"$PIDFILE\"; exec sleep 30"};
    // posix_spawn wants null-terminated arrays of pointers. They point into the strings of `args`
    // and `env`, which must not be changed or destroyed before the call.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t shell = -1;
    ASSERT_EQ(::posix_spawn(&shell, "/bin/sh", nullptr, nullptr, argv.data(), envp.data()), 0);

    const double deadline = steadySeconds() + 5;
    // Ends when both files exist or after 5 s. Running out of time is not an error here; the two
    // assertions below tell which part is missing.
    while ((!fs::exists(pidFile) || !fs::exists(fs::symlink_status(socket))) && steadySeconds() < deadline) {
        sleepSeconds(0.01);
    }
    // Stays -1 if the file cannot be opened and becomes 0 if it holds no number, so the check for
    // a positive value covers both.
    int orphan = -1;
    std::ifstream(pidFile) >> orphan;
    ASSERT_GT(orphan, 0);
    trackPid(orphan);
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket))) << "the stand-in never listened";
    EXPECT_FALSE(processGone(orphan, 0.3)) << "the stand-in must stay while its parent lives";

    ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
    EXPECT_TRUE(processGone(orphan, 3.0));
}

}  // namespace
}  // namespace velmora::sidecar_test
