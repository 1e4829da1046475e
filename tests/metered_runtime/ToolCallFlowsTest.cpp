// Tool calls of metered runs as the application wires the runtime: the host's
// factory builds it, the real supervisor runs the stand-in sidecar (whose
// requests a recording supervisor also notes with their time-outs), and the
// in-process fake service answers the metered endpoints.
#include "base/CanonicalJson.h"
#include "base/Uuid.h"
#include "host/wiring/HostWiring.h"
#include "metered/runtime/DesktopPublicRuntime.h"
#include "MeteredSidecarTest.h"

namespace velmora::testing {
namespace {

using Answer = FakeMeteredService::Answer;
using Seen = FakeMeteredService::Seen;
// The wait expected where a tool may run as long as it likes: bash on the host and the MCP calls.
constexpr double kNone = DesktopPublicRuntime::kNoTimeLimit;

// Passes every request to the real supervisor and notes what was asked, how
// long the request may wait and in which generation; `after` runs once a
// request is answered, on its thread.
class RecordingSupervisor final : public DesktopAgentSidecarSupervisorSeam {
public:
    // One request with the arguments exactly as the runtime passed them, noted before the real
    // supervisor sees them.
    struct Sent {
        std::string action;
        Json payload;
        double timeout;
        std::optional<std::int64_t> generation;
        std::size_t maxBytes;
    };
    // The wrapped supervisor does all the work; its replies and errors come back unchanged, so the
    // runtime behaves as it would without the recorder.
    explicit RecordingSupervisor(std::shared_ptr<DesktopAgentSidecarSupervisorSeam> inner) : inner_(std::move(inner)) {}

    std::string sessionId() const override { return inner_->sessionId(); }
    std::int64_t generation() const override { return inner_->generation(); }
    // The request is noted before it is passed on, so one that hangs or fails is still listed. The
    // hook is copied at the same moment, which means that a hook set while a request is under way
    // first applies to the next one.
    HostResult<Json> request(const std::string& action, const Json& payload, double timeout,
                             std::optional<std::int64_t> generation, std::size_t maxBytes) override {
        std::function<void(const std::string&)> after;
        {
            // The lock covers only the note and the copy. Held across the inner request, it would
            // block every other request, including the abort that has to end a hanging call.
            std::lock_guard<std::mutex> guard(mutex_);
            sent_.push_back({action, payload, timeout, generation, maxBytes});
            after = after_;
        }
        auto reply = inner_->request(action, payload, timeout, generation, maxBytes);
        // The hook runs before the reply goes back, so whatever it changes is in place when the
        // runtime reads the answer. It runs without the lock and may therefore use the recorder
        // itself.
        if (after) after(action);
        return reply;
    }
    void setOnEvent(std::function<void(Json)> onEvent) override { inner_->setOnEvent(std::move(onEvent)); }
    HostResult<void> start() override { return inner_->start(); }
    HostResult<void> waitUntilReady(double t) override { return inner_->waitUntilReady(t); }
    void stop() override { inner_->stop(); }
    HostResult<void> restart() override { return inner_->restart(); }
    HostResult<void> stopForUpdate() override { return inner_->stopForUpdate(); }
    HostResult<std::int64_t> rotateGeneration() override { return inner_->rotateGeneration(); }
    HostResult<Json> reconcileIdleRuns() override { return inner_->reconcileIdleRuns(); }
    HostResult<std::string> prepareOwnerAuthority(std::int64_t g) override { return inner_->prepareOwnerAuthority(g); }
    HostResult<Json> deleteOwnerAuthority(const std::string& id) override { return inner_->deleteOwnerAuthority(id); }

