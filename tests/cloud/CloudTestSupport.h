// Shared pieces of the cloud bridge tests: a scripted desktop cloud on an
// HTTPS fixture server that records every request, a scripted sidecar
// supervisor, an in-memory keyring, and a fixture that builds a bridge on
// them with short waits.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/CloudOrigin.h"
#include "base/Json.h"
#include "base/Uuid.h"
#include "cloud/DesktopCloudBridge.h"
#include "platform/linux/LinuxHttpClient.h"
#include "support/FakeWebView.h"
#include "support/HttpsFixtureServer.h"
#include "support/MainQueueFixture.h"

namespace velmora::cloud_test {

// Replaces what surrounds the bridge while keeping its HTTP client real. A request travels over
// TLS to FakeCloud, which records it and then answers from a test's handler or from defaults.
// FakeCloudSupervisor and MemorySecretStore play the sidecar and the keyring, and CloudBridgeTest
// wires them together. The fakes are called from the bridge's and the server's threads while the
// test looks on, so their records are guarded by mutexes and handed out as copies. The bridge must
// be released before the fixture goes, since its callbacks point into it.
inline const std::string kProof = std::string(43, 'P');
// 1 + 42 = 43 characters, the length the bridge accepts; CloudLoopsTest shows 42 and 44 being
// refused.
inline const std::string kToken = "T" + std::string(42, 't');
inline const std::string kConnectionId = "6f1f3c1e-8a52-4a0e-9c1b-2f4d5e6a7b8c";
inline const std::string kRootId = "0b0e2a4c-1d3f-4e5a-8b6c-7d8e9f0a1b2c";
// The conversation and run ids are in upper case, unlike the ids above, so a step that lower-cases
// them, such as the hash for the invocation id, makes a visible difference.
inline const std::string kConversationId = "1A2B3C4D-5E6F-4A0B-9C1D-2E3F4A5B6C7D";
inline const std::string kRunId = "AABBCCDD-1122-4334-8556-778899AABBCC";

// One request the cloud saw.
struct CloudRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // after "?", empty when none
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // A body that does not parse gives a null value instead of an error, so a comparison with the
    // expected object simply fails.
    Json json() const { return json::parse(body).value_or(Json()); }
    // The name must be given in lower case, as stored. A missing header and an empty one both give
    // an empty string; use headers.count to tell them apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A scripted desktop cloud. Every route answers through `handler` when set,
// otherwise through the defaults below (which read the public fields).
class FakeCloud {
public:
    using Handler = std::function<bool(const CloudRequest&, httplib::Response&)>;

    FakeCloud() {
        // One function serves GET, POST and DELETE on every path, so an unexpected request is
        // recorded as well instead of getting a 404.
        auto route = [this](const httplib::Request& request, httplib::Response& response) {
            CloudRequest seen{request.method, request.path, {}, {}, request.body};
            // The query is cut from the raw target and is not decoded: "/x?afterSequence=7" gives
            // "afterSequence=7".
            const auto q = request.target.find('?');
            if (q != std::string::npos) seen.query = request.target.substr(q + 1);
            for (const auto& [name, value] : request.headers) {
                std::string lower;
                // The cast to unsigned char is needed because std::tolower is undefined for
                // negative values, which a plain char can hold.
                for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
                seen.headers[lower] = value;
            }
            Handler handler;
            {
                // The request is recorded before it is answered, so a test can see it as soon as
                // the bridge has its reply. The handler is copied here and called after the lock
                // is released, so it may itself use seen() or queuePoll(), which take the same
                // mutex.
                std::lock_guard<std::mutex> guard(mutex);
                requests.push_back(seen);
                handler = this->handler;
            }
            changed.notify_all();
            // A handler that returns false passes the request on to the defaults, so a test can
            // script a single route and leave the rest alone.
            if (handler && handler(seen, response)) return;
            answerDefault(seen, response);
        };
        https.server().Get(R"(/.*)", route);
        https.server().Post(R"(/.*)", route);
        https.server().Delete(R"(/.*)", route);
        https.start();
    }

