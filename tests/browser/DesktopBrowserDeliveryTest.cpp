// The host-tool delivery: against the stand-in sidecar over its real socket
// (scripted waiting requests, faulty replies, lost and refused result sends,
// a run closed while its work runs, the app-library family), and on an
// in-process transport where two exchanges must overlap at a known point
// (concurrent polls, a re-delivery racing the work's own send).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/Uuid.h"
#include "browser/DesktopBrowserDelivery.h"
#include "sidecar/SidecarTestSupport.h"
#include "support/TestGate.h"

namespace velmora::sidecar_test {
namespace {

using browser::DesktopBrowserDelivery;
using Rpc = DesktopBrowserDeliverySeam::Rpc;
using Perform = DesktopBrowserDeliverySeam::Perform;

constexpr const char* kRequestA = "8F14E45F-CEEA-467A-9B7E-1B2C3D4E5F60";
constexpr const char* kRequestB = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";

using Gate = testing::TestGate;

bool eventually(const std::function<bool()>& done, double seconds = testing::kWaitBoundSeconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The work of one family: records every call and answers a result naming
// the request's input; a test may hold the work until it opens `release`.
struct RecordingWork {
    struct Call {
        std::string runId;
        std::string conversationId;
        std::int64_t generation;
        Json input;
        std::thread::id thread;
    };
    std::mutex lock;
    std::vector<Call> calls;
    std::shared_ptr<Gate> release;
    std::atomic<int> finished{0};

    Perform perform() {
        return [this](const std::string& runId, const std::string& conversationId, std::int64_t generation,
                      const Json& input) {
            {
                std::lock_guard guard(lock);
                calls.push_back({runId, conversationId, generation, input, std::this_thread::get_id()});
            }
            if (release) release->wait();
            ++finished;
            return Json{{"ok", true}, {"echo", input}};
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return calls.size();
    }
};

// --- Against the stand-in sidecar ------------------------------------------------

class DeliverySidecarTest : public SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        script(Json::object());
        ASSERT_NO_FATAL_FAILURE(startReady());
        generation = supervisor_->generation();
    }

    // The scenario: the stand-in's request log, the scripted requests and
    // the action faults.
    void script(Json hostTools, Json actions = Json::object()) {
        Json scenario{{"requestLog", true}, {"hostTools", std::move(hostTools)}};
        if (!actions.empty()) scenario["actions"] = std::move(actions);
        writeScenario(support(), scenario);
    }
    static Json request(const std::string& id, Json input = Json{{"action", "snapshot"}}) {
        return Json{{"requestId", id}, {"conversationId", "conversation-1"}, {"input", std::move(input)}};
    }

    // The host's transport for one family: the run's generation, 30 s, 2 MiB,
    // the browser family's actions renamed for another family.
    // `answered` counts the result sends whose reply has come back.
    Rpc rpc(std::string family = "browser") {
        auto supervisor = supervisor_;
        const std::int64_t gen = generation;
        return [supervisor, gen, family, answered = answered](const std::string& action, const Json& payload)
                   -> HostResult<std::optional<Json>> {
            const std::string sent = family + action.substr(action.find('.'));
            auto reply = supervisor->request(sent, payload, 30, gen, 2097152);
            struct Count {
                std::atomic<int>& n;
                bool result;
                ~Count() { if (result) ++n; }
            } count{*answered, action.ends_with(".result")};
            if (!reply) return Failure<HostError>{HostError(ErrorSource::Other, reply.error().code, "")};
            if (!reply->is_object()) return std::optional<Json>();
            return std::optional<Json>(std::move(*reply));
        };
    }
    void poll(const std::string& runId = "run-1", std::string family = "browser") {
        delivery->poll(runId, generation, rpc(family), work.perform());
    }

    // The actions the stand-in received, in order, from its request log (the
    // test's own look at the results left out).
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(support() / "sidecar-requests.jsonl"));
        std::string line;
        while (std::getline(in, line)) {
            auto entry = json::parse(line);
            auto action = entry ? json::string(*entry, "action") : std::nullopt;
            if (action && *action != "host-tools.results") out.push_back(*action);
        }
        return out;
    }
    std::size_t sent(const std::string& action) const {
        std::size_t n = 0;
        for (const auto& a : actions()) n += a == action;
        return n;
    }
    std::vector<Json> results(const std::string& family = "browser") {
        auto reply = supervisor_->request("host-tools.results", Json{{"family", family}});
        if (!reply) return {};
        const Json* list = json::array(*reply, "results");
        return list ? std::vector<Json>(list->begin(), list->end()) : std::vector<Json>{};
    }