    // The tool requests (every action but admission's, the release and the
    // aborts a stopped run sends in the background).
    std::vector<Sent> toolRequests() const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Sent> out;
        for (const auto& s : sent_) {
            // Requests sent in the background have no fixed place among the others, so leaving
            // them out keeps the list comparable with an exact sequence.
            if (s.action != "public.prepare" && s.action != "agent-tool.release" && s.action != "run.abort" &&
                s.action != "abort") {
                out.push_back(s);
            }
        }
        return out;
    }
    std::vector<std::string> toolActions() const {
        std::vector<std::string> out;
        // toolRequests takes the lock itself; taking it here as well would deadlock, since the
        // mutex is not recursive.
        for (const auto& s : toolRequests()) out.push_back(s.action);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        // Only the notes are dropped; a hook that was set stays in force.
        sent_.clear();
    }
    // Passing nullptr removes the hook, because request checks for an empty function before
    // calling it.
    void setAfter(std::function<void(const std::string&)> after) {
        std::lock_guard<std::mutex> guard(mutex_);
        after_ = std::move(after);
    }

private:
    std::shared_ptr<DesktopAgentSidecarSupervisorSeam> inner_;
    // Guards sent_ and after_. It is mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    std::function<void(const std::string&)> after_;
};

// One approval question as the runtime put it to the host. In the rows below, the payload holds a
// preview, the plain input, or an MCP tool with its arguments.
struct Asked {
    std::string runId;
    std::int64_t generation;
    std::string kind;
    Json payload;
};
// One call that reached the library or the browser handler of the host, with the run and
// conversation it was made for.
struct HostCall {
    std::string runId;
    std::string conversationId;
    std::int64_t generation;
    Json input;
};

class ToolCallFlowsTest : public MeteredSidecarTest {
protected:
    void SetUp() override {
        // The base fixture has to come up first, since the recorder wraps its supervisor. A fatal
        // failure there returns from here as well, before anything is built on it.
        ASSERT_NO_FATAL_FAILURE(MeteredSidecarTest::SetUp());
        recorder = std::make_shared<RecordingSupervisor>(hostSupervisor(supervisor_));

        DesktopPublicRuntimeSeam::Arguments arguments;
        arguments.account = std::make_shared<FakeMeteredAccount>(service);
        arguments.supervisor = recorder;
        arguments.observe = recordObservations();
        // Notes every question and then answers it. With no decision set the answer is yes, so a
        // test that never calls decide sees its tools approved.
        arguments.approval = [this](const std::string& runId, std::int64_t generation, const std::string& kind,
                                    const Json& payload) {
            std::function<bool(const std::string&)> decide;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                asked_.push_back({runId, generation, kind, payload});
                // Copied under the lock and called after it is released, so a decision may use the
                // fixture's locked accessors.
                decide = decide_;
            }
            return decide ? decide(kind) : true;
        };
        // Makes a host handler that records each call and gives a fixed answer. The list is
        // captured by reference and names the fixture's own member, so it stays valid after this
        // lambda returns; the answer is captured by value.
        const auto hostTool = [this](std::vector<HostCall>& calls, Json answer) {
            return [this, &calls, answer](const std::string& runId, const std::string& conversationId,
                                          std::int64_t generation, const Json& input) {
                std::lock_guard<std::mutex> guard(mutex_);
                calls.push_back({runId, conversationId, generation, input});
                return answer;
            };
        };
        // This answer and the browser's one below are what the library and browser rows of the
        // table expect as stored results.
        arguments.library = hostTool(libraryCalls_, Json{{"status", "committed"}, {"rowCount", 2}});
        arguments.browser = hostTool(browserCalls_, Json{{"ok", true}, {"title", "Page"}});
        arguments.skill = [](const std::string&, const Json&) -> HostResult<Json> { return Json::object(); };
        // Built by the application's own factory.
        runtime = std::dynamic_pointer_cast<DesktopPublicRuntime>(
            applicationHostComponents(ApplicationPorts{}).publicRuntime(std::move(arguments)));
        // The cast gives null if the factory builds another type. The tests need the concrete
        // class for run and invalidateLease.
        ASSERT_NE(runtime, nullptr);
        // Read once per test: admit starts runs with this number, and the table test expects it on
        // every tool request, question and browser call.
        generation = supervisor_->generation();
    }

    void decide(std::function<bool(const std::string&)> decision) {
        // The approval callback reads decide_ under the same lock, possibly on another thread. An
        // empty function brings back the default yes.
        std::lock_guard<std::mutex> guard(mutex_);
        decide_ = std::move(decision);
    }

    // Admits a new run; its id.
    std::string admit(Json authority = Json::object(), Json extra = Json::object()) {
        const std::string runId = uuid::make();
        // The account is set last and overrides any that the caller gave, so a run cannot be
        // admitted here for another account.
        authority["accountId"] = FakeMeteredService::kAccount;
        // The browser is off unless a test asks for it; only then does the "browser" tool run
        // without a question.
        if (!authority.contains("browserAllowed")) authority["browserAllowed"] = false;
        Json args{{"runId", runId},
                  {"authority", authority},
                  {"conversationId", "conversation-1"},
                  {"turnId", "turn-1"},
                  {"prompt", "Hello there"},
                  {"history", Json::array()}};
        // Extra members are added to the start arguments or replace the ones above, for example
        // "appLibrary" to give the run a library.
        for (const auto& [k, v] : extra.items()) args[k] = v;
        auto outcome = offMain([&] { return runtime->start(args, generation); });
        // Any outcome other than "not-accepted" passes. This is an EXPECT because ASSERT cannot be
        // used in a function that returns a value, so after a failed admission the test goes on
        // and still gets the id.
        EXPECT_TRUE(outcome && json::string(*outcome, "startOutcome") != std::string("not-accepted"))
            << (outcome ? outcome->dump() : outcome.error().code);
        return runId;
    }
    static Json toolCall(const std::string& id, const std::string& tool, Json input, std::int64_t sequence = 1) {
        Json event{{"sequence", sequence}, {"type", "tool_call"}, {"toolCallId", id}, {"toolName", tool}};
        // A discarded value leaves "input" out of the event altogether, whereas a null one is sent
        // as null.
        if (!input.is_discarded()) event["input"] = std::move(input);
        return event;
    }
    HostResult<Json> poll(const std::string& runId, std::int64_t after = 0) {
        // The cursor counts in the page's own numbering, in which a single call takes two places:
        // 1 for its start and 2 for its end.
        return offMain([&] { return runtime->poll(runId, after); });
    }
    static std::vector<Json> eventsOfType(const Json& page, const std::string& type) {
        std::vector<Json> out;
        // A page without "events" counts as an empty one, so callers get an empty list.
        for (const Json& e : page.value("events", Json::array())) {
            if (e.value("type", "") == type) out.push_back(e);
        }
        return out;
    }

    // The tool-result bodies the service got for a run.
    std::vector<Json> reportsOf(const std::string& runId) const {
        std::vector<Json> out;
        // The service's record spans all runs of a test and forget does not clear it, so the run
        // id is what keeps the runs apart.
        for (const auto& seen : service.requests("tool-result")) {
            if (seen.body.value("runId", "") == runId) out.push_back(seen.body);
        }
        return out;
    }
    std::vector<Asked> asked() {
        // This accessor and the two after it return copies made under the lock, because the
        // callbacks may append at any time.
        std::lock_guard<std::mutex> guard(mutex_);
        return asked_;
    }
    std::vector<HostCall> libraryCalls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return libraryCalls_;
    }
    std::vector<HostCall> browserCalls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return browserCalls_;
    }
    // Called after admit, so that only the traffic of the call under test is counted. The decision
    // and the service's record of requests are left alone.
    void forget() {
        recorder->clear();
        forgetObservations();
        std::lock_guard<std::mutex> guard(mutex_);
        asked_.clear();
        libraryCalls_.clear();
        browserCalls_.clear();
    }
    // Shared with the runtime, which sends its sidecar requests through it, so a test can read
    // them or set a hook at any time.
    std::shared_ptr<RecordingSupervisor> recorder;