    std::string origin() const { return https.origin(); }
    const std::filesystem::path& caFile() const { return https.caFile(); }

    static void reply(httplib::Response& response, int status, const Json& body) {
        response.status = status;
        response.set_content(json::write(body).value_or("{}"), "application/json");
    }

    // Matches by substring, and the empty default matches everything. "/tool-calls" therefore
    // finds polls and also paths like /api/v1/desktop/tool-calls/remote-1/dispatch; use at() for
    // one exact path.
    std::vector<CloudRequest> seen(const std::string& pathPart = "") const {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<CloudRequest> out;
        for (const auto& r : requests) {
            if (r.path.find(pathPart) != std::string::npos) out.push_back(r);
        }
        return out;
    }
    // Waits (real time) until `done()` holds; the main queue is drained meanwhile.
    bool waitFor(const std::function<bool()>& done, double seconds = 10) const {
        return dispatch::runMainUntil(done, seconds);
    }
    std::size_t count(const std::string& pathPart) const { return seen(pathPart).size(); }
    // Requests to exactly this path.
    std::vector<CloudRequest> at(const std::string& path) const {
        std::vector<CloudRequest> out;
        for (auto& r : seen(path)) {
            if (r.path == path) out.push_back(std::move(r));
        }
        return out;
    }

    // The poll replies to hand out, in order; afterwards an empty reply.
    void queuePoll(Json reply) {
        std::lock_guard<std::mutex> guard(mutex);
        polls.push_back(std::move(reply));
    }

    // Defaults (guarded by `mutex`).
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<CloudRequest> requests;
    Handler handler;
    std::deque<Json> polls;
    std::int64_t nextSequence = 0;
    bool executeAllowed = true;
    int failResults = 0;  // how many results posts fail first (500)
    std::string connectionId = kConnectionId;
    std::string token = kToken;

private:
    // Takes the mutex again, which works because the route has released it by now. The checks run
    // from top to bottom and the first match answers.
    void answerDefault(const CloudRequest& request, httplib::Response& response) {
        std::lock_guard<std::mutex> guard(mutex);
        const std::string& p = request.path;
        if (request.method == "POST" && p == "/api/v1/desktop/connections") {
            // The token stands beside the connection here; the bridge also accepts it inside the
            // connection, as a test in CloudLoopsTest shows.
            return reply(response, 200, Json{{"ok", true}, {"connection", {{"id", connectionId}}}, {"connectionToken", token}});
        }
        if (p.ends_with("/tool-calls") && request.method == "GET") {
            // Queued replies are used up one per poll. After that a poll gets empty lists and no
            // nextSequence, so the bridge's position stays where it was.
            if (!polls.empty()) {
                Json next = std::move(polls.front());
                polls.pop_front();
                return reply(response, 200, next);
            }
            return reply(response, 200, Json{{"ok", true}, {"toolCalls", Json::array()}, {"aborts", Json::array()}});
        }
        if (p.ends_with("/dispatch")) {
            const Json body = request.json();
            // Echoes the ids the bridge sent. The tool call id is what remains of the path between
            // the prefix of 27 characters and the suffix of 9: for "remote-1" the path has 44, and
            // 44 - 27 - 9 = 8.
            return reply(response, 200,
                         Json{{"ok", true},
                              {"dispatch",
                               {{"conversationId", body.value("conversationId", "")},
                                {"runId", body.value("runId", "")},
                                {"toolCallId", p.substr(std::string("/api/v1/desktop/tool-calls/").size(),
                                                        p.size() - std::string("/api/v1/desktop/tool-calls/").size() -
                                                            std::string("/dispatch").size())},
                                {"executeAllowed", executeAllowed},
                                {"status", "dispatched"},
                                {"claimedAt", "2026-01-02T03:04:05.678Z"}}}});
        }
        // Counts down with each refused post: with failResults at 2, two posts get a 500 and the
        // third falls through to the plain success below.
        if (p.ends_with("/results") && failResults > 0) {
            --failResults;
            return reply(response, 500, Json{{"ok", false}});
        }
        if (p == "/api/v1/desktop/spaces/actions") {
            return reply(response, 200, Json{{"ok", true}, {"echo", request.json()}});
        }
        // Heartbeats, deletions and accepted results end up here, as does a path no check above
        // knows.
        reply(response, 200, Json{{"ok", true}});
    }

