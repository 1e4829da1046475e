// Remote tool calls, aborts and the spaces action against the scripted cloud
// and sidecar, with a recording approval callback.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <semaphore>
#include <thread>

#include "base/CanonicalJson.h"
#include "base/Unicode.h"
#include "cloud/CloudTestSupport.h"
#include "support/WaitBound.h"

namespace velmora::cloud_test {
namespace {

using D = DesktopRemoteExecutionDisposition;

// The fraction is fixed at .250 and the time is cut to whole seconds, so the result lies between
// 0.75 s before and 0.25 s after the requested moment. With the clock at 10.700, isoIn(1.2)
// computes 11.900 and returns 11.250, just 0.55 s ahead. Callers must choose offsets that still
// hold with that spread: isoIn(-1) is in the past by at least 0.75 s.
std::string isoIn(double seconds) {
    const double millis = dispatch::nowMillis() + seconds * 1000;
    const auto time = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
    gmtime_r(&time, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(text) + ".250Z";
}

std::string lower(std::string text) { return unicode::toLowerAscii(text); }
std::string upper(std::string text) {
    // The cast to unsigned char comes first because std::toupper is undefined for negative values
    // other than EOF, which a signed char above 0x7F would give.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each test scripts replies with call() and poll(), lets the bridge fetch them, and then checks
// three records: requests seen by the cloud, actions seen by the supervisor, and events raised by
// the bridge. The usual order is approve callback, connect(), poll(), settle(), assertions.
class CloudToolCalls : public CloudBridgeTest {
protected:
    // Builds an entry that passes the bridge's checks when the tool, status and approval flag
    // agree. The digest is computed from the input given here, so a test that needs a mismatch
    // must overwrite the digest afterwards, while one that changes the input should pass it in.
    Json call(const std::string& tool, const std::string& status, bool approvalRequired,
              const std::string& toolCallId = "call-1", Json input = Json{{"path", "a/b.txt"}}) {
        return Json{{"toolCallId", toolCallId},
                    {"conversationId", kConversationId},
                    {"runId", kRunId},
                    {"toolName", tool},
                    {"input", input},
                    {"inputDigest", *canonical::canonicalInputDigest(input)},
                    {"workspaceRootId", kRootId},
                    {"connectionGeneration", 1},
                    {"status", status},
                    {"approvalRequired", approvalRequired},
                    {"deadline", isoIn(60)}};
    }
    // Queues one scripted reply for a later poll of the bridge. Calls and aborts given together
    // arrive in the same reply, which is how a test makes an abort reach the bridge along with its
    // call.
    void poll(Json calls, Json aborts = Json::array()) {
        cloud.queuePoll(Json{{"ok", true}, {"toolCalls", std::move(calls)}, {"aborts", std::move(aborts)}});
    }
    // ASSERT macros return from the enclosing function, so the helpers that use them must return
    // void. Waiting for the first poll means that replies queued afterwards meet a bridge that is
    // already connected. The approve callback and the cloud's switches are therefore set before
    // this call.
    void connect() {
        makeBridge();
        bridge->start();
        ASSERT_TRUE(waitFor([&] { return cloud.count("/tool-calls") >= 1; }));
    }
    // Waits until the bridge holds no call (and the polls moved on).
    void settle() {
        // An empty queue shows that the reply was taken, but its calls may not be counted as
        // active yet, so a zero here can come too early. The two further polls give the bridge
        // time to take those calls in, and the last check then waits for them to end.
        ASSERT_TRUE(waitFor([&] { return cloud.polls.empty() && bridge->snapshot().activeCalls == 0; }));
        const auto polls = cloud.count("/tool-calls");
        ASSERT_TRUE(waitFor([&] { return cloud.count("/tool-calls") >= polls + 2; }));
        ASSERT_TRUE(waitFor([&] { return bridge->snapshot().activeCalls == 0; }));
    }
    std::vector<std::string> kinds() {
        // The lock guards the events list, which the bridge can extend from its own threads while
        // a test reads it.
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        for (const auto& e : events) {
            const std::string k = e.value("kind", "");
            // Other event kinds are dropped, so tests can compare the exact sequence for a tool
            // call without depending on what the connection itself reports.
            if (k.starts_with("tool_") || k.starts_with("approval_")) out.push_back(k);
        }
        return out;
    }
    // Rebuilds the key the bridge should send for call-1 alone. The conversation and run ids go in
    // as lower case, and the last part varies by request: the input digest for a claim or a
    // result, the decision for an approval.
    std::string key(const std::string& ns, const std::string& last) {
        return canonical::idempotencyKey(ns, {lower(kConversationId), lower(kRunId), "call-1", last});
    }
};

TEST_F(CloudToolCalls, AReadRunsUnaskedAndPostsItsResultOnce) {
    connect();
    poll(Json::array({call("read", "dispatched", false)}));
    settle();
    EXPECT_EQ(questionCount(), 0u);
    EXPECT_EQ(cloud.count("/dispatch"), 0u);
    auto invoked = supervisor->calls("invoke");
    ASSERT_EQ(invoked.size(), 1u);
    const Json& payload = invoked[0].payload;
    // The invocation id hashes the run id, a NUL byte and the call id, so the same call id in
    // another run gives another invocation. The NUL has to be built with a count, since the
    // literal "\0" would convert to an empty string.
    EXPECT_EQ(payload["invocationId"], "cloud-" + canonical::sha256Hex(lower(kRunId) + std::string(1, '\0') + "call-1"));
    EXPECT_EQ(payload["tool"], "read");
    // The sidecar is told the call is approved even though nobody was asked: a dispatched read
    // needs no question, and the flag carries the bridge's own decision.
    EXPECT_EQ(payload["approval"], true);
    EXPECT_EQ(payload["input"], (Json{{"path", "a/b.txt"}}));
    EXPECT_GE(payload["timeoutMs"].get<std::int64_t>(), 100);
    // The deadline is about 60 s away, and the host's wait for the reply has to be longer than
    // those 60 s.
    EXPECT_GT(invoked[0].timeout, 60);
    EXPECT_EQ(invoked[0].maxResponseBytes, 2'097'152u);

    auto results = cloud.seen("/results");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].path, "/api/v1/desktop/tool-calls/call-1/results");
    EXPECT_EQ(results[0].header("idempotency-key"), key("desktop-result", *canonical::canonicalInputDigest(Json{{"path", "a/b.txt"}})));
    // The whole body is compared, so an added field fails the test as surely as a missing one. The
    // call id is in the path and not in the body, and the conversation and run ids are sent in
    // lower case while the workspace root id is sent as it came.
    EXPECT_EQ(results[0].json(), (Json{{"connectionGeneration", 1},
                                       {"connectionId", kConnectionId},
                                       {"conversationId", lower(kConversationId)},
                                       {"inputDigest", *canonical::canonicalInputDigest(Json{{"path", "a/b.txt"}})},
                                       {"isError", false},
                                       {"result", {{"ran", "read"}}},
                                       {"runId", lower(kRunId)},
                                       {"workspaceRootId", kRootId}}));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"tool_started", "tool_finished"}));
}

