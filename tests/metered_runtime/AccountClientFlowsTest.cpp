// The metered runtime as the application builds it: the real account client
// over HTTPS to the stand-in account service, whose metered routes answer as
// the in-process fake service does, and the real supervisor running the
// stand-in sidecar, which prepares runs, releases their tools and keeps the
// own-key continuations.
#include <fstream>

#include "account/DesktopAccountBridge.h"
#include "base/Dispatch.h"
#include "host/wiring/HostWiring.h"
#include "metered/runtime/DesktopPublicRuntime.h"
#include "platform/linux/LinuxHttpClient.h"
#include "MeteredSidecarTest.h"
#include "support/FakeWebView.h"
#include "support/NullPlatform.h"
#include "support/StandInAccountService.h"

namespace velmora::testing {
namespace {

using Answer = FakeMeteredService::Answer;
using Seen = FakeMeteredService::Seen;
// Two different IDs, so that recorded requests and lost leases can be assigned to one run when a
// test has held both.
constexpr const char* kFirstRun = "3e4f5a6b-7c8d-4e9f-8a0b-1c2d3e4f5a6b";
constexpr const char* kSecondRun = "4f5a6b7c-8d9e-4f0a-9b1c-2d3e4f5a6b7c";

// The stand-in account service's metered routes, answered by `fake` (which
// records each request's parsed body) for a signed-in session only.
void serveMeteredRoutes(StandInAccountService& https, FakeMeteredService& fake) {
    // Routes are registered by their bare path. The handler passes r.path on as it came, and the
    // run test below counts capabilities under its query, historyMigration=1.
    const std::vector<std::pair<const char*, const char*>> routes = {
        {"GET", "lease-capabilities"}, {"GET", "capabilities"},  {"POST", "context-receipt"},
        {"POST", "start"},             {"POST", "poll"},         {"POST", "heartbeat"},
        {"POST", "tool-result"},       {"POST", "abort"}};
    for (const auto& [method, op] : routes) {
        // The handler keeps references to both services and outlives this call, so both have to
        // exist for as long as https answers requests.
        https.answer(method, std::string(FakeMeteredService::kPrefix) + op,
                     [&https, &fake](const StandInAccountService::Request& r) -> StandInAccountService::Reply {
                         // Comes before the fake is called, so a request without a session gets
                         // 401 and leaves no trace in the fake's records. The counts read from the
                         // fake thus cover signed-in requests only.
                         if (!https.signedIn(r)) {
                             return {401, R"({"error":{"code":"authentication_required","message":"Sign in."}})"};
                         }
                         Json request{{"path", r.path}, {"method", r.method}};
                         if (r.method != "GET") request["body"] = r.body;
                         // Shared with the callback, which may run after this handler has
                         // returned; a late answer then still writes to memory that the callback
                         // keeps alive. Only an answer given during the call is passed on,
                         // otherwise the reply is 504.
                         auto answer = std::make_shared<std::optional<Answer>>();
                         fake.channel()(std::move(request), [answer](Answer a) { *answer = std::move(a); });
                         if (!*answer) return {504, R"({"error":{"code":"gateway_timeout","message":"Late."}})"};
                         if ((*answer)->ok()) return {200, json::write((*answer)->value()).value_or("{}")};
                         const Json e = (*answer)->error();
                         // Wraps the fake's flat error in an outer error member and moves its
                         // status to the HTTP reply. A missing status becomes 500, and a missing
                         // code or message an empty string.
                         const Json error{{"error", {{"code", e.value("code", "")}, {"message", e.value("message", "")}}}};
                         return {static_cast<int>(json::integer(e, "status").value_or(500)),
                                 json::write(error).value_or("{}")};
                     });
    }
}

// A call in these tests goes from the runtime to the account client, over HTTPS to the route
// handler, into the fake service and back the same way. The base class supplies the supervisor,
// the fake and the recorded observations. Both ends can be examined: service holds the parsed
// requests, https the received ones with their session.
class AccountClientFlowsTest : public MeteredSidecarTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MeteredSidecarTest::SetUp());
        // The order of the setup matters. The routes come first, then the account client, the
        // sign-in and at last the runtime, which is handed the account and would get 401 from the
        // metered routes without a session.
        serveMeteredRoutes(https, service);