    // Declared last and so destroyed first, while the mutex and the records its routes use still
    // exist.
    testing::HttpsFixtureServer https;
};

// A scripted sidecar supervisor: "capabilities", "invoke" and "abort" answer
// from `answer` (defaults below); every request is recorded.
class FakeCloudSupervisor final : public DesktopAgentSidecarSupervisorSeam {
public:
    struct Call {
        std::string action;
        Json payload;
        double timeout;
        std::size_t maxResponseBytes;
    };
    // When set, it replaces the defaults for every action, not just one. It is read without a
    // lock, so set it before the bridge starts.
    std::function<HostResult<Json>(const std::string& action, const Json& payload)> answer;
    // Atomic because tests change it while the bridge's threads read it.
    std::atomic<std::int64_t> currentGeneration{1};
    bool rotationFails = false;
    // The list includes browser and mcp__x, which the bridge leaves out when it registers.
    // shellSandboxReady sits inside the workspace here but at the top level of the registration.
    Json capabilities = Json{{"surface", "desktop"},
                             {"mode", "workspace-agent"},
                             {"tools", {"read", "browser", "bash", "write", "mcp__x"}},
                             {"workspace", {{"rootId", kRootId}, {"shellSandboxReady", true}}},
                             {"sessionId", "session-1"}};

    std::string sessionId() const override { return "session-1"; }
    std::int64_t generation() const override { return currentGeneration.load(); }
    HostResult<Json> request(const std::string& action, const Json& payload, double timeout,
                             std::optional<std::int64_t>, std::size_t maxResponseBytes) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Recorded before the answer is chosen, so requests that fail are counted too. The
            // optional integer argument is neither checked nor recorded.
            calls_.push_back({action, payload, timeout, maxResponseBytes});
        }
        if (answer) return answer(action, payload);
        if (action == "capabilities") {
            Json reply = capabilities;
            // Stamped at the time of the reply, so a changed currentGeneration shows up in the
            // next answer.
            reply["generation"] = currentGeneration.load();
            return reply;
        }
        if (action == "invoke") return Json{{"result", {{"ran", payload.value("tool", "")}}}};
        return Json::object();
    }
    std::vector<Call> calls(const std::string& action) const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Call> out;
        for (const auto& c : calls_) {
            if (c.action == action) out.push_back(c);
        }
        return out;
    }
    // The callback is dropped: this fake raises no events of its own.
    void setOnEvent(std::function<void(Json)>) override {}
    HostResult<void> start() override { return {}; }
    HostResult<void> waitUntilReady(double) override { return {}; }
    void stop() override {}
    HostResult<void> restart() override { return {}; }
    HostResult<void> stopForUpdate() override { return {}; }
    HostResult<std::int64_t> rotateGeneration() override {
        // A failed rotation leaves the generation as it was.
        if (rotationFails) return fail("GENERATION_INVALID", "Desktop connection generation is exhausted.");
        // The increment comes first, so the new value is returned: from 1 the bridge gets 2.
        return ++currentGeneration;
    }
    HostResult<Json> reconcileIdleRuns() override { return Json::object(); }
    HostResult<std::string> prepareOwnerAuthority(std::int64_t) override { return std::string("unconfigured"); }
    HostResult<Json> deleteOwnerAuthority(const std::string&) override { return Json::object(); }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// An in-memory keyring with scripted statuses.