    std::int64_t generation = 0;
    std::shared_ptr<std::atomic<int>> answered = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<DesktopBrowserDelivery> delivery = DesktopBrowserDelivery::make();
    RecordingWork work;
};

TEST_F(DeliverySidecarTest, AWaitingRequestRunsOnceOffTheCallerAndItsResultIsTaken) {
    script(Json{{"browser", Json::array({request(kRequestA, Json{{"action", "open"}, {"url", "https://a.test/"}})})}});
    poll();
    ASSERT_TRUE(eventually([&] { return results().size() == 1; }));

    ASSERT_EQ(work.count(), 1u);
    const auto& call = work.calls[0];
    EXPECT_EQ(call.runId, "run-1");
    EXPECT_EQ(call.conversationId, "conversation-1");
    EXPECT_EQ(call.generation, generation);
    EXPECT_EQ(call.input, (Json{{"action", "open"}, {"url", "https://a.test/"}}));
    EXPECT_NE(call.thread, std::this_thread::get_id());

    const Json sentResult = results()[0];
    EXPECT_EQ(sentResult, (Json{{"runId", "run-1"},
                                {"generation", generation},
                                {"requestId", kRequestA},
                                {"result", {{"ok", true}, {"echo", call.input}}}}));

    // Taken: the next poll only asks, and nothing waits any more.
    poll();
    EXPECT_EQ(work.count(), 1u);
    EXPECT_EQ(results().size(), 1u);
    EXPECT_EQ(sent("browser.pending"), 2u);
}

TEST_F(DeliverySidecarTest, AnUnusablePendingReplyStartsNothing) {
    const Json good{{"runId", "run-1"},
                    {"generation", generation},
                    {"requestId", kRequestA},
                    {"conversationId", "conversation-1"},
                    {"input", Json::object()}};
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    const std::vector<Case> cases{
        {"another run", [](Json& r) { r["runId"] = "run-2"; }},
        {"another generation", [&](Json& r) { r["generation"] = generation + 1; }},
        {"generation as text", [&](Json& r) { r["generation"] = std::to_string(generation); }},
        {"request id not a UUID", [](Json& r) { r["requestId"] = "request-1"; }},
        {"request id missing", [](Json& r) { r.erase("requestId"); }},
        {"empty conversation", [](Json& r) { r["conversationId"] = ""; }},
        {"input not an object", [](Json& r) { r["input"] = Json::array(); }},
        {"input missing", [](Json& r) { r.erase("input"); }},
        {"reply not an object", [](Json& r) { r = Json::array({"x"}); }},
    };
    for (const auto& c : cases) {
        Json reply = good;
        c.change(reply);
        script(Json::object(), Json{{"browser.pending", {{"result", reply}}}});
        poll();
        EXPECT_EQ(work.count(), 0u) << c.name;
    }
    // The same reply unchanged does start the work: the table above is
    // refused for its change alone.
    script(Json::object(), Json{{"browser.pending", {{"result", good}}}});
    poll();
    EXPECT_TRUE(eventually([&] { return work.count() == 1; }));
}

TEST_F(DeliverySidecarTest, ARepeatedRequestIdRunsOnceWhileExecutingKeptOrTaken) {
    // The stand-in offers the request until it has its result; the work
    // waits, so the second poll finds it executing.
    work.release = std::make_shared<Gate>();
    const Json tools{{"browser", Json::array({request(kRequestA)})}};
    script(tools, Json{{"browser.result", {{"result", {{"accepted", false}, {"terminal", false}}}}}});
    poll();
    ASSERT_TRUE(eventually([&] { return work.count() == 1; }));
    poll();
    EXPECT_EQ(work.count(), 1u) << "executing";

    // Finished, but the first send is refused: the result is kept, offered
    // again before the next ask, and the request is not run again.
    work.release->open();
    ASSERT_TRUE(eventually([&] { return *answered == 1; }));
    script(tools);
    poll();
    EXPECT_EQ(work.count(), 1u) << "kept";
    ASSERT_EQ(results().size(), 2u);
    auto log = actions();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "browser.result");
    EXPECT_EQ(log.back(), "browser.pending");

    // Taken by that second send; a sidecar that offers the id once more does
    // not get it run again, nor its result sent again.
    script(Json::object(), Json{{"browser.pending",
                                 {{"result",
                                   {{"runId", "run-1"},
                                    {"generation", generation},
                                    {"requestId", kRequestA},
                                    {"conversationId", "conversation-1"},
                                    {"input", Json::object()}}}}}});
    poll();
    poll();
    EXPECT_EQ(work.count(), 1u) << "taken";
    EXPECT_EQ(results().size(), 2u);
}

