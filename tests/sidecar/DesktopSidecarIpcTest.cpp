// The request/reply exchange: the request line, the limits, the time-outs,
// every error code and the stage events.
#include <atomic>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/PrivateFiles.h"
#include "base/Uuid.h"
#include "sidecar/DesktopSidecarIpc.h"
#include "sidecar/SidecarTestSupport.h"
#include "support/TempDir.h"

namespace velmora::sidecar_test {
namespace {

// Zero, negative and NaN inputs must all give one microsecond. A zero time-out on a socket means
// waiting without limit, so passing 0 through would turn the shortest wait into an endless one. An
// ordinary value is split: 2.5 gives 2 seconds and 500000 microseconds.
TEST(SidecarIpcTimeout, SplitsIntoSecondsAndMicroseconds) {
    struct Case {
        double in;
        std::int64_t s;
        std::int64_t us;
    };
    for (const auto& c : std::vector<Case>{{0.25, 0, 250000}, {30, 30, 0}, {2.5, 2, 500000}, {0.0, 0, 1},
                                           {-3, 0, 1}, {std::nan(""), 0, 1}}) {
        auto t = DesktopSidecarIpc::socketTimeout(c.in);
        EXPECT_EQ(t.seconds, c.s) << c.in;
        EXPECT_EQ(t.microseconds, c.us) << c.in;
    }
}

// --- Against the stand-in ------------------------------------------------------

struct FaultCase {
    const char* name;
    Json fault;  // the scenario entry for "health"
    // In seconds. The started event reports the same value in milliseconds, so 0.2 must appear
    // there as 200.
    double timeout;
    // Upper bound for the reply, handed to the request. Most rows use 2 MiB; the row about bytes
    // after the line feed uses 300 to reach the limit with a small reply.
    std::size_t maxResponseBytes;
    std::string code;     // expected error code, "" for success
    std::string message;  // expected message, "" to skip
    // Can differ from code. Faults of the exchange itself have their own error codes but share
    // IPC_REQUEST_FAILED in the event, while a refusal by the sidecar shows the same code in both
    // places.
    std::string stageCode;  // code of the "ipc_health" failed event
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SidecarIpcFaults : public SidecarTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SidecarIpcFaults, ReplyFaultGivesItsCode) {
    const auto& c = GetParam();
    // The order matters. The sidecar starts and answers one health request under the normal
    // scenario, and only then is the fault written, or that first request would meet it too. The
    // events are cleared last, so what is checked below belongs to the faulty request alone.
    startReady();
    healthPid();  // also the "previous request" that a stale reply repeats
    writeScenario(support(), {{"actions", {{"health", c.fault}}}});
    events_->clear();

    auto reply = supervisor_->request("health", Json::object(), c.timeout, std::nullopt, c.maxResponseBytes);
    // The success row ends here; it has no failed stage to look for.
    if (c.code.empty()) {
        ASSERT_TRUE(reply.ok()) << reply.error().code;
        return;
    }
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code, c.code);
    if (!c.message.empty()) {
        EXPECT_EQ(reply.error().message, c.message);
    }

    std::vector<Json> stages;
    // Stops the test if the helper fails, because the lines below index into the list it fills.
    ASSERT_NO_FATAL_FAILURE(expectFailedStage(*events_, c.stageCode, &stages));
    EXPECT_EQ(stages[0]["stage"], "ipc_health");
    EXPECT_EQ(stages[0]["state"], "started");
    EXPECT_EQ(stages[0]["timeoutMs"], static_cast<std::int64_t>(c.timeout * 1000));
    EXPECT_TRUE(stages[1]["elapsedMs"].is_number_integer());