TEST_F(CloudToolCalls, AwaitingApprovalAsksRecordsClaimsInvokesAndReports) {
    // The answer is yes only while the bridge still considers the call current, so this test also
    // proves that the check holds for a call that is neither late nor aborted.
    approve = [](const std::function<bool()>& current) { return current(); };
    connect();
    poll(Json::array({call("bash", "awaiting_approval", true)}));
    settle();
    ASSERT_EQ(questionCount(), 1u);
    EXPECT_EQ(questions[0]["scope"], "cloud:1:1:" + lower(kRunId) + ":bash");
    auto approvals = cloud.seen("/approvals");
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].json()["decision"], "approved");
    // The approval key ends in the decision and the claim key below ends in the input digest, so
    // the two requests for one call can't share a key.
    EXPECT_EQ(approvals[0].header("idempotency-key"), key("desktop-approval", "approved"));
    auto dispatches = cloud.seen("/dispatch");
    ASSERT_EQ(dispatches.size(), 1u);
    const std::string digest = *canonical::canonicalInputDigest(Json{{"path", "a/b.txt"}});
    EXPECT_EQ(dispatches[0].header("idempotency-key"), key("desktop-dispatch", digest));
    EXPECT_EQ(supervisor->calls("invoke").size(), 1u);
    EXPECT_EQ(cloud.count("/results"), 1u);
    // The grant has to be reported before the start. A bridge that invoked first and recorded the
    // answer later would still pass the counts above, but not this sequence.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"approval_granted", "tool_started", "tool_finished"}));
}

// The status "approved" does not spare the user the local question. Since the cloud is not
// awaiting a decision here, the refusal is not posted to it and shows up only as an event. With
// "awaiting_approval" a refusal is posted as "rejected".
TEST_F(CloudToolCalls, AnAlreadyApprovedMutationIsStillAskedHereAndADenialClaimsNothing) {
    approve = [](const std::function<bool()>&) { return false; };
    connect();
    poll(Json::array({call("write", "approved", true)}));
    settle();
    EXPECT_EQ(questionCount(), 1u);
    EXPECT_EQ(cloud.count("/approvals"), 0u);
    EXPECT_EQ(cloud.count("/dispatch"), 0u);
    EXPECT_EQ(cloud.count("/results"), 0u);
    EXPECT_TRUE(supervisor->calls("invoke").empty());
    EXPECT_EQ(kinds(), (std::vector<std::string>{"approval_denied"}));
}