        ApplicationPorts ports;
        ports.makeHttpClient = [](const platform::HttpSessionConfiguration& configuration) {
            return platform::makeLinuxHttpClient(configuration);
        };
        DesktopAgentHost::Components components = applicationHostComponents(std::move(ports));
        DesktopAccountBridgeSeam::Arguments arguments;
        arguments.webView = webView;
        arguments.window = window;
        arguments.origin = CloudOrigin::parse(https.origin(), CloudOrigin::SchemeCase::any);
        platform::HttpSessionConfiguration network;
        network.caFile = https.caFile();
        arguments.networkConfiguration = network;
        account = components.accountBridge(std::move(arguments));
        // A failed ASSERT inside signIn() leaves only that function. The wrapper ends SetUp() too,
        // before a runtime is built on an account without a session.
        ASSERT_NO_FATAL_FAILURE(signIn());

        DesktopPublicRuntimeSeam::Arguments runtimeArguments;
        runtimeArguments.account = account;
        runtimeArguments.supervisor = hostSupervisor(supervisor_);
        runtimeArguments.observe = recordObservations();
        // The callback captures the fixture and locks the mutex, as does leaseLost(), so a lease
        // may be reported lost while a test is reading the list.
        runtimeArguments.onLeaseLost = [this](const std::string& runId, std::int64_t) {
            std::lock_guard<std::mutex> guard(mutex_);
            leaseLost_.push_back(runId);
        };
        // Approvals are granted at once and skills return an empty object, so neither can refuse
        // or delay a run here.
        runtimeArguments.approval = [](const std::string&, std::int64_t, const std::string&, const Json&) { return true; };
        runtimeArguments.skill = [](const std::string&, const Json&) -> HostResult<Json> { return Json::object(); };
        // The wiring returns a seam pointer, and the cast reaches the concrete class that the
        // tests call. It gives null if the wiring built something else, which the next line turns
        // into a clear failure.
        runtime = std::dynamic_pointer_cast<DesktopPublicRuntime>(components.publicRuntime(std::move(runtimeArguments)));
        ASSERT_NE(runtime, nullptr) << "the wiring does not build the metered runtime";
        // Read once and passed to each start() and allowsExecution() call of these tests, so that
        // they all refer to the same generation of the supervisor.
        generation = supervisor_->generation();
    }
    // The runtime ends first because it was given the account and calls back into the fixture.
    // Then the account is released and the main queue drained, so that work still queued there
    // runs while the fixture exists.
    void TearDown() override {
        endRuntime(0.3);
        account.reset();
        dispatch::drainMain();
        SidecarTest::TearDown();
    }

    void signIn() {
        std::optional<Answer> answer;
        // Signing in goes through the client's own request(), so the metered routes later see a
        // session that the client obtained itself. The wait below needs the answer as well as the
        // session state, since one may become visible before the other.
        account->request(Json{{"path", "/api/v1/auth/password/login"},
                              {"method", "POST"},
                              {"body", json::write(Json{{"email", https.account().email},
                                                        {"password", https.account().password}})
                                           .value()}},
                         [&](Answer a) { answer = std::move(a); });
        ASSERT_TRUE(dispatch::runMainUntil([&] { return answer.has_value() && account->hasAuthenticatedSession(); }, 20))
            << "no sign-in";
        ASSERT_TRUE(answer->ok()) << answer->error().dump();
    }

public:
    Json startArgs(const std::string& runId, Json extra = Json::object()) const {
        Json args{{"runId", runId},
                  {"authority", {{"accountId", https.account().id}, {"browserAllowed", false}}},
                  {"conversationId", "conversation-1"},
                  {"prompt", "Hello there"},
                  {"history", Json::array()}};
        // A member of extra replaces the default of the same name as a whole; nested objects such
        // as authority are not merged.
        for (const auto& [k, v] : extra.items()) args[k] = v;
        return args;
    }
    // On an error the code is recorded and a null Json returned, and the test goes on. A start
    // that comes back as "not-accepted" is no error and passes here, so a test that depends on
    // admission has to look at the outcome.
    Json admit(const std::string& runId, Json extra = Json::object()) {
        auto outcome = offMain([&] { return runtime->start(startArgs(runId, std::move(extra)), generation); });
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().code);
        return outcome ? *outcome : Json();
    }
    std::vector<std::string> leaseLost() {
        std::lock_guard<std::mutex> guard(mutex_);
        return leaseLost_;
    }
    // The metered requests that reached the stand-in service over HTTPS.
    std::vector<StandInAccountService::Request> meteredRequests(const std::string& op) const {
        return https.requestsTo(std::string(FakeMeteredService::kPrefix) + op);
    }