class MemorySecretStore final : public platform::SecretStore {
public:
    platform::SecretRead read(std::string_view service, std::string_view account, bool allowInteraction) override {
        std::lock_guard<std::mutex> guard(mutex);
        // Recorded before the lookup, so reads that fail are listed too, along with whether
        // interaction was allowed.
        reads.push_back({std::string(service), std::string(account), allowInteraction});
        // A scripted status wins over a stored item and holds for the service under every account;
        // the value is then left empty.
        auto scripted = readStatus.find(std::string(service));
        if (scripted != readStatus.end()) return {scripted->second, {}};
        auto it = items.find({std::string(service), std::string(account)});
        if (it == items.end()) return {platform::SecretStatus::NotFound, {}};
        return {platform::SecretStatus::Ok, it->second};
    }
    platform::SecretStatus store(std::string_view service, std::string_view account, std::string_view value) override {
        std::lock_guard<std::mutex> guard(mutex);
        // Counts attempts, including those that storeStatus makes fail. A failed store leaves the
        // items unchanged.
        ++stores;
        if (storeStatus != platform::SecretStatus::Ok) return storeStatus;
        items[{std::string(service), std::string(account)}] = std::string(value);
        return platform::SecretStatus::Ok;
    }
    platform::SecretStatus remove(std::string_view service, std::string_view account) override {
        std::lock_guard<std::mutex> guard(mutex);
        // erase returns the number of entries removed, 0 or 1, which separates NotFound from Ok.
        return items.erase({std::string(service), std::string(account)}) ? platform::SecretStatus::Ok
                                                                          : platform::SecretStatus::NotFound;
    }

    struct Read {
        std::string service, account;
        bool allowInteraction;
    };
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> items;
    std::map<std::string, platform::SecretStatus> readStatus;  // by service
    platform::SecretStatus storeStatus = platform::SecretStatus::Ok;
    std::vector<Read> reads;
    int stores = 0;
};

// The bridge's environment for tests: the real HTTP client trusting the fake
// cloud's certificate, the given keyring, and short pauses and back-off.
inline DesktopCloudBridge::Environment cloudEnvironment(const FakeCloud& cloud,
                                                        std::shared_ptr<platform::SecretStore> secrets) {
    DesktopCloudBridge::Environment env;
    platform::HttpSessionConfiguration network;
    // Without the fixture's CA file the real client would reject the fake cloud's certificate.
    network.caFile = cloud.caFile();
    env.http = platform::makeLinuxHttpClient(network);
    env.identity.secrets = std::move(secrets);
    env.timing.idlePause = 0.02;
    env.timing.backoffUnit = 0.02;
    return env;
}

// Runs `work` on a background thread and drains the main queue until it is
// done (the bridge's requests wait for the main queue's cookie read).
template <class F>
auto offMain(F work, double seconds = 20) -> decltype(work()) {
    return testing::offMain(std::move(work), seconds);
}

// A bridge on the fake cloud, supervisor and keyring, attached to a fake web
// view, with short waits. Events and approval questions are recorded.
class CloudBridgeTest : public testing::MainQueueTest {
protected:
    void SetUp() override {
        MainQueueTest::SetUp();
        // Stored under the cloud's own origin, since the bridge looks up the proof by service and
        // origin. Without it the bridge would halt before registering.
        secrets->items[{"app.velmora.desktop.device-proof", cloud.origin()}] = kProof;
        view->cookies.cookies.push_back(cookies::Cookie{"session", "abc", "127.0.0.1", "/", true, false, std::nullopt, ""});
        // The root id is the one in the supervisor's capabilities, so both sides describe the same
        // workspace.
        authority = Json{{"sessionId", "session-1"},
                         {"mode", "workspace-agent"},
                         {"accountId", "user-1"},
                         {"workspace", {{"rootId", kRootId}, {"rootPath", "/tmp/w"}}}};
    }
    void TearDown() override {
        // Comes before the base class tears down the main queue, which the bridge still needs in
        // order to finish.
        releaseBridge();
        MainQueueTest::TearDown();
    }
    // Stops the bridge and waits until its loops and work items, which call
    // back into this fixture, have let go of it.
    void releaseBridge() {
        if (!bridge) return;
        bridge->stop();
        // Resetting the fixture's pointer is not enough while loops hold their own. The weak
        // pointer expires with the last of them, and the main queue keeps running because a loop
        // may be waiting there for its cookie read.
        std::weak_ptr<DesktopCloudBridge> weak = bridge;
        bridge.reset();
        EXPECT_TRUE(dispatch::runMainUntil([&] { return weak.expired(); }, 20)) << "the bridge outlived its test";
    }