    // The sidecar is still healthy afterwards: faults are per request.
    writeScenario(support(), Json::object());
    // The scenario is emptied first, since the fault is attached to the same action and would
    // strike again.
    EXPECT_TRUE(supervisor_->request("health", Json::object(), 2).ok());
}

// 2 x 1024 x 1024 bytes. The table tests both sides of this bound: 2097152 line bytes are refused
// and 2097151 are accepted.
const std::size_t k2MiB = 2097152;

// The rows fall into groups. A complete reply with the wrong id or the wrong type is invalid, a
// reply without a usable end counts as a limit error, and text that can't be parsed fails closed.
// LateReply waits 1.5 s against a time-out of 0.2 s, and its message holds EAGAIN, the errno of a
// timed-out receive. In the refusals, a code that isn't a string falls back to SIDECAR_FAILED
// while a usable message is kept; an error that isn't an object loses both.
INSTANTIATE_TEST_SUITE_P(
    Cases, SidecarIpcFaults,
    ::testing::Values(
        FaultCase{"WrongId", {{"fault", "wrong-id"}}, 2, k2MiB, "IPC_RESPONSE_INVALID",
                  "The desktop sidecar returned an invalid response.", "IPC_REQUEST_FAILED"},
        FaultCase{"StaleReplyOfAnEarlierRequest", {{"fault", "stale-id"}}, 2, k2MiB, "IPC_RESPONSE_INVALID", "",
                  "IPC_REQUEST_FAILED"},
        FaultCase{"NotAnObject", {{"fault", "not-object"}}, 2, k2MiB, "IPC_RESPONSE_INVALID", "",
                  "IPC_REQUEST_FAILED"},
        FaultCase{"NoLineFeed", {{"fault", "no-newline"}}, 2, k2MiB, "IPC_RESPONSE_LIMIT",
                  "The desktop sidecar response is invalid.", "IPC_REQUEST_FAILED"},
        FaultCase{"ClosedWithoutReply", {{"fault", "close"}}, 2, k2MiB, "IPC_RESPONSE_LIMIT", "",
                  "IPC_REQUEST_FAILED"},
        FaultCase{"Malformed", {{"fault", "malformed"}}, 2, k2MiB, "DESKTOP_AGENT_FAILED",
                  "The desktop agent failed closed.", "IPC_REQUEST_FAILED"},
        FaultCase{"LineAtTheLimit", {{"fault", "oversized"}, {"lineBytes", 2097152}}, 5, k2MiB,
                  "IPC_RESPONSE_LIMIT", "", "IPC_REQUEST_FAILED"},
        FaultCase{"LineJustBelowTheLimit", {{"fault", "oversized"}, {"lineBytes", 2097151}}, 5, k2MiB, "", "", ""},
        FaultCase{"BytesAfterTheLineFeedCount", {{"fault", "trailing-bytes"}, {"lineBytes", 400}}, 2, 300,
                  "IPC_RESPONSE_LIMIT", "", "IPC_REQUEST_FAILED"},
        FaultCase{"LateReply", {{"delayMs", 1500}}, 0.2, k2MiB, "IPC_TIMEOUT",
                  "The desktop sidecar read failed (errno " + std::to_string(EAGAIN) + ").", "IPC_REQUEST_FAILED"},
        FaultCase{"OkAsString", {{"reply", {{"ok", "true"}}}}, 2, k2MiB, "SIDECAR_FAILED",
                  "The desktop sidecar failed closed.", "SIDECAR_FAILED"},
        FaultCase{"Refusal",
                  {{"reply", {{"ok", false}, {"error", {{"code", "SANDBOX_BUSY"}, {"message", "Busy."}}}}}},
                  2, k2MiB, "SANDBOX_BUSY", "Busy.", "SANDBOX_BUSY"},
        FaultCase{"RefusalWithoutUsableCode",
                  {{"reply", {{"ok", false}, {"error", {{"code", 7}, {"message", "Kept."}}}}}},
                  2, k2MiB, "SIDECAR_FAILED", "Kept.", "SIDECAR_FAILED"},
        FaultCase{"RefusalWithoutError", {{"reply", {{"ok", false}, {"error", "text"}}}}, 2, k2MiB,
                  "SIDECAR_FAILED", "The desktop sidecar failed closed.", "SIDECAR_FAILED"}),
    [](const auto& info) { return std::string(info.param.name); });

using SidecarIpc = SidecarTest;

TEST_F(SidecarIpc, HealthReportsStageAndSocketListening) {
    startReady();
    events_->clear();
    // Read before the request because the events must carry the generation in force at that time.
    const std::int64_t g = supervisor_->generation();
    ASSERT_TRUE(supervisor_->request("health", Json::object(), 0.25).ok());
    auto all = events_->entries();
    // The exact count matters as much as the content: one started, one complete and one
    // socket_listening event, in that order. The time-out of 0.25 s appears as 250 ms.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].event, (Json{{"kind", "runtime_stage"},
                                  {"stage", "ipc_health"},
                                  {"state", "started"},
                                  {"generation", g},
                                  {"timeoutMs", 250}}));
    EXPECT_EQ(all[1].event["state"], "complete");
    EXPECT_EQ(all[1].event["code"], "OK");
    EXPECT_EQ(all[2].event,
              (Json{{"kind", "runtime_stage"}, {"stage", "socket_listening"}, {"state", "complete"}, {"generation", g}}));

    // Actions that are not stage actions report nothing.
    events_->clear();
    ASSERT_TRUE(supervisor_->request("capabilities", Json::object(), 2).ok());
    EXPECT_EQ(events_->size(), 0u);
}