// The user agrees, but the reply to the claim withholds execution. The bridge then may not run the
// edit, since it can't tell whether an earlier attempt took effect, yet it still posts an error
// result so that the call does not stay open in the cloud.
TEST_F(CloudToolCalls, AClaimThatForbidsExecutionReportsAnUncertainOutcome) {
    approve = [](const std::function<bool()>&) { return true; };
    cloud.executeAllowed = false;
    connect();
    poll(Json::array({call("edit", "dispatched", true)}));
    settle();
    EXPECT_TRUE(supervisor->calls("invoke").empty());
    auto results = cloud.seen("/results");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].json()["result"], (Json{{"code", "DESKTOP_EXECUTION_OUTCOME_UNCERTAIN"}}));
    EXPECT_EQ(results[0].json()["isError"], true);
    auto failed = eventsOf("tool_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], (Json{{"kind", "tool_failed"}, {"tool", "edit"}, {"toolCallId", "call-1"},
                               {"code", "DESKTOP_EXECUTION_OUTCOME_UNCERTAIN"}}));
}

TEST_F(CloudToolCalls, AGenerationChangeWhileAskingPostsNothing) {
    approve = [this](const std::function<bool()>& current) {
        // The generation moves from 1 to 9 while the question is open, so the call, which carries
        // generation 1, is no longer current and the callback answers no. That no must not be
        // recorded as the user's refusal: the call fails as stale and nothing is sent for it.
        supervisor->currentGeneration = 9;
        return current();
    };
    connect();
    poll(Json::array({call("bash", "awaiting_approval", true)}));
    // The test waits for the failure event instead of calling settle(), because the event marks
    // the end of this call without relying on further polls after the generation change.
    ASSERT_TRUE(waitFor([&] { return !eventsOf("tool_failed").empty(); }));
    EXPECT_EQ(eventsOf("tool_failed")[0],
              (Json{{"kind", "tool_failed"}, {"toolCallId", "call-1"}, {"code", "DESKTOP_CONNECTION_GENERATION_STALE"}}));
    EXPECT_EQ(cloud.count("/approvals"), 0u);
    EXPECT_EQ(cloud.count("/dispatch"), 0u);
    EXPECT_EQ(cloud.count("/results"), 0u);
}

TEST_F(CloudToolCalls, TheQuestionGoesStaleWithTheDeadlineOrAnAbort) {
    // The user has not answered when the deadline passes: the check turns
    // false, so the host's answer is no, and the refusal is recorded.
    approve = [](const std::function<bool()>& current) {
        // The time bound ends the loop if the check never turns false, so a broken check fails the
        // test instead of hanging it.
        const auto until = std::chrono::steady_clock::now() + testing::kWaitBound;
        while (current() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return current();
    };
    connect();
    Json soon = call("bash", "awaiting_approval", true);
    // After rounding, the deadline is between 0.45 s and 1.45 s ahead: long enough for the call to
    // be admitted and asked, short enough to expire while the callback loops.
    soon["deadline"] = isoIn(1.2);
    poll(Json::array({soon}));
    ASSERT_TRUE(waitFor([&] { return !eventsOf("approval_denied").empty(); }));
    // The posted decision is read as soon as the event is seen, so the bridge has to post the
    // rejection before it raises approval_denied.
    EXPECT_EQ(cloud.seen("/approvals").at(0).json()["decision"], "rejected");
    EXPECT_EQ(cloud.count("/dispatch"), 0u);

    // An abort while the user is asked does the same.
    poll(Json::array({call("bash", "awaiting_approval", true, "call-2")}));
    // The abort is queued only after the second question is open. Sent earlier, it could end the
    // call before the user is asked, and no denial would follow.
    ASSERT_TRUE(waitFor([&] { return questionCount() == 2; }));
    poll(Json::array(), Json::array({Json{{"toolCallId", "call-2"}, {"conversationId", kConversationId}, {"runId", kRunId}}}));
    ASSERT_TRUE(waitFor([&] { return eventsOf("approval_denied").size() == 2; }));
    EXPECT_EQ(cloud.seen("/approvals").size(), 2u);
    EXPECT_EQ(cloud.count("/dispatch"), 0u);
}

TEST_F(CloudToolCalls, ALostResultIsRetriedUnderTheSameKeyWithOneEffect) {
    // The cloud fails the first result post, so the bridge has to send it again. Key and body must
    // both be unchanged for the cloud to recognise the repeat, and the tool itself may run only
    // once.
    cloud.failResults = 1;
    connect();
    poll(Json::array({call("read", "dispatched", false)}));
    // The finish event is raised after the result has been accepted, so both posts are already
    // recorded when it appears.
    ASSERT_TRUE(waitFor([&] { return !eventsOf("tool_finished").empty(); }));
    auto results = cloud.seen("/results");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].header("idempotency-key"), results[1].header("idempotency-key"));
    EXPECT_EQ(results[0].body, results[1].body);
    EXPECT_EQ(supervisor->calls("invoke").size(), 1u);
}