private:
    // Guards the recorded questions and calls and the decision, which the runtime's callbacks and
    // the test's own thread both use.
    std::mutex mutex_;
    std::vector<Asked> asked_;
    std::vector<HostCall> libraryCalls_;
    std::vector<HostCall> browserCalls_;
    std::function<bool(const std::string&)> decide_;
};

// --- One call, by tool -------------------------------------------------------------

struct ToolRow {
    const char* name;
    const char* tool;
    Json input;
    Json authority;       // members beside the account
    Json extra;           // start arguments
    Json scenario;        // the stand-in's
    bool allow;           // the user's answer to every approval
    std::vector<std::string> actions;  // sidecar tool requests, in order
    std::vector<std::pair<std::string, Json>> approvals;  // kind, payload
    // Whether the call got as far as a tool. Host tools count too: an allowed browser call is
    // dispatched without any sidecar request.
    bool dispatched;
    Json result;          // the stored result; null: not checked here
    // Where present, it is shorter than the wait beside it: 30000 ms goes with 32 s and 180000 ms
    // with 182 s, which leaves two seconds for the sidecar's own time-out to be answered.
    std::optional<std::int64_t> timeoutMs;  // "invoke" payload's; absent: none
    // Zero in rows that expect no request; it is not compared there.
    double ipcTimeout;    // the last tool request's wait
};

const Json kRead{{"path", "notes.txt"}};
const Json kDenied{{"isError", true}, {"code", "APPROVAL_DENIED"}};
// Lifts the limits on bash: with this authority the payload has no timeoutMs and the request waits
// without limit, instead of 180000 ms and 182 s.
const Json kHostCommands{{"workspace", {{"hostCommandsAllowed", true}}}};
// Tool call ids must have this form; the shorter "call-1" fails the poll, as
// ABadToolIdentityFailsThePoll shows.
constexpr const char* kCall = "6a1f3c2e-4b5d-4e6f-8a7b-9c0d1e2f3a4b";

Json standInResult(const char* tool, const Json& input) {
    return Json{{"tool", tool}, {"invocationId", std::string("public-") + kCall}, {"input", input}};
}