TEST_F(DeliverySidecarTest, AResultIsKeptUntilAFlagConfirmsIt) {
    struct Case {
        const char* name;
        Json fault;        // the first "browser.result" exchange
        bool keptAfterIt;  // sent again by the next poll
    };
    const std::vector<Case> cases{
        {"connection closed", {{"fault", "close"}}, true},
        {"sidecar error", {{"reply", {{"ok", false}, {"error", {{"code", "X"}, {"message", "x"}}}}}}, true},
        {"not an object", {{"result", "accepted"}}, true},
        {"neither flag", {{"result", {{"accepted", false}, {"terminal", false}}}}, true},
        {"flags as text", {{"result", {{"accepted", "true"}, {"terminal", "true"}}}}, true},
        {"terminal", {{"result", {{"accepted", false}, {"terminal", true}}}}, false},
        {"accepted", {{"result", {{"accepted", true}}}}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case its own run and request; the fault answers the first
        // send only (the stand-in takes the result all the same, and answers
        // a later send of it as it answered the first).
        const std::string run = "run-" + std::to_string(++n);
        Json waiting = request(uuid::make());
        waiting["runId"] = run;
        const Json tools{{"browser", Json::array({waiting})}};
        script(tools, Json{{"browser.result", c.fault}});
        const std::size_t before = sent("browser.result");
        const int answeredBefore = *answered;
        delivery->poll(run, generation, rpc(), work.perform());
        ASSERT_TRUE(eventually([&] { return *answered == answeredBefore + 1; })) << c.name;
        ASSERT_EQ(sent("browser.result"), before + 1) << c.name;
        script(tools);

        delivery->poll(run, generation, rpc(), work.perform());
        EXPECT_EQ(sent("browser.result"), before + (c.keptAfterIt ? 2 : 1)) << c.name;
        delivery->poll(run, generation, rpc(), work.perform());
        EXPECT_EQ(sent("browser.result"), before + (c.keptAfterIt ? 2 : 1)) << c.name << ": sent again after taken";
    }
    EXPECT_EQ(work.count(), cases.size());
}

TEST_F(DeliverySidecarTest, ARunClosedWhileItsWorkRunsSendsNothingMore) {
    work.release = std::make_shared<Gate>();
    script(Json{{"browser", Json::array({request(kRequestA)})}});
    poll();
    ASSERT_TRUE(eventually([&] { return work.count() == 1; }));

    delivery->close("run-1", generation);
    const std::size_t asked = sent("browser.pending");
    work.release->open();
    // The work ends on its own thread and its result is thrown away (a send
    // would follow the work at once, before its task lets go of the relay);
    // a further poll of the closed run asks nothing.
    ASSERT_TRUE(eventually([&] { return work.finished == 1; }));
    ASSERT_TRUE(eventually([&] { return delivery.use_count() == 1; }));
    poll();
    EXPECT_EQ(sent("browser.pending"), asked);
    EXPECT_EQ(sent("browser.result"), 0u);
}

TEST_F(DeliverySidecarTest, TheAppLibraryFamilySpeaksItsOwnActions) {
    script(Json{{"app-library", Json::array({request(kRequestB, Json{{"op", "list"}})})}});
    poll("run-1", "app-library");
    ASSERT_TRUE(eventually([&] { return results("app-library").size() == 1; }));
    EXPECT_EQ(work.count(), 1u);
    EXPECT_EQ(json::string(results("app-library")[0], "requestId"), kRequestB);
    EXPECT_TRUE(results("browser").empty());
    EXPECT_EQ(sent("browser.pending"), 0u);
    EXPECT_EQ(sent("app-library.pending"), 1u);
    EXPECT_EQ(sent("app-library.result"), 1u);
}

// --- On an in-process transport -----------------------------------------------------

// A transport whose answers a test gives per action; an action may be held at
// a gate while the test looks at the relay.
struct ScriptedRpc {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::string> returned;
    std::map<std::string, Json> answers;
    std::map<std::string, std::shared_ptr<Gate>> holds;
    std::map<std::string, std::shared_ptr<Gate>> entered;

    Rpc rpc() {
        return [this](const std::string& action, const Json&) -> HostResult<std::optional<Json>> {
            std::shared_ptr<Gate> hold;
            Json answer;
            {
                std::lock_guard guard(lock);
                calls.push_back(action);
                if (auto it = entered.find(action); it != entered.end()) it->second->open();
                if (auto it = holds.find(action); it != holds.end()) hold = it->second;
                answer = answers.count(action) ? answers[action] : Json::object();
            }
            if (hold) hold->wait();
            std::lock_guard guard(lock);
            returned.push_back(action);
            return std::optional<Json>(std::move(answer));
        };
    }
    // Holds `action` until the returned gate opens; `entered` opens once the
    // held call has arrived.
    std::shared_ptr<Gate> holdAt(const std::string& action, std::shared_ptr<Gate>& entering) {
        std::lock_guard guard(lock);
        auto hold = std::make_shared<Gate>();
        holds[action] = hold;
        entering = entered[action] = std::make_shared<Gate>();
        return hold;
    }
    std::size_t count(const std::string& action) {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), action));
    }
};