TEST_F(SidecarIpc, ResultsNullsAndRefusalsOfTheStandIn) {
    startReady();
    // The scenario drops the result member from a successful reply. The request must still succeed
    // and hand back null, so a caller can't take a missing result for an error.
    writeScenario(support(), {{"actions", {{"runtime.descriptor", {{"omitResult", true}}}}}});
    auto missing = supervisor_->request("runtime.descriptor", Json::object(), 2);
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->is_null());

    auto unknown = supervisor_->request("no.such.action", Json::object(), 2);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code, "ACTION_UNSUPPORTED");

    // The mode sent inside the payload comes back in the result, which shows that the payload
    // reaches the sidecar intact.
    auto caps = supervisor_->request("capabilities", Json{{"authority", {{"mode", "coding"}}}}, 2);
    ASSERT_TRUE(caps.ok());
    EXPECT_EQ((*caps)["mode"], "coding");
    EXPECT_EQ((*caps)["sessionId"], supervisor_->sessionId());
}

// Nothing has been started, so no one listens on the socket. The call has a time-out of 5 s but
// must return within 1 s: a missing listener is an immediate failure, not something to wait for.
// The failed stage is reported even so.
TEST_F(SidecarIpc, WithoutSidecarFailsAtOnce) {
    events_->clear();
    const double t0 = steadySeconds();
    auto reply = supervisor_->request("health", Json::object(), 5);
    EXPECT_LT(steadySeconds() - t0, 1.0);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code, "IPC_UNAVAILABLE");
    EXPECT_EQ(reply.error().message, "The desktop sidecar is unavailable.");
    ASSERT_NO_FATAL_FAILURE(expectFailedStage(*events_, "IPC_REQUEST_FAILED"));
}

// Pads "capabilities" so that the request line is exactly `lineBytes` long.
Json paddedPayload(const DesktopAgentSidecarSupervisor& s, std::size_t lineBytes) {
    // Measures a request with the same five members and an empty pad, then fills the difference.
    // This works because the id and the token have fixed lengths and each 'p' adds one byte
    // without escaping. The line feed isn't counted. The generation must be the one the real
    // request will carry, since another number of digits would shift the size. lineBytes must not
    // be smaller than the empty request, because the subtraction is unsigned.
    Json probe = Json::object();
    probe["id"] = uuid::make();
    probe["token"] = std::string(64, '0');
    probe["generation"] = s.generation();
    probe["action"] = "capabilities";
    probe["payload"] = Json{{"pad", ""}};
    const std::size_t base = probe.dump().size();
    return Json{{"pad", std::string(lineBytes - base, 'p')}};
}

TEST_F(SidecarIpc, RequestSizeLimit) {
    // Over the limit: refused before any connection, even with nobody listening.
    auto over = supervisor_->request("capabilities", paddedPayload(*supervisor_, 1048577), 2);
    // 1048577 is 1 MiB plus one byte. The error is about size and not IPC_UNAVAILABLE, although no
    // sidecar runs, which shows that the size is checked first.
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code, "IPC_REQUEST_LIMIT");
    EXPECT_EQ(over.error().message, "The desktop request is too large.");

    startReady();
    // Exactly 1 MiB must still pass. The payload is built after startReady() so that it is
    // measured with the generation now in force.
    auto exact = supervisor_->request("capabilities", paddedPayload(*supervisor_, 1048576), 5);
    EXPECT_TRUE(exact.ok()) << exact.error().code;
}