const std::vector<ToolRow>& toolRows() {
    // Built once, on first use. Some rows answer no to every approval and still expect dispatch,
    // such as McpSearchUnasked and LibraryWrite; they prove that nobody is asked. WriteRefused
    // shows the order for previewed tools: the preview is fetched, the user says no, and no
    // "invoke" follows.
    static const std::vector<ToolRow> rows = {
        {"ReadRunsUnasked", "read", kRead, {}, {}, {}, true, {"invoke"}, {}, true, standInResult("read", kRead), 30000, 32},
        {"ContextHistoryRunsUnasked", "read_context_history", Json{{"limit", 3}}, {}, {}, {}, true, {"invoke"}, {}, true,
         standInResult("read_context_history", Json{{"limit", 3}}), 30000, 32},
        {"LocalCodeRefused", "quelt_browser", Json{{"q", "x"}}, {}, {}, {}, false, {},
         {{"quelt_browser", Json{{"input", {{"q", "x"}}}}}}, false, kDenied, std::nullopt, 0},
        {"LocalCodeApproved", "quelt_browser", Json{{"q", "x"}}, {}, {}, {}, true, {"invoke"},
         {{"quelt_browser", Json{{"input", {{"q", "x"}}}}}}, true, standInResult("quelt_browser", Json{{"q", "x"}}), 30000,
         32},
        {"BrowserNotAllowedRefused", "browser", Json{{"action", "snapshot"}}, {}, {}, {}, false, {},
         {{"browser", Json{{"input", {{"action", "snapshot"}}}}}}, false, kDenied, std::nullopt, 0},
        {"UnknownNameRefused", "frob", Json::object(), {}, {}, {}, false, {}, {{"frob", Json{{"input", Json::object()}}}},
         false, kDenied, std::nullopt, 0},
        {"WriteApproved", "write", Json{{"path", "a.txt"}, {"content", "x"}}, {}, {}, {}, true, {"invoke.preview", "invoke"},
         {{"write", Json{{"preview", {{"tool", "write"}, {"path", "a.txt"}}}}}}, true,
         standInResult("write", Json{{"path", "a.txt"}, {"content", "x"}}), 30000, 32},
        {"WriteRefused", "write", Json{{"path", "a.txt"}}, {}, {}, {}, false, {"invoke.preview"},
         {{"write", Json{{"preview", {{"tool", "write"}, {"path", "a.txt"}}}}}}, false, kDenied, std::nullopt, 30},
        {"PreviewWithoutObject", "edit", Json{{"path", "a.txt"}}, {}, {}, Json{{"previews", {{"edit", {{"preview", "x"}}}}}},
         true, {"invoke.preview"}, {}, false, Json{{"isError", true}, {"code", "TOOL_PREVIEW_INVALID"}}, std::nullopt, 30},
        {"BashInTheSandbox", "bash", Json{{"command", "ls"}}, {}, {}, {}, true, {"invoke.preview", "invoke"},
         {{"bash", Json{{"preview", {{"tool", "bash"}, {"commandSummary", "ls"}}}}}}, true,
         standInResult("bash", Json{{"command", "ls"}}), 180000, 182},
        {"BashOnTheHost", "bash", Json{{"command", "ls"}}, kHostCommands, {}, {}, true, {"invoke.preview", "invoke"},
         {{"bash", Json{{"preview", {{"tool", "bash"}, {"commandSummary", "ls"}}}}}}, true,
         standInResult("bash", Json{{"command", "ls"}}), std::nullopt, kNone},
        {"McpApproved", "mcp__files__list", Json{{"dir", "/"}}, {}, {}, {}, true, {"agent-tool.invoke"},
         {{"mcp", Json{{"tool", "mcp__files__list"}, {"arguments", {{"dir", "/"}}}}}}, true,
         Json{{"tool", "mcp__files__list"}, {"input", {{"dir", "/"}}}, {"approval", true}}, std::nullopt, kNone},
        {"McpRefused", "mcp__files__list", Json{{"dir", "/"}}, {}, {}, {}, false, {},
         {{"mcp", Json{{"tool", "mcp__files__list"}, {"arguments", {{"dir", "/"}}}}}}, false, kDenied, std::nullopt, 0},
        {"McpSearchUnasked", "mcp__search_tools", Json{{"q", "pdf"}}, {}, {}, {}, false, {"agent-tool.invoke"}, {}, true,
         Json{{"tool", "mcp__search_tools"}, {"input", {{"q", "pdf"}}}, {"approval", true}}, std::nullopt, kNone},
        {"HostSkill", "read_host_skill", Json{{"id", "s1"}}, {}, {}, {}, false, {"agent-tool.invoke"}, {}, true,
         Json{{"tool", "read_host_skill"}, {"input", {{"id", "s1"}}}, {"approval", false}}, std::nullopt, 30},
        {"BrowserAllowed", "browser", Json{{"action", "snapshot"}}, Json{{"browserAllowed", true}}, {}, {}, false, {}, {},
         true, Json{{"ok", true}, {"title", "Page"}}, std::nullopt, 0},
        {"LibraryWrite", "mutate_app_library", Json{{"action", "create"}}, {}, Json{{"appLibrary", Json::object()}}, {},
         false, {}, {}, true, Json{{"status", "committed"}, {"rowCount", 2}}, std::nullopt, 0},
        {"LibraryQuery", "query_app_library", Json{{"q", "x"}}, {}, Json{{"appLibrary", Json::object()}}, {}, false, {}, {},
         true, Json{{"status", "committed"}, {"rowCount", 2}}, std::nullopt, 0},
        {"LibraryWithoutLibrary", "query_app_library", Json{{"q", "x"}}, {}, {}, {}, true, {}, {}, false,
         Json{{"isError", true}, {"code", "TOOL_NOT_AVAILABLE"}}, std::nullopt, 0},
        {"EditorialOnly", "read", kRead, {}, Json{{"context", {{"editorialOnly", true}}}}, {}, true, {}, {}, false,
         Json{{"isError", true}, {"code", "TOOL_NOT_AVAILABLE"}}, std::nullopt, 0},
        {"InputNotAnObject", "read", Json::array({1}), {}, {}, {}, true, {}, {}, false,
         Json{{"isError", true}, {"code", "TOOL_INPUT_INVALID"}}, std::nullopt, 0},
        {"ReplyNotAnObject", "read", kRead, {}, {}, Json{{"toolReplies", {{"read", Json::array({1})}}}}, true, {"invoke"},
         {}, true, Json(nullptr), 30000, 32},
        {"ReplyWithoutResult", "read", kRead, {}, {}, Json{{"toolReplies", {{"read", {{"activity", {{"n", 1}}}}}}}}, true,
         {"invoke"}, {}, true, Json(nullptr), 30000, 32},
        {"SidecarFailure", "read", kRead, {}, {}, Json{{"toolFailures", {{"read", {{"code", "ENOENT"}}}}}}, true,
         {"invoke"}, {}, true, Json{{"isError", true}, {"code", "FILE_NOT_FOUND"}}, 30000, 32},
    };
    return rows;
}