TEST_F(CloudToolCalls, AResultTooLargeToPostGoesAtOnceInItsLimitedForm) {
    // 300 KiB of content; and a path of one character with so many accents
    // that even the limited form, which keeps the path, cannot be posted.
    std::string accented = "a";
    // Each step adds the two UTF-8 bytes of a combining acute accent, so the path grows to 300,001
    // bytes while it still displays as a single character. A limit that counted visible characters
    // would let it through.
    for (int i = 0; i < 150'000; ++i) accented += "\xCC\x81";
    struct Case {
        const char* name;
        Json result;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"large content", Json{{"path", "big.txt"}, {"content", std::string(300 * 1024, 'x')}},
         "TOOL_RESULT_TRANSPORT_LIMIT"},
        {"large identity", Json{{"path", accented}}, "DESKTOP_TOOL_LIMIT_EXCEEDED"},
    };
    connect();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string id = "big-" + std::to_string(i);
        // This replaces the supervisor's scripted answers as a whole, so the lambda must also
        // serve the other actions. It returns the stored capabilities with generation 1, which
        // matches the generation in the calls.
        supervisor->answer = [&](const std::string& action, const Json&) -> HostResult<Json> {
            if (action == "invoke") return Json{{"result", c.result}};
            Json reply = supervisor->capabilities;
            reply["generation"] = 1;
            return reply;
        };
        poll(Json::array({call("read", "dispatched", false, id)}));
        ASSERT_TRUE(waitFor([&] { return cloud.count(id + "/results") >= 1; })) << c.name;
        settle();
        // Posted once, never the refused body again.
        const auto posted = cloud.seen(id + "/results");
        ASSERT_EQ(posted.size(), 1u) << c.name;
        const Json body = posted[0].json();
        EXPECT_EQ(body["isError"], true) << c.name;
        const Json& result = body["result"];
        EXPECT_EQ(result["code"], c.code) << c.name;
        // The two sizes are separate: the body that was posted has to fit the limit, while
        // requestBytes reports the size of the body that did not.
        EXPECT_LE(posted[0].body.size(), static_cast<std::size_t>(DesktopCloudBridge::kMaxBodyBytes)) << c.name;
        EXPECT_GT(result["requestBytes"].get<std::int64_t>(), DesktopCloudBridge::kMaxBodyBytes) << c.name;
        EXPECT_EQ(result["limitBytes"], DesktopCloudBridge::kMaxBodyBytes) << c.name;
        std::map<std::string, std::string> failed;
        // Events from earlier rounds are still in the list, so they are keyed by call id and only
        // the entry for this round is checked.
        for (const auto& e : eventsOf("tool_failed")) failed[e.value("toolCallId", "")] = e.value("code", "");
        EXPECT_EQ(failed[id], c.code) << c.name;
    }
    // The limited form names the withheld result by its digest and path.
    const Json limited = cloud.seen("big-0/results")[0].json()["result"];
    EXPECT_EQ(limited["status"], "result_delivery_limited");
    EXPECT_EQ(limited["replayForbidden"], true);
    EXPECT_EQ(limited["toolName"], "read");
    EXPECT_EQ(limited["identity"], (Json{{"path", "big.txt"}}));
    // The digest and the byte count are taken over the canonical JSON of the result, not over the
    // request body that held it. Whoever has the full result can recompute both and confirm that
    // it is the one withheld.
    const std::string original = *canonical::canonicalJson(cases[0].result);
    EXPECT_EQ(limited["resultSHA256"], canonical::sha256Hex(original));
    EXPECT_EQ(limited["resultJsonBytes"], original.size());
    // One invocation for each case: switching to the limited form reuses the result already
    // obtained and does not run the tool again.
    EXPECT_EQ(supervisor->calls("invoke").size(), 2u);
}