    DesktopCloudBridge::Environment environment() {
        DesktopCloudBridge::Environment env = cloudEnvironment(cloud, secrets);
        // Far longer than a normal test run, so a connection sends its first heartbeat and no
        // second one that would upset the counts.
        env.timing.heartbeatInterval = 15;
        // Cookie changes that arrive within these 50 ms are gathered into one restart.
        env.timing.cookieRestartDelay = 0.05;
        return env;
    }
    DesktopCloudBridgeSeam::Arguments arguments() {
        DesktopCloudBridgeSeam::Arguments a;
        a.origin = *CloudOrigin::parse(cloud.origin(), CloudOrigin::SchemeCase::any);
        a.supervisor = supervisor;
        // This and the callbacks below capture the fixture by plain pointer, which is why
        // releaseBridge has to see the bridge gone. They take the lock because the bridge may call
        // them from its own threads.
        a.nativeAuthority = [this] {
            std::lock_guard<std::mutex> guard(lock);
            return authority;
        };
        a.nativeApproval = [this](const std::string& tool, const Json& input, const std::string& scope,
                                  std::function<bool()> current) {
            std::function<bool(const std::function<bool()>&)> decide;
            {
                std::lock_guard<std::mutex> guard(lock);
                // The question is recorded before it is decided, so refused questions count as
                // well.
                questions.push_back(Json{{"tool", tool}, {"input", input}, {"scope", scope}});
                decide = approve;
            }
            // Called after the lock is released, so approve may block or call questionCount()
            // without a deadlock. With no approve set, the answer is a refusal.
            return decide ? decide(current) : false;
        };
        a.emit = [this](const Json& event) {
            std::lock_guard<std::mutex> guard(lock);
            events.push_back(event);
        };
        return a;
    }
    void makeBridge(bool attach = true) {
        // An earlier bridge is released first, so two bridges do not write to the same events and
        // cloud records. This lets a test build several in a row.
        releaseBridge();
        bridge = DesktopCloudBridge::create(arguments(), environment());
        ASSERT_TRUE(bridge);
        if (attach) bridge->attach(view);
    }

    std::vector<Json> eventsOf(const std::string& kind) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Json> out;
        for (const auto& e : events) {
            // An event without a kind reads as an empty string instead of throwing, and so is
            // skipped.
            if (e.value("kind", "") == kind) out.push_back(e);
        }
        return out;
    }
    std::size_t questionCount() {
        std::lock_guard<std::mutex> guard(lock);
        return questions.size();
    }
    bool waitFor(const std::function<bool()>& done, double seconds = 10) { return cloud.waitFor(done, seconds); }

    FakeCloud cloud;
    std::shared_ptr<FakeCloudSupervisor> supervisor = std::make_shared<FakeCloudSupervisor>();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<testing::FakeWebView> view = std::make_shared<testing::FakeWebView>();
    // The lock and the events below are declared later and so are destroyed earlier. The bridge
    // must therefore be gone by the end of TearDown, not merely when this pointer is destroyed.
    std::shared_ptr<DesktopCloudBridge> bridge;

    std::mutex lock;
    Json authority;
    std::vector<Json> events;
    std::vector<Json> questions;
    std::function<bool(const std::function<bool()>&)> approve;
};

}  // namespace velmora::cloud_test