TEST_F(ToolCallFlowsTest, EachToolTakesItsRoadThroughApprovalsTheSidecarAndTheHost) {
    for (const ToolRow& row : toolRows()) {
        SCOPED_TRACE(row.name);
        writeScenario(row.scenario);
        // Members that a row leaves as {} are null rather than objects, so they are replaced by
        // empty objects before admit adds to them.
        const std::string runId = admit(row.authority.is_object() ? row.authority : Json::object(),
                                        row.extra.is_object() ? row.extra : Json::object());
        // Drops what admission itself caused; otherwise the counts of requests and deliveries
        // below would not belong to this call alone.
        forget();
        decide([allow = row.allow](const std::string&) { return allow; });
        // The same call id is used in every row. That works because each row has a new run and the
        // results are kept per run.
        answerPoll(Json::array({toolCall(kCall, row.tool, row.input)}));
        auto page = poll(runId);
        ASSERT_TRUE(page) << page.error().code << " " << page.error().message;

        // The whole sequence is compared, so an extra preview or a second invocation fails the row
        // as well.
        EXPECT_EQ(recorder->toolActions(), row.actions);
        const auto requests = recorder->toolRequests();
        for (const auto& sent : requests) {
            EXPECT_EQ(sent.generation, generation) << sent.action;
            // Replies are limited to 2 MiB, that is 2 * 1024 * 1024 bytes, for previews and
            // invocations alike.
            EXPECT_EQ(sent.maxBytes, 2'097'152u) << sent.action;
        }
        if (!requests.empty()) {
            // Only the last request is compared: for WriteApproved the 32 s of the "invoke", for
            // WriteRefused the 30 s of the preview it stopped at.
            EXPECT_EQ(requests.back().timeout, row.ipcTimeout) << requests.back().action;
        }
        for (const auto& sent : requests) {
            if (sent.action == "invoke") {
                EXPECT_EQ(sent.payload["invocationId"], std::string("public-") + kCall);
                // True even for tools that run without a question, such as "read"; the flag is not
                // proof that the user was asked.
                EXPECT_EQ(sent.payload["approval"], true);
                // The ids are those that admit passed to start, so the sidecar can tie a change to
                // its conversation, turn and run.
                EXPECT_EQ(sent.payload["mutationContext"],
                          (Json{{"conversationId", "conversation-1"}, {"turnId", "turn-1"}, {"runId", runId}}));
                EXPECT_EQ(sent.payload.contains("timeoutMs"), row.timeoutMs.has_value());
                if (row.timeoutMs) {
                    EXPECT_EQ(sent.payload["timeoutMs"], *row.timeoutMs);
                }
            }
            if (sent.action == "agent-tool.invoke") {
                // This road carries the run id and the plain call id, without the "public-" prefix
                // that "invoke" uses.
                EXPECT_EQ(sent.payload["runId"], runId);
                EXPECT_EQ(sent.payload["toolCallId"], kCall);
            }
            EXPECT_EQ(sent.payload["authority"]["accountId"], FakeMeteredService::kAccount) << sent.action;
        }
        const auto questions = asked();
        // Fatal on a mismatch, since the loop below indexes both lists by the same position.
        ASSERT_EQ(questions.size(), row.approvals.size());
        for (std::size_t i = 0; i < questions.size(); ++i) {
            EXPECT_EQ(questions[i].runId, runId);
            EXPECT_EQ(questions[i].generation, generation);
            EXPECT_EQ(questions[i].kind, row.approvals[i].first);
            EXPECT_EQ(questions[i].payload, row.approvals[i].second);
        }

        const auto record = runtime->run(runId);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->dispatched.count(kCall), row.dispatched ? 1u : 0u);
        // A result is stored for every row, including refused calls and calls whose tool is not
        // available; at would throw if it were missing.
        ASSERT_EQ(record->results.count(kCall), 1u);
        // Where the sidecar's reply is not an object or has no "result", the row expects JSON null
        // to be stored, and that null is reported like any other result.
        EXPECT_EQ(record->results.at(kCall), row.result);

        // The page: the start, then the end with the raw result; the service
        // got the result once.
        const auto starts = eventsOfType(*page, "tool_start");
        const auto ends = eventsOfType(*page, "tool_end");
        ASSERT_EQ(starts.size(), 1u);
        // The service's single event 1 becomes two page events, the start as 1 and the end as 2.
        EXPECT_EQ(starts[0]["sequence"], 1);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0]["sequence"], 2);
        EXPECT_EQ(ends[0]["result"], row.result);
        const auto reports = reportsOf(runId);
        // Refusals are reported as well, so the service gets an answer for each call, whether or
        // not a tool ran.
        ASSERT_EQ(reports.size(), 1u);
        const Json body = reports[0];
        EXPECT_EQ(body["toolCallId"], kCall);
        EXPECT_EQ(body["clientLeaseEpoch"], FakeMeteredService::kEpoch);
        EXPECT_EQ(record->reported.count(kCall), 1u);
        EXPECT_EQ(observed("runtime_delivery").size(), 1u);

        if (std::string(row.tool) == "mutate_app_library" || std::string(row.tool) == "query_app_library") {
            const auto calls = libraryCalls();
            // LibraryWithoutLibrary is turned away before dispatch, so the host's library must not
            // have been called.
            ASSERT_EQ(calls.size(), row.dispatched ? 1u : 0u);
            if (!calls.empty()) {
                EXPECT_EQ(calls[0].conversationId, "conversation-1");
                // A write reaches the host wrapped, {"action": "create"} as {"mutation":
                // {"action": "create"}}, while a query is passed on as it came.
                const Json expected =
                    std::string(row.tool) == "mutate_app_library" ? Json{{"mutation", row.input}} : row.input;
                EXPECT_EQ(calls[0].input, expected);
            }
        }
        if (std::string(row.name) == "BrowserAllowed") {
            ASSERT_EQ(browserCalls().size(), 1u);
            EXPECT_EQ(browserCalls()[0].input, row.input);
            EXPECT_EQ(browserCalls()[0].generation, generation);
        }
    }
}

// --- Once per call, and what the page and the service see ---------------------------