TEST_F(CloudToolCalls, AThousandCallsWhileTwoAwaitTheUserHoldFewThreadsAndAllAreAnswered) {
    // Reads the process's thread count from Linux's status file. "Threads:" is 8 characters long,
    // so the number starts after position 8, and std::stoi skips the white space before it. It
    // returns 0 if the line is not found.
    const auto threads = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
        }
        return 0;
    };
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    // Both questions block here until the gate opens, which keeps two approvals pending for as
    // long as the test needs.
    approve = [&](const std::function<bool()>& current) {
        std::unique_lock<std::mutex> guard(gate);
        opened.wait(guard, [&] { return open; });
        return current();
    };
    connect();
    poll(Json::array({call("bash", "awaiting_approval", true, "ask-1"), call("bash", "awaiting_approval", true, "ask-2")}));
    ASSERT_TRUE(waitFor([&] { return questionCount() == 2; }));

    // Counted once both questions are open, so the threads that serve them are part of the
    // baseline. The sampler does not exist yet and uses one of the 16 extra threads allowed below.
    const int before = threads();
    std::atomic<bool> sampling{true};
    std::atomic<int> most{before};
    std::thread sampler([&] {
        while (sampling) {
            // Only this thread writes the maximum, so the separate load and store lose no update.
            // The atomic is for the main thread's read at the end.
            most = std::max(most.load(), threads());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    constexpr int kCalls = 1000;
    constexpr int kPerPoll = 100;
    for (int first = 0; first < kCalls; first += kPerPoll) {
        Json calls = Json::array();
        for (int i = first; i < first + kPerPoll; ++i) {
            // Each call has its own id and its own input, so none can be dropped as a repeat of
            // another.
            calls.push_back(call("read", "dispatched", false, "r-" + std::to_string(i), Json{{"path", std::to_string(i)}}));
        }
        poll(std::move(calls));
    }
    // Calls beyond the waiting line are answered as they arrive; nothing
    // runs while the user is asked.
    const std::size_t refused = kCalls - DesktopCloudBridge::kMaxWaitingCalls;
    // From here until the sampler is joined, the checks are EXPECT and not ASSERT. An early return
    // would destroy a joinable std::thread, which ends the process, and would leave both callbacks
    // waiting at the gate.
    EXPECT_TRUE(waitFor([&] { return cloud.count("/results") >= refused; }, 120));
    EXPECT_TRUE(supervisor->calls("invoke").empty());
    {
        // The flag is set under the mutex so that a callback can't test it, find it false and then
        // miss the notification before it starts to wait.
        std::lock_guard<std::mutex> guard(gate);
        open = true;
    }
    opened.notify_all();
    // All 1000 reads and the two approved calls end with a posted result, which makes 1002.
    EXPECT_TRUE(waitFor([&] { return cloud.count("/results") >= kCalls + 2u; }, 120));
    settle();
    sampling = false;
    sampler.join();
    EXPECT_LE(most.load(), before + 16) << "threads grew from " << before;

    // Each call answered exactly once: the waiting ones with their result,
    // the others with the limit failure.
    std::map<std::string, Json> answers;
    for (const auto& posted : cloud.seen("/results")) {
        const std::string path = posted.path;
        // Cuts the fixed prefix and the "/results" suffix from the path, leaving the call id.
        // emplace then reports false for an id that was already seen, which is how a second answer
        // to the same call is caught.
        const std::string id = path.substr(std::string("/api/v1/desktop/tool-calls/").size(),
                                           path.size() - std::string("/api/v1/desktop/tool-calls/").size() -
                                               std::string("/results").size());
        EXPECT_TRUE(answers.emplace(id, posted.json()).second) << id << " answered twice";
    }
    ASSERT_EQ(answers.size(), kCalls + 2u);
    std::size_t ran = 0, limited = 0;
    for (const auto& [id, body] : answers) {
        if (body["result"] == Json{{"code", "DESKTOP_TOOL_LIMIT_EXCEEDED"}} && body["isError"] == true) {
            ++limited;
        } else if (body["isError"] == false) {
            ++ran;
        }
    }
    // The calls that ran are the waiting reads plus the two approved ones. Together with the
    // refused reads they make 1002, so no answer falls outside the two groups.
    EXPECT_EQ(ran, DesktopCloudBridge::kMaxWaitingCalls + 2);
    EXPECT_EQ(limited, refused);
    EXPECT_EQ(supervisor->calls("invoke").size(), DesktopCloudBridge::kMaxWaitingCalls + 2);
    EXPECT_EQ(eventsOf("tool_failed").size(), refused);
}

TEST_F(CloudToolCalls, AbortsBeforeAndDuringTheInvocation) {
    // Before: the abort comes with the call in the same reply.
    connect();
    const Json abort{{"toolCallId", "call-1"}, {"conversationId", kConversationId}, {"runId", kRunId}};
    poll(Json::array({call("read", "dispatched", false)}), Json::array({abort}));
    settle();
    EXPECT_TRUE(supervisor->calls("invoke").empty());
    EXPECT_EQ(cloud.count("/results"), 0u);
    // An aborted call that has not started reports just the request to abort: no start, no failure
    // and no result.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"tool_abort_requested"}));
    EXPECT_EQ(bridge->snapshot().abortMarks, 0u);  // the ended call took its mark

    // During: the sidecar is told to abort that invocation; nothing is posted.
    std::binary_semaphore invoking{0}, release{0};
    supervisor->answer = [&](const std::string& action, const Json&) -> HostResult<Json> {
        if (action == "capabilities") {
            Json reply = supervisor->capabilities;
            reply["generation"] = 1;
            return reply;
        }
        if (action == "invoke") {
            invoking.release();
            release.acquire();
            return Json{{"result", "late"}};
        }
        // The abort action gets an empty object at once. It must not wait on the semaphores,
        // because it arrives while the invocation is still blocked.
        return Json::object();
    };
    poll(Json::array({call("read", "dispatched", false, "call-2")}));
    std::thread aborter([&] {
        // The wait is bounded so that the aborter thread ends, and can be joined, even if the
        // invocation never starts.
        if (!invoking.try_acquire_for(std::chrono::seconds(10))) return;
        poll(Json::array(), Json::array({Json{{"toolCallId", "call-2"}, {"conversationId", kConversationId}, {"runId", kRunId}}}));
    });
    ASSERT_TRUE(waitFor([&] { return !supervisor->calls("abort").empty(); }));
    // The abort carries the invocation id derived in the same way as for the invoke, which is how
    // the sidecar can tell which invocation to stop.
    EXPECT_EQ(supervisor->calls("abort")[0].payload["invocationId"],
              "cloud-" + canonical::sha256Hex(lower(kRunId) + std::string(1, '\0') + "call-2"));
    EXPECT_EQ(supervisor->calls("abort")[0].timeout, 2);
    // The invocation is released only now, so its answer "late" arrives for a call that is already
    // aborted. The checks below prove that the answer is dropped.
    release.release();
    aborter.join();
    settle();
    EXPECT_EQ(cloud.count("/results"), 0u);
    EXPECT_TRUE(eventsOf("tool_finished").empty());
}

TEST_F(CloudToolCalls, HostileEntriesExecuteNothing) {
    connect();
    Json upperDigest = call("read", "dispatched", false, "upper");
    // Each entry starts from call() and departs from it in one respect, so its code can be traced
    // to a single rule. This one shows that the digest must be written in lower case hex.
    upperDigest["inputDigest"] = upper(upperDigest["inputDigest"].get<std::string>());
    Json past = call("read", "dispatched", false, "past");
    past["deadline"] = isoIn(-1);
    Json badDate = call("read", "dispatched", false, "bad-date");
    badDate["deadline"] = "2026-13-01T00:00:00Z";
    Json noZone = call("read", "dispatched", false, "no-zone");
    noZone["deadline"] = "2030-01-01T00:00:00";
    Json otherRoot = call("read", "dispatched", false, "other-root");
    // The workspace root id is compared exactly, unlike the conversation and run ids, which the
    // bridge turns to lower case.
    otherRoot["workspaceRootId"] = upper(kRootId);
    Json zeroGeneration = call("read", "dispatched", false, "zero");
    zeroGeneration["connectionGeneration"] = 0;
    Json boolGeneration = call("read", "dispatched", false, "bool");
    // A loose conversion would read true as 1, the current generation, so the field's JSON type
    // has to be checked and not just its value.
    boolGeneration["connectionGeneration"] = true;
    // A read that demands approval is well formed but contradicts the rules for its tool, so it
    // gets the approval contract code instead of the invalid call code.
    Json readApproval = call("read", "dispatched", true, "read-approval");
    Json slash = call("read", "dispatched", false, "x", Json{{"path", "a/b"}});
    // The call keeps its input and takes a digest of other bytes, so it passes only if the bridge
    // trusts the digest it is given instead of computing its own from the canonical form.
    slash["inputDigest"] = canonical::sha256Hex(R"({"path":"a/b"})");  // over the bare solidus
    Json timedOut = call("bash", "timed_out", true, "timed-out");
    poll(Json::array({upperDigest, past, badDate, noZone, otherRoot, zeroGeneration, boolGeneration, readApproval,
                      slash, timedOut}));
    settle();
    EXPECT_TRUE(supervisor->calls("invoke").empty());
    EXPECT_EQ(cloud.count("/results") + cloud.count("/dispatch") + cloud.count("/approvals"), 0u);
    std::map<std::string, std::string> codes;
    for (const auto& e : eventsOf("tool_failed")) codes[e.value("toolCallId", "")] = e.value("code", "");
    // Ten entries were sent and nine are listed. The timed-out call is missing because its status
    // is terminal: it ends without a failure event.
    EXPECT_EQ(codes, (std::map<std::string, std::string>{{"upper", "DESKTOP_TOOL_CALL_INVALID"},
                                                          {"past", "DESKTOP_TOOL_CALL_INVALID"},
                                                          {"bad-date", "DESKTOP_TOOL_CALL_INVALID"},
                                                          {"no-zone", "DESKTOP_TOOL_CALL_INVALID"},
                                                          {"other-root", "DESKTOP_TOOL_CALL_INVALID"},
                                                          {"zero", "DESKTOP_TOOL_CALL_INVALID"},
                                                          {"bool", "DESKTOP_TOOL_CALL_INVALID"},
                                                          {"read-approval", "DESKTOP_APPROVAL_CONTRACT_INVALID"},
                                                          {"x", "DESKTOP_TOOL_CALL_INVALID"}}));

    // One non-object entry voids the whole array.
    poll(Json::array({call("read", "dispatched", false, "fine"), 5}));
    settle();
    EXPECT_TRUE(supervisor->calls("invoke").empty());
}

TEST_F(CloudToolCalls, ToolCallIdsAreAdmittedByTheirPattern) {
    // The bridge is built but not started, so the test feeds it an entry directly and reads the
    // outcome as soon as the call returns.
    makeBridge();
    // The length limit is 200. "." and ".." are refused because the id becomes a path segment of
    // the request, where they would name a directory, while "..." has no such meaning and passes.
    // A slash would split the segment.
    const std::vector<std::pair<std::string, bool>> ids = {
        {std::string(200, 'a'), true}, {std::string(201, 'a'), false}, {".", false},  {"..", false},
        {"...", true},                 {"a/b", false},                 {"a b", false}, {"", false},
        {"A-z_0.9:x", true},           {"é", false}};
    for (const auto& [id, valid] : ids) EXPECT_EQ(DesktopCloudBridge::isValidToolCallId(id), valid) << id;
    // Refused entries are reported without an id; a call already held is
    // admitted once.
    Json refused = call("read", "dispatched", false, "a/b");
    EXPECT_FALSE(bridge->enqueueToolCall(refused, kConnectionId, kToken, 1, 99));
    EXPECT_EQ(eventsOf("tool_failed").back(), (Json{{"kind", "tool_failed"}, {"code", "DESKTOP_TOOL_CALL_INVALID"}}));
}

TEST(CloudDisposition, ToolStatusAndApprovalDecide) {
    struct Case {
        std::string tool, status;
        bool approval;
        // An empty value means that the combination must be refused with an approval contract
        // error.
        std::optional<D> expected;
    };
    // A terminal status wins over everything else, even an unknown tool such as "nope". Otherwise
    // a read tool must be dispatched without approval, and a changing tool must carry the approval
    // flag with a known status. An unknown tool, an unknown status such as "queued" or a flag that
    // does not fit the tool is an error.
    const std::vector<Case> cases = {
        {"read", "result_submitted", true, D::terminal},  {"bash", "aborted", false, D::terminal},
        {"nope", "timed_out", false, D::terminal},         {"grep", "dispatched", false, D::readOnly},
        {"ls", "dispatched", true, std::nullopt},          {"find", "approved", false, std::nullopt},
        {"write", "awaiting_approval", true, D::requestApprovalThenClaim},
        {"edit", "approved", true, D::claimWithoutApproval}, {"bash", "dispatched", true, D::claimWithoutApproval},
        {"bash", "dispatched", false, std::nullopt},       {"write", "queued", true, std::nullopt},
        {"browser", "dispatched", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = DesktopCloudBridge::executionDisposition(c.tool, c.status, c.approval);
        if (c.expected) {
            ASSERT_TRUE(d) << c.tool << " " << c.status;
            EXPECT_EQ(*d, *c.expected) << c.tool << " " << c.status;
        } else {
            ASSERT_FALSE(d) << c.tool << " " << c.status;
            EXPECT_EQ(d.error().code, "DESKTOP_APPROVAL_CONTRACT_INVALID");
        }
    }
}

TEST(CloudDates, Rfc3339WithAZone) {
    EXPECT_EQ(*DesktopCloudBridge::parseRfc3339("1970-01-01T00:00:01Z"), 1000);
    // The offset is subtracted to reach UTC: 01:00:00.5 at +01:00 is 00:00:00.5, or 500 ms. In the
    // next line a negative offset moves the time forward, so midnight at -00:30 becomes 00:30 UTC,
    // 1800 s after the day begins.
    EXPECT_EQ(*DesktopCloudBridge::parseRfc3339("1970-01-01T01:00:00.5+01:00"), 500);
    EXPECT_EQ(*DesktopCloudBridge::parseRfc3339("2024-02-29T00:00:00-00:30"), 1709166600000.0);
    // In order: a leap day in a common year, a space in place of T, no zone, hour 24, a point
    // without digits, an offset without its colon, trailing text and an empty string.
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T24:00:00Z",
                            "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00Zx", ""}) {
        EXPECT_FALSE(DesktopCloudBridge::parseRfc3339(bad)) << bad;
    }
}

// An empty subclass gives these tests their own suite name while they keep the helpers of
// CloudToolCalls.
class CloudAborts : public CloudToolCalls {};

TEST_F(CloudAborts, EntriesAreCheckedAndUnknownCallsStillMarked) {
    makeBridge();
    // The first entry has an invalid conversation id and the second an invalid call id. Either is
    // enough to discard the entry before it raises an event or leaves a mark.
    bridge->handleAbort(Json{{"toolCallId", "c"}, {"conversationId", "nope"}, {"runId", kRunId}}, 1);
    bridge->handleAbort(Json{{"toolCallId", ".."}, {"conversationId", kConversationId}, {"runId", kRunId}}, 1);
    EXPECT_TRUE(eventsOf("tool_abort_requested").empty());
    EXPECT_EQ(bridge->snapshot().abortMarks, 0u);
    const Json known{{"toolCallId", "c"}, {"conversationId", kConversationId}, {"runId", kRunId}};
    bridge->handleAbort(known, 1);
    bridge->handleAbort(known, 1);
    // A repeated abort is reported each time but shares one mark, so repeats do not make the
    // stored state grow. With no invocation running, there is nothing to tell the sidecar.
    EXPECT_EQ(eventsOf("tool_abort_requested").size(), 2u);
    EXPECT_EQ(bridge->snapshot().abortMarks, 1u);
    EXPECT_TRUE(supervisor->calls("abort").empty());
}

TEST_F(CloudAborts, MarksOfCallsNotHeldAreBounded) {
    makeBridge();
    // The ids all differ, so each abort asks for a mark of its own. No call will come to take
    // these marks away, and without the cap they would pile up for as long as such aborts arrive.
    for (int i = 0; i < 1100; ++i) {
        bridge->handleAbort(
            Json{{"toolCallId", "c" + std::to_string(i)}, {"conversationId", kConversationId}, {"runId", kRunId}}, 1);
    }
    EXPECT_EQ(bridge->snapshot().abortMarks, DesktopCloudBridge::kMaxOrphanAbortMarks);
}

class CloudSpaces : public CloudToolCalls {};

TEST_F(CloudSpaces, SendsThePageObjectUnderThisConnection) {
    makeBridge();
    // The lambdas capture this copy by value, because offMain runs them away from the test's own
    // thread.
    auto b = bridge;
    auto offline = offMain([b] { return b->spaceSyncAction(Json::object()); });
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().code, "DESKTOP_OFFLINE");
    EXPECT_EQ(offline.error().source, ErrorSource::Other);  // the page sees DESKTOP_AGENT_FAILED

    bridge->start();
    ASSERT_TRUE(waitFor([&] { return cloud.count("/tool-calls") >= 1; }));
    auto sent = offMain([b] {
        // The page's origin is dropped, and its connection id and generation 7 are replaced by the
        // bridge's own values, so a page can't act under another connection. The remaining fields
        // pass through, and the idempotency key is also sent as a header.
        return b->spaceSyncAction(Json{{"origin", "x"}, {"connectionId", "mine"}, {"connectionGeneration", 7},
                                       {"idempotencyKey", "space-1"}, {"op", "sync"}});
    });
    ASSERT_TRUE(sent) << sent.error().code;
    auto posted = cloud.seen("/spaces/actions");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].json(), (Json{{"connectionGeneration", 1}, {"connectionId", kConnectionId},
                                      {"idempotencyKey", "space-1"}, {"op", "sync"}}));
    EXPECT_EQ(posted[0].header("idempotency-key"), "space-1");
    EXPECT_EQ(posted[0].header("x-velmora-desktop-device-proof"), kProof);
    EXPECT_EQ(posted[0].header("authorization"), "DesktopConnection " + kToken);

    // A key that is not a string does not stop the action: it is sent without the header.
    auto numeric = offMain([b] { return b->spaceSyncAction(Json{{"idempotencyKey", 5}}); });
    ASSERT_TRUE(numeric);
    EXPECT_EQ(cloud.seen("/spaces/actions")[1].headers.count("idempotency-key"), 0u);

    // These keys can't go into a header: a line break would start a new header, and the others
    // hold a NUL or non-ASCII bytes. The explicit length 3 keeps the text after the NUL, where the
    // plain constructor would stop. The count afterwards is still 2, so they are refused before
    // anything is sent.
    for (const std::string& bad : {std::string("a\r\nX-Evil: 1"), std::string("a\0b", 3), std::string("é")}) {
        auto refused = offMain([b, bad] { return b->spaceSyncAction(Json{{"idempotencyKey", bad}}); });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "DESKTOP_CLOUD_REQUEST_FAILED");
    }
    EXPECT_EQ(cloud.count("/spaces/actions"), 2u);

    // The stored proof is replaced after two successful actions. The next one fails, which shows
    // that the proof is read and checked for each action instead of being kept from the start of
    // the connection.
    secrets->items[{"app.velmora.desktop.device-proof", cloud.origin()}] = std::string(44, 'p');
    auto noProof = offMain([b] { return b->spaceSyncAction(Json::object()); });
    ASSERT_FALSE(noProof);
    EXPECT_EQ(noProof.error().code, "DESKTOP_DEVICE_PROOF_REQUIRED");
    EXPECT_EQ(cloud.count("/spaces/actions"), 2u);
}

}  // namespace
}  // namespace velmora::cloud_test