public:
    // Public because the checks in the table of service answers are plain functions that receive
    // the fixture by reference.
    StandInAccountService https;
    std::shared_ptr<FakeWebView> webView = std::make_shared<FakeWebView>();
    std::shared_ptr<NullWindow> window = std::make_shared<NullWindow>();
    std::shared_ptr<DesktopAccountBridgeSeam> account;

private:
    // Members declared last are destroyed first, so these two go before https and account. The
    // lease callback uses both, which is why the runtime must have ended in TearDown().
    std::mutex mutex_;
    std::vector<std::string> leaseLost_;
};

// One fixture carries two runs through all stages. Later stages build on earlier ones and the
// request counts add up, so moving or repeating a stage changes the numbers expected after it.
TEST_F(AccountClientFlowsTest, ARunTravelsEveryRouteThroughTheClientAndTheStandInSidecar) {
    // Start: the stand-in sidecar prepares the run, the service admits it.
    const Json accepted = admit(kFirstRun);
    EXPECT_EQ(accepted.value("runId", ""), kFirstRun) << accepted.dump();
    ASSERT_EQ(sidecarRequests("public.prepare").size(), 1u);
    EXPECT_EQ(sidecarRequests("public.prepare")[0]["payload"]["transportVersion"], 2);
    ASSERT_EQ(service.count("lease-capabilities"), 1u);
    // The history travels in version 2: the service offered it and had no
    // receipt for the conversation yet.
    ASSERT_EQ(service.count("capabilities?historyMigration=1"), 1u);
    ASSERT_EQ(service.count("context-receipt"), 1u);
    EXPECT_EQ(service.requests("context-receipt")[0].body, (Json{{"conversationId", "conversation-1"}}));
    ASSERT_EQ(service.count("start"), 1u);
    const Json startBody = service.requests("start")[0].body;
    EXPECT_EQ(startBody["transportVersion"], 2);
    // With no receipt there is no confirmed prefix: its length is 0, and digest and receipt ID are
    // null rather than left out.
    EXPECT_EQ(startBody["history"], (Json{{"messages", Json::array()},
                                          {"prefixMessageCount", 0},
                                          {"prefixSHA256", nullptr},
                                          {"receiptId", nullptr},
                                          {"references", Json::array()}}));
    EXPECT_TRUE(runtime->run(kFirstRun)->historyExpected);
    EXPECT_EQ(startBody["contextText"], "Stand-in local context.");
    // Looks for one name anywhere in the list, so the test does not depend on which other tools
    // are offered or in what order.
    bool standinTool = false;
    for (const Json& tool : startBody["tools"]) standinTool = standinTool || tool.value("name", "") == "standin_echo";
    EXPECT_TRUE(standinTool) << startBody["tools"].dump();
    // Sent as the web interface's own fetch, with its session.
    for (const auto& r : meteredRequests("start")) EXPECT_TRUE(https.signedIn(r));

    // Heartbeat: the lease's own timer renews it through the client.
    waitFor([&] { return service.count("heartbeat") >= 1; });
    EXPECT_EQ(service.requests("heartbeat")[0].body["clientLeaseEpoch"], FakeMeteredService::kEpoch);
    EXPECT_TRUE(runtime->allowsExecution(kFirstRun, generation));

    // Poll: the service's sequences land doubled on the page.
    answerPoll(Json::array({{{"sequence", 1}, {"type", "text_delta"}, {"text", "Hi"}}}));
    auto page = offMain([&] { return runtime->poll(kFirstRun, 0); });
    ASSERT_TRUE(page) << page.error().code;
    EXPECT_EQ((*page)["events"], Json::array({{{"sequence", 2}, {"type", "text_delta"}, {"text", "Hi"}}}));
    EXPECT_EQ(service.requests("poll").back().body["clientLeaseEpoch"], FakeMeteredService::kEpoch);

    // Tool result: a dispatched call's result is reported once the service
    // ended the run, and the terminal poll releases the run's tools.
    ASSERT_TRUE(runtime->markDispatched(kFirstRun, "call-1", "read"));
    runtime->storeResult(kFirstRun, "call-1", Json{{"isError", false}, {"status", "committed"}}, std::nullopt);
    service.on("tool-result", [](const Seen&) {
        return std::optional<Answer>(FakeMeteredService::ok(
            Json{{"terminal", true}, {"resultRetained", true}, {"clientLease", FakeMeteredService::lease()}}));
    });
    answerPoll(Json::array({{{"sequence", 2}, {"type", "run_completed"}}}),
               Json{{"terminal", true}, {"status", "completed"}});
    page = offMain([&] { return runtime->poll(kFirstRun, 2); });
    ASSERT_TRUE(page) << page.error().code << " " << page.error().message;
    EXPECT_EQ((*page)["terminal"], true);
    // The service's run_completed reaches the caller as "done", and its sequence 2 as 4.
    EXPECT_EQ((*page)["events"], Json::array({{{"sequence", 4}, {"type", "done"}}}));
    ASSERT_EQ(service.count("tool-result"), 1u);
    const Json report = service.requests("tool-result")[0].body;
    EXPECT_EQ(report["toolCallId"], "call-1");
    EXPECT_EQ(report["result"], Json({{"isError", false}, {"status", "committed"}}));
    const auto releases = sidecarRequests("agent-tool.release");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0]["payload"]["runId"], kFirstRun);
    // The run's tools are released by now, but its record stays, so a finished run can still be
    // inspected.
    auto inspection = offMain([&] { return runtime->inspect(kFirstRun, 0); });
    ASSERT_TRUE(inspection);
    EXPECT_EQ((*inspection)["status"], "completed");
    EXPECT_EQ((*inspection)["terminal"], true);
    EXPECT_EQ(leaseLost(), std::vector<std::string>{kFirstRun});

    // Abort: the service is asked, the sidecar stops the run's local work.
    admit(kSecondRun);
    auto aborted = offMain([&] { return runtime->abort(kSecondRun); });
    ASSERT_TRUE(aborted) << aborted.error().code;
    EXPECT_EQ(service.count("abort"), 1u);
    EXPECT_EQ(service.requests("abort")[0].body["runId"], kSecondRun);
    // The service has been asked by the time abort() returns, so its count is compared at once.
    // The sidecar's request may arrive later and has to be waited for.
    waitFor([&] { return !sidecarRequests("run.abort").empty(); });
    EXPECT_EQ(sidecarRequests("run.abort")[0]["payload"]["runId"], kSecondRun);
    // Only the completed run ended its tool execution through the host; the
    // one the user stopped did not.
    EXPECT_EQ(leaseLost(), std::vector<std::string>{kFirstRun});
}