TEST_F(ToolCallFlowsTest, ACallDeliveredOnTwoPagesRunsOnceAndIsReportedTwice) {
    const std::string runId = admit();
    // This answer stands for both polls, so the second page brings the same call again.
    answerPoll(Json::array({toolCall(kCall, "read", kRead)}));
    auto first = poll(runId);
    ASSERT_TRUE(first) << first.error().code;
    // The cursor 1 is the sequence of the start, so only the end is still due.
    auto second = poll(runId, 1);
    ASSERT_TRUE(second) << second.error().code;

    // Checked on both sides: what the runtime asked for, and what the sidecar received.
    EXPECT_EQ(recorder->toolActions(), std::vector<std::string>{"invoke"});
    EXPECT_EQ(sidecarRequests("invoke").size(), 1u);
    EXPECT_EQ(eventsOfType(*first, "tool_start").size(), 1u);
    EXPECT_TRUE(eventsOfType(*second, "tool_start").empty());
    const auto ends = eventsOfType(*second, "tool_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["result"], standInResult("read", kRead));
    const auto reports = reportsOf(runId);
    ASSERT_EQ(reports.size(), 2u);
    // The second report repeats the stored result; the tool is not run again to produce it.
    EXPECT_EQ(reports[0]["result"], reports[1]["result"]);
    EXPECT_EQ(observed("runtime_delivery").size(), 1u);
    // The page saw the start while the tool ran.
    const Json delivered = observed("runtime_delivery")[0];
    EXPECT_EQ(delivered["pollInFlight"], true);
    EXPECT_EQ(delivered["conversationId"], "conversation-1");
    EXPECT_EQ(eventsOfType(delivered, "tool_start").size(), 1u);
}

TEST_F(ToolCallFlowsTest, APageOfSeveralCallsIsRetainedWholeAndDeliveredAsItGrows) {
    const std::string runId = admit();
    const std::vector<std::string> ids = {"11111111-2222-4333-8444-555555555551", "11111111-2222-4333-8444-555555555552",
                                          "11111111-2222-4333-8444-555555555553"};
    // Text and calls alternate and the last two calls follow each other directly, so the numbering
    // is tested with and without an event between calls.
    answerPoll(Json::array({Json{{"sequence", 1}, {"type", "text"}, {"text", "first"}},
                            toolCall(ids[0], "read", Json{{"path", "a.txt"}}, 2),
                            Json{{"sequence", 3}, {"type", "text"}, {"text", "between"}},
                            toolCall(ids[1], "read", Json{{"path", "b.txt"}}, 4),
                            toolCall(ids[2], "read", Json{{"path", "c.txt"}}, 5)}));
    auto page = poll(runId);
    ASSERT_TRUE(page) << page.error().code;

    const Json& events = (*page)["events"];
    std::vector<std::pair<std::int64_t, std::string>> shape;
    for (const Json& e : events) shape.emplace_back(e["sequence"].get<std::int64_t>(), e["type"].get<std::string>());
    // An event numbered n by the service gets 2n on the page, and a call gets 2n-1 for its start
    // and 2n for its end. The call at 2 becomes 3 and 4, while the text at 3 becomes 6. The gaps
    // at 1 and 5 are the unused start places of the texts.
    const std::vector<std::pair<std::int64_t, std::string>> expected = {
        {2, "text"}, {3, "tool_start"}, {4, "tool_end"}, {6, "text"}, {7, "tool_start"}, {8, "tool_end"},
        {9, "tool_start"}, {10, "tool_end"}};
    EXPECT_EQ(shape, expected);
    ASSERT_EQ(events.size(), expected.size());
    // Index 4 is the start of the second call and index 7 the end of the third, so both kinds of
    // event carry their own call's id.
    EXPECT_EQ(events[4]["toolCallId"], ids[1]);
    EXPECT_EQ(events[7]["toolCallId"], ids[2]);

    // Every page event is retained once, as the page shows it.
    const auto record = runtime->run(runId);
    ASSERT_TRUE(record);
    const auto& table = *record->officialEvents;
    // Equal sizes together with the lookups below mean that nothing is retained beyond what the
    // page shows.
    ASSERT_EQ(table.size(), events.size());
    for (const Json& e : events) {
        auto kept = table.find(e["sequence"].get<std::int64_t>());
        ASSERT_NE(kept, table.end()) << e.dump();
        ASSERT_TRUE(kept->second) << e.dump();
        EXPECT_EQ(*kept->second, e);
    }
    // Reading the run from 0 without a new poll must give the same events as the page did.
    auto inspected = offMain([&] { return runtime->inspect(runId, 0); });
    ASSERT_TRUE(inspected);
    EXPECT_EQ((*inspected)["events"], events);

    // Each call, as it began, delivered the page so far up to its own start.
    const auto delivered = observed("runtime_delivery");
    ASSERT_EQ(delivered.size(), 3u);
    // Lengths of the page at each start: text and start make 2; the end, the next text and the
    // second start make 5; another end and the third start make 7.
    const std::vector<std::size_t> through = {2, 5, 7};
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        const Json prefix(Json::array_t(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(through[i])));
        EXPECT_EQ(delivered[i]["events"], prefix) << "call " << i;
    }
}

TEST_F(ToolCallFlowsTest, ACallOnATerminalPageIsNeverBegun) {
    const std::string runId = admit();
    // The page carries a call and the end of its run together, so there is no live run left for
    // the tool to work in.
    answerPoll(Json::array({toolCall(kCall, "read", kRead)}), Json{{"runTerminal", true}});
    auto page = poll(runId);
    ASSERT_TRUE(page) << page.error().code;
    EXPECT_TRUE(recorder->toolActions().empty());
    EXPECT_TRUE(eventsOfType(*page, "tool_start").empty());
    const auto ends = eventsOfType(*page, "tool_end");
    ASSERT_EQ(ends.size(), 1u);
    // The page still closes the call with an aborted result, although no tool ran, no start was
    // shown and the service is told nothing.
    EXPECT_EQ(ends[0]["result"], (Json{{"isError", true}, {"code", "TOOL_ABORTED"}}));
    EXPECT_TRUE(reportsOf(runId).empty());
    EXPECT_EQ(runtime->run(runId)->calls.count(kCall), 0u);
}

TEST_F(ToolCallFlowsTest, ABadToolIdentityFailsThePoll) {
    const std::string runId = admit();
    // The first event has an id of the wrong form; the second has a good id but no tool name. Each
    // is polled on its own, so both must fail by themselves.
    for (const Json& event : {toolCall("call-1", "read", kRead), Json{{"sequence", 1}, {"type", "tool_call"}, {"toolCallId", kCall}}}) {
        answerPoll(Json::array({event}));
        auto page = poll(runId);
        ASSERT_FALSE(page) << event.dump();
        EXPECT_EQ(page.error().code, "PUBLIC_EVENT_INVALID");
    }
    EXPECT_TRUE(recorder->toolActions().empty());
}