// Eight threads send 40 requests each, 320 in all, through one supervisor. A reply with a foreign
// id is refused, as the fault table shows, so replies mixed up between callers would count as
// failures here.
TEST_F(SidecarIpc, ConcurrentCallersEachGetTheirOwnReply) {
    startReady();
    // The threads only count and the main thread makes the assertion after joining them. The
    // counter is atomic because several may add to it at once.
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                if (!supervisor_->request("health", Json::object(), 5).ok()) ++failures;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(SidecarIpc, StandInRefusesAWrongTokenAndAStaleGeneration) {
    startReady();
    const std::int64_t g = supervisor_->generation();
    // An explicit generation replaces the supervisor's own, which makes a request from an earlier
    // generation easy to produce.
    auto stale = supervisor_->request("health", Json::object(), 2, g - 1);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().code, "GENERATION_STALE");

    // A peer without the token: the bare exchange with a forged line.
    std::string forged = Json{{"id", "x"}, {"token", std::string(64, '0')}, {"generation", g}, {"action", "health"},
                              {"payload", Json::object()}}.dump() + "\n";
    // Goes around the supervisor, which would put in its own token. The forged token has the usual
    // 64 hex digits but the wrong value. The exchange itself succeeds, since a reply line arrived;
    // the refusal is inside that line.
    auto raw = DesktopSidecarIpc::exchange(supervisor_->socketURL().string(), forged, 2, 4096);
    ASSERT_TRUE(raw.ok());
    auto parsed = json::parse(*raw);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["ok"], false);
    EXPECT_EQ((*parsed)["error"]["code"], "IPC_UNAUTHORIZED");
}

// --- The exact request line (a fake listener instead of the stand-in) ----------------