// What the service answers reaches the runtime with its status and code,
// however the client carried it. One row per fixture: each starts its own
// stand-in sidecar, service and sign-in.
struct ServiceAnswer {
    // Becomes part of the test's name, so it must be unique within the table and consist of
    // letters, digits and underscores.
    const char* name;
    const char* op;  // the route that refuses; none: the client refuses
    int status;
    const char* code;
    const char* message;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    // What they need comes in through the fixture.
    void (*check)(AccountClientFlowsTest& t);
};

const ServiceAnswer kServiceAnswers[] = {
    {"PricingRefusalOfAStart", "start", 503, "invalid_configuration",
     "Verified model pricing and FX are unavailable or expired.",
     [](AccountClientFlowsTest& t) {
         // The service has clearly declined, so start() succeeds with a "not-accepted" outcome
         // instead of an error, and invalid_configuration is translated to
         // PUBLIC_PRICING_UNAVAILABLE. The record is dropped, unlike after the 500 in the next
         // row.
         auto outcome = t.offMain([&] { return t.runtime->start(t.startArgs(kFirstRun), t.generation); });
         ASSERT_TRUE(outcome) << outcome.error().code;
         EXPECT_EQ((*outcome)["startOutcome"], "not-accepted");
         EXPECT_EQ((*outcome)["code"], "PUBLIC_PRICING_UNAVAILABLE");
         EXPECT_FALSE(t.runtime->contains(kFirstRun));
         const auto transport = t.observed("runtime_transport");
         ASSERT_EQ(transport.size(), 1u);
         EXPECT_EQ(transport[0]["httpStatus"], 503);
         EXPECT_EQ(transport[0]["reason"], "public-pricing-unavailable");
         // No run is held: the stand-in sidecar released its tools.
         EXPECT_EQ(t.sidecarRequests("agent-tool.release").size(), 1u);
     }},
    {"ServerFaultOnAStart", "start", 500, "internal", "Broken.",
     [](AccountClientFlowsTest& t) {
         // A 500 does not tell whether the service took the run. The error therefore passes
         // through under its own code, and the tools stay with the run instead of being released.
         auto outcome = t.offMain([&] { return t.runtime->start(t.startArgs(kSecondRun), t.generation); });
         ASSERT_FALSE(outcome);
         EXPECT_EQ(outcome.error().code, "internal");
         // The outcome is unknown: the record stays, so it is never resent.
         EXPECT_TRUE(t.runtime->contains(kSecondRun));
         EXPECT_TRUE(t.sidecarRequests("agent-tool.release").empty());
     }},
    {"UnavailableServiceOnAPoll", "poll", 503, "maintenance_mode", "Back soon.",
     [](AccountClientFlowsTest& t) {
         // Admission works because only poll is set to refuse. Unlike the pricing refusal, this
         // 503 keeps its own code, comes back as an error and is observed without a reason member.
         t.admit(kFirstRun);
         auto page = t.offMain([&] { return t.runtime->poll(kFirstRun, 0); });
         ASSERT_FALSE(page);
         EXPECT_EQ(page.error().code, "maintenance_mode");
         const auto transport = t.observed("runtime_transport");
         ASSERT_EQ(transport.size(), 1u);
         EXPECT_EQ(transport[0]["endpoint"], "poll");
         EXPECT_EQ(transport[0]["httpStatus"], 503);
         EXPECT_GT(transport[0]["requestBytes"].get<std::int64_t>(), 0);
         EXPECT_EQ(transport[0].count("reason"), 0u);
     }},
    {"UnknownRunOnAHeartbeat", "heartbeat", 404, "run_not_found", "Gone.",
     [](AccountClientFlowsTest& t) {
         t.admit(kFirstRun);
         // The lease's timer renews through the client: a 404 fences the run
         // and one abort goes out.
         t.waitFor([&] { return !t.leaseLost().empty(); });
         // The wait ends at the first loss; comparing the whole list then shows that this run was
         // reported once. The abort gets a wait of its own, since it may go out after the loss is
         // reported.
         EXPECT_EQ(t.leaseLost(), std::vector<std::string>{kFirstRun});
         EXPECT_FALSE(t.runtime->allowsExecution(kFirstRun, t.generation));
         t.waitFor([&] { return t.service.count("abort") == 1; });
     }},
    {"SignedOutWhileARunIsHeld", "", 0, "", "",
     [](AccountClientFlowsTest& t) {
         t.admit(kFirstRun);
         std::optional<Answer> out;
         t.account->request(Json{{"path", "/api/v1/auth/logout"}, {"method", "POST"}, {"body", "{}"}},
                            [&](Answer a) { out = std::move(a); });
         t.waitFor([&] { return out.has_value() && !t.account->hasAuthenticatedSession(); });
         // The client itself refuses the next renewal (401): the lease is lost.
         t.waitFor([&] { return !t.leaseLost().empty(); });
         EXPECT_FALSE(t.runtime->allowsExecution(kFirstRun, t.generation));
         // Taken before the poll and compared after it, to show that the request stopped at the
         // client. The caller still gets an ordinary page, unconfirmed and not terminal, because
         // losing the session says nothing about how the run ended.
         const auto sent = t.service.count("poll");
         auto page = t.offMain([&] { return t.runtime->poll(kFirstRun, 0); });
         ASSERT_TRUE(page) << page.error().code;
         EXPECT_EQ((*page)["status"], "unconfirmed");
         EXPECT_EQ((*page)["terminal"], false);
         EXPECT_EQ((*page)["transportError"]["code"], "REQUEST_OUTCOME_UNCERTAIN");
         // Nothing reached the service.
         EXPECT_EQ(t.service.count("poll"), sent);
     }},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one the fixture already has.
class ServiceAnswerTest : public AccountClientFlowsTest, public ::testing::WithParamInterface<ServiceAnswer> {};

TEST_P(ServiceAnswerTest, ArrivesWithItsStatusAndCode) {
    const ServiceAnswer& a = GetParam();
    // An empty op leaves the service's normal answers in place. Otherwise the refusal is installed
    // after SetUp() has signed in and before the check starts a run.
    if (*a.op) {
        const int status = a.status;
        const std::string code = a.code, message = a.message;
        // The handler captures copies because it is called later, while requests are served, and
        // should not refer to variables of this function.
        service.on(a.op, [=](const Seen&) { return std::optional<Answer>(FakeMeteredService::error(status, code, message)); });
    }
    a.check(*this);
}

// Names each case after its row, for example
// Routes/ServiceAnswerTest.ArrivesWithItsStatusAndCode/ServerFaultOnAStart, so that a filter can
// run one of them alone.
INSTANTIATE_TEST_SUITE_P(Routes, ServiceAnswerTest, ::testing::ValuesIn(kServiceAnswers),
                         [](const ::testing::TestParamInfo<ServiceAnswer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::testing