Json pendingReply(const std::string& run, std::int64_t generation, const std::string& requestId) {
    return Json{{"runId", run},
                {"generation", generation},
                {"requestId", requestId},
                {"conversationId", "c"},
                {"input", Json::object()}};
}

TEST(DeliveryOverlap, ASecondPollOfARunStillAskingReturnsAtOnce) {
    auto delivery = DesktopBrowserDelivery::make();
    ScriptedRpc transport;
    RecordingWork work;
    std::shared_ptr<Gate> entered;
    auto hold = transport.holdAt("browser.pending", entered);

    std::thread first([&] { delivery->poll("run-1", 4, transport.rpc(), work.perform()); });
    ASSERT_TRUE(entered->wait());
    delivery->poll("run-1", 4, transport.rpc(), work.perform());
    EXPECT_EQ(transport.count("browser.pending"), 1u);
    // Another generation of the same run id is another run and asks.
    {
        std::lock_guard guard(transport.lock);
        transport.holds.clear();
    }
    delivery->poll("run-1", 5, transport.rpc(), work.perform());
    EXPECT_EQ(transport.count("browser.pending"), 2u);
    hold->open();
    first.join();

    // Once the first poll is over, the run is asked again.
    delivery->poll("run-1", 4, transport.rpc(), work.perform());
    EXPECT_EQ(transport.count("browser.pending"), 3u);
}

TEST(DeliveryOverlap, AReDeliveryRacingTheWorksOwnSendDoesNotSendTwice) {
    auto delivery = DesktopBrowserDelivery::make();
    ScriptedRpc transport;
    RecordingWork work;
    transport.answers["browser.pending"] = pendingReply("run-1", 1, kRequestA);
    transport.answers["browser.result"] = Json{{"accepted", true}};
    std::shared_ptr<Gate> entered;
    auto hold = transport.holdAt("browser.result", entered);

    // The work's own send is held; the next poll finds the result being sent
    // and leaves it to that send.
    delivery->poll("run-1", 1, transport.rpc(), work.perform());
    ASSERT_TRUE(entered->wait());
    transport.answers["browser.pending"] = Json::object();
    delivery->poll("run-1", 1, transport.rpc(), work.perform());
    EXPECT_EQ(transport.count("browser.result"), 1u);
    EXPECT_EQ(transport.count("browser.pending"), 2u);
    hold->open();

    // The held send is taken; later polls have nothing to offer.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(transport.lock);
        return std::count(transport.returned.begin(), transport.returned.end(), "browser.result") == 1;
    }));
    delivery->poll("run-1", 1, transport.rpc(), work.perform());
    EXPECT_EQ(transport.count("browser.result"), 1u);
    EXPECT_EQ(work.count(), 1u);
}

}  // namespace
}  // namespace velmora::sidecar_test