TEST_F(SidecarIpc, RequestLineCarriesIdTokenGenerationAndAdmission) {
    // Listens on the supervisor's own socket path, so requests arrive here without a sidecar being
    // started. The request's id is copied into the reply because a reply with another id would be
    // refused.
    FakeListener listener(supervisor_->socketURL(), [](const std::string& line) {
        auto request = json::parse(line);
        return Json{{"id", (*request)["id"]}, {"ok", true}, {"result", {{"echo", (*request)["action"]}}}}.dump() +
               "\n";
    });
    const std::int64_t g = supervisor_->generation();

    // Four requests, one for each rule checked below: an ordinary action, an action whose
    // admission token the caller tries to set, one with an explicit generation of 99, and one
    // whose admission token is left alone.
    auto plain = supervisor_->request("capabilities", Json{{"a", 1}}, 2);
    ASSERT_TRUE(plain.ok()) << plain.error().code;
    EXPECT_EQ(*plain, (Json{{"echo", "capabilities"}}));
    ASSERT_TRUE(supervisor_->request("run.start", Json{{"runId", "r"}, {"admissionToken", "forged"}}, 2).ok());
    ASSERT_TRUE(supervisor_->request("run.retry", Json::object(), 2, 99).ok());
    ASSERT_TRUE(supervisor_->request("run.poll", Json{{"admissionToken", "kept"}}, 2).ok());

    auto lines = listener.lines();
    ASSERT_EQ(lines.size(), 4u);
    std::vector<Json> requests;
    for (const auto& l : lines) {
        auto parsed = json::parse(l);
        ASSERT_TRUE(parsed) << l;
        requests.push_back(*parsed);
    }
    std::set<std::string> ids;
    for (const auto& r : requests) {
        ASSERT_TRUE(r.is_object());
        std::vector<std::string> keys;
        for (auto& [k, v] : r.items()) keys.push_back(k);
        std::sort(keys.begin(), keys.end());
        // Sorted first, so the test fixes the set of members but not their order. A sixth member
        // would fail as well as a missing one.
        EXPECT_EQ(keys, (std::vector<std::string>{"action", "generation", "id", "payload", "token"}));
        const std::string id = r["id"];
        EXPECT_TRUE(uuid::isValid(id));
        // A valid UUID may have capital digits, so the lower-case form is checked separately.
        EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
        ids.insert(id);
        const std::string token = r["token"];
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        // The token belongs to the supervisor and stays the same across requests, unlike the id.
        EXPECT_EQ(token, requests[0]["token"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 4u) << "every request needs a fresh id";
    // The first request has no space in its values, so a space could only come from formatting.
    EXPECT_EQ(lines[0].find(' '), std::string::npos) << "compact JSON";

    EXPECT_EQ(requests[0]["generation"], g);
    EXPECT_EQ(requests[0]["payload"], (Json{{"a", 1}}));
    // The supervisor's (empty) admission token replaces a caller's value.
    EXPECT_EQ(requests[1]["payload"]["admissionToken"], "");
    EXPECT_EQ(requests[2]["generation"], 99);
    EXPECT_EQ(requests[2]["payload"]["admissionToken"], "");
    // run.poll isn't one of the actions that get the supervisor's token, so the caller's value
    // goes through unchanged.
    EXPECT_EQ(requests[3]["payload"]["admissionToken"], "kept");
}

TEST_F(SidecarIpc, ReconciliationAdoptsTheAdmissionTokenOnlyWhenQuiescent) {
    // The reply is made while the test thread waits in a request, so the next result is shared
    // between threads. Both the listener's callback and setResult take the mutex.
    Json nextResult;
    std::mutex m;
    FakeListener listener(supervisor_->socketURL(), [&](const std::string& line) {
        auto request = json::parse(line);
        std::lock_guard<std::mutex> lock(m);
        return Json{{"id", (*request)["id"]}, {"ok", true}, {"result", nextResult}}.dump() + "\n";
    });
    auto setResult = [&](Json r) {
        std::lock_guard<std::mutex> lock(m);
        nextResult = std::move(r);
    };
    // Shows which token the supervisor holds by sending run.start with an empty payload and
    // reading the admission token from the last line received. Whatever is there was filled in by
    // the supervisor. This sends a real request, so callers first set a neutral result.
    auto lastAdmission = [&] {
        EXPECT_TRUE(supervisor_->request("run.start", Json::object(), 2).ok());
        auto lines = listener.lines();
        return (*json::parse(lines.back()))["payload"]["admissionToken"].get<std::string>();
    };

    setResult({{"quiescent", true}, {"admissionToken", "tok-1"}, {"activeRuns", 0}});
    auto first = supervisor_->reconcileIdleRuns();
    ASSERT_TRUE(first.ok());
    // The admission token is taken out of the result before the caller sees it; the other members
    // stay.
    EXPECT_EQ(*first, (Json{{"quiescent", true}, {"activeRuns", 0}}));
    auto request = json::parse(listener.lines().back());
    EXPECT_EQ((*request)["action"], "run.reconcile-idle");
    EXPECT_TRUE(uuid::isValid((*request)["payload"]["recoveryId"].get<std::string>()));
    setResult(Json::object());
    EXPECT_EQ(lastAdmission(), "tok-1");

    // A run is still going, so tok-2 must be removed from the result but not adopted: the next
    // run.start still carries tok-1.
    setResult({{"quiescent", false}, {"admissionToken", "tok-2"}});
    auto busy = supervisor_->reconcileIdleRuns();
    ASSERT_TRUE(busy.ok());
    EXPECT_EQ(*busy, (Json{{"quiescent", false}}));
    setResult(Json::object());
    EXPECT_EQ(lastAdmission(), "tok-1");

    // A result that isn't an object counts as an empty one instead of an error.
    setResult(Json::array({1, 2}));
    auto odd = supervisor_->reconcileIdleRuns();
    ASSERT_TRUE(odd.ok());
    EXPECT_EQ(*odd, Json::object());
}

// --- Against a bare listener ------------------------------------------------------

// A unix-socket listener with a queue of `backlog` connections that accepts
// only when told to.
class BareListener {
public:
    // The path is copied without a length check, so it must be shorter than sun_path; the zeroed
    // structure supplies the ending null byte. A failed step doesn't throw but leaves listening()
    // false, which the test has to check.
    BareListener(const std::string& path, int backlog) : path_(path) {
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        listening_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::listen(fd_.get(), backlog) == 0;
    }
    bool listening() const { return listening_; }

    // Takes one connection from the queue without ever answering it: its
    // client closes or is kept waiting.
    files::UniqueFd connectAndLeave() const {
        // Non-blocking, so a full queue makes connect fail at once instead of hanging the test.
        // The caller then gets an empty descriptor. Otherwise the caller owns the connection,
        // which holds its place in the queue until it is accepted.
        files::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
        return client;
    }

    // Accepts connections in order until one brings a whole line, reading it
    // to its line feed, then answers it with `reply`.
    void serveOneLine(const std::string& reply) {
        for (;;) {
            // A client that has already closed is still handed out by accept. Its first recv
            // returns 0, no line is found, and the loop goes on to the next connection.
            files::UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer.valid()) return;
            char buf[65536];
            bool line = false;
            ssize_t n;
            // Each chunk overwrites the last one, since only the line feed matters and the content
            // is dropped. A long line therefore needs no more than this buffer, and reading it
            // makes room for the blocked sender.
            while (!line && (n = ::recv(peer.get(), buf, sizeof buf, 0)) > 0) {
                line = std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr;
            }
            if (line) {
                (void)::send(peer.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
                return;
            }
        }
    }

private:
    std::string path_;
    files::UniqueFd fd_;
    bool listening_ = false;
};

// A connect to a listener whose queue is full and a send to a peer that does
// not read wait for room, each at most the time-out: the exchange goes on as
// soon as there is room and fails with its code when none comes.
TEST(SidecarIpcExchange, AConnectOrSendWithoutRoomWaitsAtMostTheTimeOut) {
    // Two situations, each with and without relief. The rows without it use 0.2 s so that they end
    // quickly; the rows with it allow 30 s, far beyond the pause of 100 ms, so a slow machine
    // doesn't make them fail.
    struct Case {
        const char* name;
        bool queueFull;          // one connection already fills the listener's queue
        std::size_t lineBytes;   // the request line, its line feed included
        bool served;             // the listener accepts, reads and replies after a pause
        double timeout;
        std::string code;        // "" for the reply "done"
    };
    // 8 x 1048576 = 8388608 bytes. If the line fitted into the buffers, the send would finish
    // without the peer reading and neither PeerNeverReads nor PeerReadsAfterAPause would test a
    // wait.
    const std::size_t kLongLine = std::size_t{8} << 20;  // more than the socket buffers hold
    const std::vector<Case> cases{
        {"QueueStaysFull", true, 64, false, 0.2, "IPC_UNAVAILABLE"},
        {"QueueMakesRoom", true, 64, true, 30, ""},
        {"PeerNeverReads", false, kLongLine, false, 0.2, "IPC_WRITE_FAILED"},
        {"PeerReadsAfterAPause", false, kLongLine, true, 30, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder directly under /tmp keeps the path short enough for a Unix socket address.
        testing::TempDir tmp("/tmp");
        const std::string path = (tmp / "s.sock").string();
        // On Linux a Unix listener with a backlog of 0 still holds one waiting connection. The
        // filler takes that place and the exchange then finds the queue full; a backlog of 8
        // leaves plenty of room.
        BareListener listener(path, c.queueFull ? 0 : 8);
        ASSERT_TRUE(listener.listening());
        files::UniqueFd filler;
        if (c.queueFull) {
            filler = listener.connectAndLeave();
            ASSERT_TRUE(filler.valid());
        }
        std::thread server;
        if (c.served) {
            server = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // Closing the filler doesn't free its place; accepting it does. serveOneLine first
                // takes this dead connection, which lets the waiting connect through, and then
                // serves the real one.
                filler.reset();  // its queued connection is accepted and found closed
                listener.serveOneLine("done\n");
            });
        }
        // One byte is kept back for the line feed, so the total is exactly lineBytes.
        std::string line(c.lineBytes - 1, 'x');
        line.push_back('\n');
        auto reply = DesktopSidecarIpc::exchange(path, line, c.timeout, 4096);
        // Joined before the assertions, because a failing ASSERT returns from the test and
        // destroying a thread that is still joinable ends the whole program.
        if (server.joinable()) server.join();
        if (c.code.empty()) {
            ASSERT_TRUE(reply.ok()) << reply.error().code;
            // The server sent "done" with a line feed; the exchange returns the line without it.
            EXPECT_EQ(*reply, "done");
        } else {
            ASSERT_FALSE(reply.ok());
            EXPECT_EQ(reply.error().code, c.code);
        }
    }
}

}  // namespace
}  // namespace velmora::sidecar_test
