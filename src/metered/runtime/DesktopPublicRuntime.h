// The metered public runtime: agent runs whose model turns the account
// service executes and bills ("/api/v1/me/local-runtime/...") while every
// tool call runs on this computer.
//
// One instance, owned by the agent host (public builds only). It never talks
// to the page: admission, poll and abort results go back to the host's run
// handlers, everything else is an observation passed to `observe`.
//
// Locking: `lock_` guards every mutable member and is held only to read or
// write them, never across a service call, a sidecar call, a callback or a
// lease operation (lease callbacks re-enter the runtime). A run's poll gate is
// taken before `lock_`.
//
// A stop is final whenever it comes: a run stopped (`cancelLocally`,
// `abort`) before admission made its record is never sent, and an abort that
// overlaps the run's start request waits for that request's answer, so the
// service hears of the abort only once it holds the run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/Result.h"
#include "interfaces/HostError.h"
#include "interfaces/DesktopAccountBridgeSeam.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "interfaces/DesktopPublicRuntimeSeam.h"
#include "metered/DesktopLocalTransport.h"
#include "metered/runtime/DesktopRunLease.h"

namespace velmora {

// A failure inside the runtime. Errors of the account channel keep the
// service's error object (`payload`: "code", "message", "status", ...); every
// other failure is a bridge error with a code and a message.
struct MeteredError {
    std::string code;
    std::string message;
    std::optional<Json> accountPayload;

    MeteredError() = default;
    MeteredError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}
    MeteredError(DesktopBridgeError e)  // NOLINT(google-explicit-constructor)
        : code(std::move(e.code)), message(std::move(e.message)) {}
    MeteredError(const HostError& e) : code(e.code), message(e.message) {}  // NOLINT(google-explicit-constructor)
    static MeteredError account(Json payload);

    bool isBridgeError() const { return !accountPayload; }
    // The account service's view of the error: its own object, or
    // {"code": "SERVICE_UNAVAILABLE", "message"} for every other failure.
    Json payload() const;
    HostError hostError() const { return HostError(ErrorSource::DesktopBridge, code, message); }
};

template <class T>
using MeteredResult = Result<T, MeteredError>;