TEST_F(ToolCallFlowsTest, ALeaseLostAfterThePreviewStopsTheCallBeforeTheUserIsAsked) {
    const std::string runId = admit();
    // The hook fires once the preview is answered but before the runtime gets the reply, which
    // puts the loss of the lease exactly between the preview and the question.
    recorder->setAfter([this, runId](const std::string& action) {
        if (action == "invoke.preview") runtime->invalidateLease(runId, DesktopRunLease::kExpired);
    });
    // The tool has to be one with a preview, like "write"; a "read" would go straight to "invoke"
    // and the hook would do nothing.
    answerPoll(Json::array({toolCall(kCall, "write", Json{{"path", "a.txt"}})}));
    auto page = poll(runId);
    // Removed before the checks, so no later preview can invalidate the lease again.
    recorder->setAfter(nullptr);
    ASSERT_TRUE(page) << page.error().code;
    EXPECT_EQ(recorder->toolActions(), std::vector<std::string>{"invoke.preview"});
    EXPECT_TRUE(asked().empty());
    const Json aborted{{"isError", true}, {"code", "TOOL_ABORTED"}};
    // The call still gets a stored result, so it counts as answered even though it was not
    // dispatched.
    EXPECT_EQ(runtime->run(runId)->results.at(kCall), aborted);
    EXPECT_EQ(runtime->run(runId)->dispatched.count(kCall), 0u);
    // A fenced run takes no effect: the page sees the end, the service is
    // not told.
    const auto ends = eventsOfType(*page, "tool_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["result"], aborted);
    EXPECT_TRUE(reportsOf(runId).empty());
}

// A result the service refuses for its size is reported once more in its
// limited form, which every later report of the call reuses.
struct SizeRow {
    const char* name;
    Json scenario;
    bool serviceRefuses;  // else the request-size contract does
    // The status in the transport notice: 413 from the service, or 0 when the contract refuses the
    // result before it is sent.
    Json httpStatus;
};

TEST_F(ToolCallFlowsTest, ASizeRejectionGetsOneLimitedRetry) {
    // The first row has the service refuse an ordinary result; the second has the sidecar return
    // 300,000 characters, which the contract itself turns down.
    const SizeRow rows[] = {
        {"ServiceSays413", Json::object(), true, 413},
        {"ContractRefusesTheResult",
         Json{{"toolResults", {{"quelt_browser", std::string(300'000, 'x')}}}}, false, 0},
    };
    for (const SizeRow& row : rows) {
        SCOPED_TRACE(row.name);
        writeScenario(row.scenario);
        const std::string runId = admit();
        forget();
        // Atomic because the handler may run on another thread, and shared because the handler
        // stays installed after this pass of the loop until it is replaced.
        auto refused = std::make_shared<std::atomic<int>>(0);
        service.on("tool-result", [refused, row](const Seen& seen) {
            // Only the limited form gets past this check, so the report can succeed on the retry
            // alone.
            if (row.serviceRefuses && seen.body["result"].value("code", "") != "TOOL_RESULT_TRANSPORT_LIMIT") {
                ++*refused;
                return std::optional<Answer>(FakeMeteredService::error(413, "payload_too_large"));
            }
            return std::optional<Answer>(FakeMeteredService::ok(Json{{"accepted", true}}));
        });
        const char* tool = row.serviceRefuses ? "read" : "quelt_browser";
        answerPoll(Json::array({toolCall(kCall, tool, kRead)}));
        auto page = poll(runId);
        ASSERT_TRUE(page) << page.error().code;

        const auto reports = reportsOf(runId);
        // The service sees two reports when it refuses the first itself, and only the limited one
        // when the contract stops the full result beforehand.
        ASSERT_EQ(reports.size(), 1u + (row.serviceRefuses ? 1u : 0u));
        const Json limited = reports.back()["result"];
        EXPECT_EQ(limited["code"], "TOOL_RESULT_TRANSPORT_LIMIT");
        EXPECT_EQ(limited["toolName"], tool);
        const auto transport = observed("runtime_transport");
        std::vector<Json> receipts;
        for (const Json& t : transport) {
            if (t.value("stage", "") == "result-receipt") receipts.push_back(t);
        }
        // One notice per rejection; the limited report that goes through adds none.
        ASSERT_EQ(receipts.size(), 1u);
        EXPECT_EQ(receipts[0]["code"], "TOOL_RESULT_TRANSPORT_LIMIT");
        EXPECT_EQ(receipts[0]["httpStatus"], row.httpStatus);
        EXPECT_EQ(receipts[0]["requestBytes"], limited["requestBytes"]);
        const auto ends = eventsOfType(*page, "tool_end");
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0]["resultDelivery"], "limited");
        // The limited form is kept for later reports. Both sides are compared as canonical text,
        // so only the content matters.
        EXPECT_EQ(canonical::canonicalJson(runtime->run(runId)->uploads.at(kCall)).value(),
                  canonical::canonicalJson(limited).value());
        EXPECT_EQ(runtime->run(runId)->reported.count(kCall), 1u);

        // The same call again: the limited form goes out at once.
        auto again = poll(runId, 2);
        ASSERT_TRUE(again) << again.error().code;
        EXPECT_EQ(reportsOf(runId).back()["result"], limited);
        EXPECT_EQ(recorder->toolActions(), std::vector<std::string>{"invoke"});
        if (row.serviceRefuses) {
            // Still one refusal after the second poll: the full result was not tried again.
            EXPECT_EQ(refused->load(), 1);
        }
        // Its "tool_end" takes the place of the first one and still says so.
        const Json retainedEnd = *runtime->run(runId)->officialEvents->at(2);
        EXPECT_EQ(retainedEnd["type"], "tool_end");
        EXPECT_EQ(retainedEnd["resultDelivery"], "limited");
        // So does the one a terminal page shows for it.
        answerPoll(Json::array({toolCall(kCall, tool, kRead)}), Json{{"runTerminal", true}});
        auto ended = poll(runId, 2);
        ASSERT_TRUE(ended) << ended.error().code;
        EXPECT_EQ((*runtime->run(runId)->officialEvents->at(2))["resultDelivery"], "limited");
    }

    // A limited form refused as well fails the poll; the result stays.
    const std::string runId = admit();
    // Refuses every form, the limited one included, so the single retry is used up within this
    // poll.
    service.on("tool-result", [](const Seen&) {
        return std::optional<Answer>(FakeMeteredService::error(413, "payload_too_large"));
    });
    answerPoll(Json::array({toolCall(kCall, "read", kRead)}));
    auto page = poll(runId);
    ASSERT_TRUE(page) << "the retained start makes it an unconfirmed page";
    EXPECT_EQ((*page)["status"], "unconfirmed");
    // The full result and its limited form; there is no third attempt in the same poll.
    EXPECT_EQ(reportsOf(runId).size(), 2u);
    // The result is kept but not marked as reported, which lets the next poll send it without
    // running the tool.
    EXPECT_EQ(runtime->run(runId)->results.count(kCall), 1u);
    EXPECT_EQ(runtime->run(runId)->reported.count(kCall), 0u);

    // Accepted on the next poll, the limited form is what the page hears of.
    service.on("tool-result", nullptr);
    // Polling from 0 asks for the whole page again, because the failed cycle gave no confirmed
    // end.
    auto accepted = poll(runId, 0);
    ASSERT_TRUE(accepted) << accepted.error().code;
    // Just one more report than before: the kept limited form goes out directly, without another
    // try of the full result.
    EXPECT_EQ(reportsOf(runId).size(), 3u);
    EXPECT_EQ(reportsOf(runId).back()["result"]["code"], "TOOL_RESULT_TRANSPORT_LIMIT");
    EXPECT_EQ(runtime->run(runId)->reported.count(kCall), 1u);
    const auto ends = eventsOfType(*accepted, "tool_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["resultDelivery"], "limited");
}

TEST_F(ToolCallFlowsTest, AFailedReportFailsTheCycleAndIsRepeatedWithoutRunningTheToolAgain) {
    const std::string runId = admit();
    // A 503 is not a size rejection, so there is no limited retry and only one report is counted
    // below.
    service.on("tool-result", [](const Seen&) {
        return std::optional<Answer>(FakeMeteredService::error(503, "service_unavailable"));
    });
    answerPoll(Json::array({toolCall(kCall, "read", kRead)}));
    auto page = poll(runId);
    ASSERT_TRUE(page);
    // The poll succeeds but marks its page as unconfirmed, since the start was already retained
    // when the report failed.
    EXPECT_EQ((*page)["status"], "unconfirmed");
    EXPECT_EQ(eventsOfType(*page, "tool_start").size(), 1u);
    EXPECT_EQ(reportsOf(runId).size(), 1u);

    // Removes the handler, so the fake service gives its default answer and the repeated report is
    // accepted.
    service.on("tool-result", nullptr);
    auto again = poll(runId, 0);
    ASSERT_TRUE(again) << again.error().code;
    EXPECT_EQ(reportsOf(runId).size(), 2u);
    EXPECT_EQ(runtime->run(runId)->reported.count(kCall), 1u);
    // Still one "invoke" over both polls: the second report comes from the stored result.
    EXPECT_EQ(recorder->toolActions(), std::vector<std::string>{"invoke"});
    EXPECT_EQ(eventsOfType(*again, "tool_end").size(), 1u);
}

// The waits without a time limit end when the run ends: the user's abort
// stops an MCP call that would never answer, and the poll comes back.
TEST_F(ToolCallFlowsTest, AbortingTheRunEndsAHangingMcpCall) {
    writeScenario(Json{{"toolHangs", {"mcp__slow__run"}}});
    const std::string runId = admit();
    answerPoll(Json::array({toolCall(kCall, "mcp__slow__run", Json::object())}));
    // Polled on a thread of its own because it blocks until the abort. The destructor of this
    // future waits for the poll too, so leaving the test early would wait for it as well.
    auto polled = std::async(std::launch::async, [&] { return runtime->poll(runId, 0); });
    // The abort has to come after the sidecar holds the call; sent earlier, it would stop the run
    // before there was anything to cancel.
    waitFor([&] { return sidecarRequests("agent-tool.invoke").size() == 1; });
    // Shows that the poll really is waiting, so its later return can be put down to the abort.
    EXPECT_NE(polled.wait_for(std::chrono::milliseconds(100)), std::future_status::ready);

    auto aborted = offMain([&] { return runtime->abort(runId); });
    ASSERT_TRUE(aborted) << aborted.error().code;
    waitFor([&] { return polled.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    auto page = polled.get();
    ASSERT_TRUE(page) << page.error().code;
    const auto abort = sidecarRequests("abort");
    ASSERT_FALSE(abort.empty());
    // The hanging call is cancelled by its prefixed id, the same form that "invoke" uses, although
    // it was sent through "agent-tool.invoke".
    EXPECT_EQ(abort[0]["payload"]["invocationId"], std::string("public-") + kCall);
    const Json stopped{{"isError", true}, {"code", "TOOL_ABORTED"}};
    // The call is closed with an aborted result of the runtime's own, since the sidecar gave none.
    EXPECT_EQ(runtime->run(runId)->results.at(kCall), stopped);
    // The stopped run reports nothing.
    EXPECT_TRUE(reportsOf(runId).empty());
    const auto ends = eventsOfType(*page, "tool_end");
    ASSERT_EQ(ends.size(), 1u);
    // The page shows the same aborted result as the record, so the call does not stay open for the
    // reader.
    EXPECT_EQ(ends[0]["result"], stopped);
}

}  // namespace
}  // namespace velmora::testing