class DesktopPublicRuntime final : public DesktopPublicRuntimeSeam,
                                   public std::enable_shared_from_this<DesktopPublicRuntime> {
public:
    using Request = std::function<void(Json request, std::function<void(DesktopAccountBridgeSeam::Answer)>)>;
    using Approval = std::function<bool(const std::string& runId, std::int64_t generation, const std::string& tool,
                                        const Json& input)>;
    using Skill = std::function<HostResult<Json>(const std::string& tool, const Json& input)>;
    using HostTool = std::function<Json(const std::string& runId, const std::string& conversationId,
                                        std::int64_t generation, const Json& input)>;
    using Observe = std::function<void(const Json& event)>;
    using LeaseLost = std::function<void(const std::string& runId, std::int64_t generation)>;

    // The nine collaborators; `browser`, `library`, `observe` and
    // `onLeaseLost` have defaults when left empty.
    struct Collaborators {
        Request request;
        std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
        Approval approval;
        Skill skill;
        std::optional<Json> browserTool;
        HostTool browser;
        HostTool library;
        Observe observe;
        LeaseLost onLeaseLost;
    };
    // How a run's history travels, decided at admission from the prepared
    // reply (transport version 2): the members it adds to the start body, the
    // receipt the service's acknowledgement must match, and the candidates
    // tried again after a history conflict.
    struct HistoryPlan {
        bool version2 = false;  // the start body carries a version 2 history
        std::optional<Json> expected;
        std::optional<std::int64_t> startBodyLimit;
        std::optional<std::int64_t> contextLimit;
        std::size_t candidates = 0;
        // Puts the stopped-turn note of candidate `index` into the body's
        // "contextText", whole or not at all.
        std::function<void(std::size_t index, Json& body)> note;
        // Applies candidate `index` to the body (its history and its
        // stopped-turn note); the receipt then expected.
        std::function<MeteredResult<Json>(std::size_t index, Json& body)> apply;
        // Builds the candidate list again; the new count.
        std::function<MeteredResult<std::size_t>()> refresh;
    };
    // The turn work built on top of this runtime: history negotiation at
    // admission and the execution of "tool_call" events inside a poll. Left
    // empty, a run travels with transport version 1 as prepared and a
    // "tool_call" event reaches the page as it came.
    struct Turns {
        // May replace the prepared reply (and the body built from it) by a
        // version 1 preparation.
        std::function<MeteredResult<HistoryPlan>(DesktopPublicRuntime& runtime, const Json& args,
                                                 const std::string& accountId, const std::string& lineage,
                                                 Json& prepared, Json& body)>
            negotiateHistory;
        // Appends the page events of one "tool_call" event (working copy with
        // its page sequence) to `page`. The first `retained` events of the
        // page are already retained; a hook that retains more moves it on.
        std::function<MeteredResult<void>(DesktopPublicRuntime& runtime, const std::string& runId, const Json& event,
                                          const Json& response, bool terminal, Json& page, std::size_t& retained)>
            executeToolCall;
    };
    // What tests replace: the request-size contract, the lease clock (ns) and
    // how long a service call is waited for.
    struct Options {
        std::function<Result<DesktopLocalTransport>()> transport;
        DesktopRunLease::Clock leaseClock;
        double callTimeoutSeconds = 30.0;
        Turns turns;
        // Called by admission just before it creates a run's record (tests
        // put a revoke there).
        std::function<void(const std::string& runId)> beforeRecord;
    };

    // One run's record, copied out under `lock_` and written back under it.
    struct Run {
        std::int64_t generation = 0;
        Json authority = Json::object();
        Json original = Json::object();
        // Per tool call id, looked up by hash: a run's record holds every
        // call it made, and each call looks them up several times. Walks
        // that send something per call go in ascending id order
        // (`pendingCalls`, the reconciliation).
        std::unordered_set<std::string> calls;
        std::unordered_map<std::string, Json> results;
        std::unordered_map<std::string, Json> activities;
        std::unordered_map<std::string, Json> uploads;
        bool cancelled = false;
        bool fallback = false;
        bool fallbackReady = false;
        std::optional<std::string> fallbackError;
        std::int64_t offset = 0;
        // Retained page events by page sequence. Shared, so copying a record
        // copies none; changed in place only while no one else holds it (a
        // new table replaces it otherwise). The table itself is never a
        // const object. Each event is shared too and never changed: a page
        // hands them on as they are, and a new table copies none of them.
        std::shared_ptr<const std::map<std::int64_t, RunPage::Event>> officialEvents =
            std::make_shared<std::map<std::int64_t, RunPage::Event>>();
        std::optional<Json> continuation;
        std::optional<double> expires;  // monotonic seconds
        // From this moment on (monotonic seconds) the run is known to be
        // over: the service ended it, it was stopped or fenced, or the
        // longest lease it may hold has lapsed. Its record then only serves
        // the page's reads until `expires`, and gives way earlier to a new
        // run when the runtime is full.
        std::optional<double> over;
        std::int64_t observedSequence = 0;
        std::set<std::int64_t> terminalDiagnostics;
        double startedAt = 0;  // wall milliseconds
        std::optional<Json> historyExpected;
        std::shared_ptr<DesktopRunLease> lease;
        std::optional<std::string> leaseFailure;
        bool executionFenced = false;
        bool fenceNotified = false;
        bool serverEnded = false;
        std::optional<std::string> serverCode;
        bool eventDrainComplete = false;
        std::optional<std::string> terminalStatus;
        std::unordered_map<std::string, std::string> dispatched;
        std::unordered_set<std::string> reported;
        std::unordered_set<std::string> reporting;
        // Set while admission's start request for the run is out: signalled
        // once the request's outcome settled (the record may be gone then).
        std::shared_ptr<dispatch::Semaphore> startOut;
    };

    static constexpr std::size_t kMaxRuns = 256;
    // How long the record of a run that is over is kept for the page's reads.
    static constexpr double kEndedRecordSeconds = 300.0;
    // The longest a lease the service grants outlives its last renewal (the
    // service's "expiresInMs" is at most 120,000).
    static constexpr double kLongestLeaseSeconds = 120.0;
    static constexpr const char* kPathPrefix = "/api/v1/me/local-runtime/";
    static constexpr const char* kUncertainCode = "REQUEST_OUTCOME_UNCERTAIN";
    static constexpr const char* kUncertainMessage = "The request outcome is unknown. Do not resend it.";

    static std::shared_ptr<DesktopPublicRuntime> make(Collaborators collaborators, Options options);
    static std::shared_ptr<DesktopPublicRuntime> make(Collaborators collaborators);
    // The host's arguments: the account client's request channel and the
    // host's callbacks.
    static std::shared_ptr<DesktopPublicRuntime> make(DesktopPublicRuntimeSeam::Arguments arguments);

    // DesktopPublicRuntimeSeam
    void revoke() override;
    bool contains(const std::string& runId) const override;
    bool matchesBinding(const std::string& runId, std::int64_t generation, const std::string& owner) const override;
    bool allowsExecution(const std::string& runId, std::int64_t generation) const override;
    HostResult<Json> start(const Json& args, std::int64_t generation) override;
    HostResult<Json> poll(const std::string& runId, std::int64_t after) override;
    HostResult<Json> inspect(const std::string& runId, std::int64_t after) override;
    HostResult<RunPage> pollPage(const std::string& runId, std::int64_t after) override;
    HostResult<RunPage> inspectPage(const std::string& runId, std::int64_t after) override;
    HostResult<Json> abort(const std::string& runId) override;
    void cancelLocally(const std::string& runId) override;

    // Core.
    static bool pendingReports(const Run& run);
    // The calls begun without a result, in ascending id order.
    static std::vector<std::string> pendingCalls(const Run& run);
    void phase(const std::string& runId, const std::string& phase, std::int64_t sequence, const std::string& tool);
    // One metered endpoint call; blocks (never on the main thread) for at
    // most the call time-out, then fails with REQUEST_OUTCOME_UNCERTAIN and
    // is never sent again.
    MeteredResult<Json> call(const std::string& op, Json body, const std::string& method,
                             const std::optional<std::string>& owner = std::nullopt);
    std::optional<Run> run(const std::string& runId) const;

    // Admission helpers.
    static std::string admissionDetail(const std::string& code);
    static bool pricingRejected(const Json& payload);
    static Json hostSkillDefinitions();

    // Lease.
    MeteredResult<void> installLease(const std::string& runId, const Json& response, std::uint64_t requestStarted);
    bool currentLease(const std::string& runId) const;
    bool effectsFenced(const std::string& runId) const;
    bool stopped(const std::string& runId) const;
    void invalidateLease(const std::string& runId, const std::string& reason);
    std::uint64_t leaseNow() const;

    // Polling.
    // Retains the events of `events` from index `from` on.
    void remember(const std::string& runId, const Json& events, std::size_t from = 0);
    std::vector<RunPage::Event> retained(const std::string& runId, std::int64_t after) const;
    // The page sequence of the last retained event after `after`, else `after`.
    std::int64_t lastRetained(const std::string& runId, std::int64_t after) const;

    // History receipts confirmed per account and conversation lineage; at
    // most 256, the oldest stored goes first.
    void rememberReceipt(const Json& receipt);
    std::optional<Json> historyReceipt(const std::string& accountId, const std::string& conversationId) const;

    // History negotiation at admission: version 2 with the service's
    // receipts, or a fallback to version 1 (the hook the host's runtime uses).
    MeteredResult<HistoryPlan> negotiateHistory(const Json& args, const std::string& accountId,
                                                const std::string& lineage, Json& prepared, Json& body);

    // Results.
    static std::pair<std::string, bool> boundedUTF8Text(const std::string& text, std::int64_t headBytes,
                                                        std::int64_t tailBytes, std::int64_t maxBytes);
    static std::string browserRecoveryHint(const std::string& code);
    static Json browserUploadResult(const Json& result);
    static Json toolUploadResult(const std::string& tool, const Json& result);
    // The upload form when it differs from the result itself, else nothing.
    static std::optional<Json> uploadReplacement(const std::string& tool, const Json& result);
    static std::optional<Json> hostSkillActivity(const std::string& tool, const Json& result,
                                                 const std::optional<Json>& base);
    static Json projectToolResult(const Json& event, const std::string& tool, const std::optional<Json>& input,
                                  const Json& result, const std::optional<Json>& activity);
    static Json reconciliationFact(const Json& result, const std::string& tool);
    static std::string toolErrorCode(const MeteredError& error);
    static std::string serviceStopCode(const Json& event);
    MeteredResult<void> markDispatched(const std::string& runId, const std::string& toolCallId,
                                       const std::string& toolName);
    void acceptResultReceipt(const std::string& runId, const Json& receipt);
    // The turn work's record of a tool call the service asked for, and of
    // the call's executed result and activity.
    void noteCall(const std::string& runId, const std::string& toolCallId);
    void storeResult(const std::string& runId, const std::string& toolCallId, const Json& result,
                     const std::optional<Json>& activity);
    MeteredResult<void> reconcileResults(const std::string& runId);
    void cancelPendingInvocations(const Run& run);

    // Tool calls. Executes one "tool_call" event of a poll (the working copy
    // with its page sequence) at most once per call id, reports its result
    // and appends the page events it makes. The default turn work of the
    // host's runtime. A call it begins retains the page so far: the events
    // from index `retained` on, which then moves to the page's end.
    MeteredResult<void> executeToolCall(const std::string& runId, const Json& event, const Json& response,
                                        bool terminal, Json& page, std::size_t& retained);
    MeteredResult<void> executeToolCall(const std::string& runId, const Json& event, const Json& response,
                                        bool terminal, Json& page) {
        std::size_t retained = 0;
        return executeToolCall(runId, event, response, terminal, page, retained);
    }
    // The sidecar wait of a tool call that has no time limit (MCP tools,
    // commands on the host): the longest the supervisor accepts, so the wait
    // ends with the reply, the closed connection or an abort.
    static constexpr double kNoTimeLimit = 1e6;

    // Terminal.
    void observeRemoteTerminal(const std::string& runId, const Json& response);
    std::optional<RunPage> leaseFailurePage(const std::string& runId, std::int64_t after) const;
    MeteredResult<bool> continueByok(const std::string& runId, const Run& run, const Json& continuation,
                                     std::int64_t offset);
    MeteredResult<Json> abortRun(const std::string& runId);
    // How much longer than a service call an abort waits for the start
    // request it overlaps.
    static constexpr double kStartSettleMarginSeconds = 5.0;

private:
    struct Private {};

public:
    DesktopPublicRuntime(Private, Collaborators collaborators, Options options);

    const Collaborators& collaborators() const { return collaborators_; }

private:
    MeteredResult<Json> startRun(const Json& args, std::int64_t generation);
    MeteredResult<RunPage> pollRun(const std::string& runId, std::int64_t after);
    MeteredResult<RunPage> pollService(const std::string& runId, std::int64_t after);
    MeteredResult<RunPage> inspectRun(const std::string& runId, std::int64_t after);
    void renewLease(const std::string& runId, const std::string& epoch,
                    const std::function<void(DesktopRunLease::RenewalAnswer)>& completion);
    void release(const std::string& runId, std::int64_t generation);
    RunPage localPage(const std::string& runId, std::int64_t generation, const std::string& status, bool terminal,
                      std::int64_t after) const;
    void observeEvent(const Json& event) const;
    // Marks the run stopped, under `lock_`: a held record is cancelled (its
    // lease, which the caller stops, is returned); otherwise the id is kept
    // so that no admission of it sends anything. Ids of released records are
    // left alone: they are refused anyway.
    std::shared_ptr<DesktopRunLease> stopLocked(const std::string& runId);
    // The start request of the run's record settled: wakes the aborts
    // waiting for it.
    void settleStart(const std::string& runId);
    // Marks a held run over from `at` (monotonic seconds): see `Run::over`.
    // Under `lock_`.
    static void markOverLocked(Run& run, double at);
    // The run's record, when held, marked over from `at`.
    void markOver(const std::string& runId, double at);
    // Admission's housekeeping, under `lock_`: drops the records whose time
    // is up, then, while the runtime is full, those of runs that are over
    // (the longest over first). Their ids keep refusing a replayed start.
    void releaseEndedRunsLocked(double now);
    // Whether a start of `runId` may make its record now, under `lock_`
    // (after the housekeeping above): the id is neither held nor released,
    // and the runtime is not full.
    bool admissibleLocked(const std::string& runId);
    // Whether anyone observes: without an observer, the observations a tool
    // call makes on its path are not built at all.
    bool observed_ = false;
    // What a tool call needs of its run: a copy of the whole record would
    // carry every earlier result, and its start arguments the history.
    struct ToolRun {
        std::int64_t generation = 0;
        Json authority;
        std::string conversationId;  // of the start arguments, else empty
        std::string turnId;
        bool editorialOnly = false;  // the arguments' context says so
        bool appLibrary = false;     // the arguments carry "appLibrary"
    };
    // What a poll reads of its run at its start. A copy of the whole record
    // would carry the start arguments (the history) and every earlier
    // result, on every poll; the rare steps that need more read the record.
    struct PollView {
        std::int64_t generation = 0;
        std::int64_t offset = 0;
        bool cancelled = false;
        bool fallback = false;
        bool fallbackReady = false;
        std::optional<std::string> fallbackError;
        std::shared_ptr<DesktopRunLease> lease;
        bool executionFenced = false;
        std::optional<Json> historyExpected;
    };
    std::optional<PollView> pollView(const std::string& runId) const;
    // A tool call's execution: its result and activity; every failure is
    // the call's error result.
    std::pair<Json, std::optional<Json>> performToolCall(const ToolRun& run, const std::string& runId,
                                                          const std::string& toolCallId, const std::string& tool,
                                                          const std::optional<Json>& input);
    MeteredResult<Json> runTool(const ToolRun& run, const std::string& runId, const std::string& toolCallId,
                                const std::string& tool, const Json& input, std::optional<Json>& activity);
    // Reports a stored result to the service and appends its "tool_end".
    MeteredResult<void> reportToolResult(const std::string& runId, const std::string& toolCallId,
                                         const std::string& tool, const std::optional<Json>& input, Json result,
                                         const Json& working, const Json& response, Json& page);
    // The continuation's page from the sidecar ("run.poll", "run.inspect").
    MeteredResult<Json> readContinuation(const char* action, const std::string& runId, std::int64_t generation,
                                         std::int64_t offset, std::int64_t after) const;
    // The sidecar's reply as the page's: the retained events, then the
    // sidecar's past `after` (renumbered by the run's offset); with
    // `stampGeneration`, the run's generation too.
    RunPage sidecarPage(const std::string& runId, std::int64_t generation, std::int64_t offset, std::int64_t after,
                        Json reply, bool stampGeneration = false) const;

    mutable std::mutex lock_;
    std::map<std::string, Run> runs_;
    std::map<std::string, std::shared_ptr<std::mutex>> pollGates_;
    std::set<std::string> polling_;
    std::set<std::string> uncertainPolls_;
    std::set<std::string> revokedRuns_;
    // Ids of runs whose records were released: a start with one of them is a
    // replay and is refused like a start of a held run.
    std::set<std::string> releasedRuns_;
    // Ids of runs stopped while no record of them was held (their admission
    // still to come or under way): admission refuses them before anything is
    // sent. Kept, like the host's stopped runs, for the runtime's life.
    std::set<std::string> stoppedBeforeRecord_;
    // Ids whose admission is under way (once per admission).
    std::multiset<std::string> admitting_;
    std::int64_t revocationEpoch_ = 0;
    std::vector<std::pair<std::string, Json>> historyReceipts_;  // oldest first

    Collaborators collaborators_;
    Options options_;
};

}  // namespace velmora
