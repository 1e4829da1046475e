// Agent runs: starting, polling, inspecting, aborting and retrying them on the
// sidecar or the metered runtime, the conversation title, and the run records
// that bind every run to one sidecar generation and one owner.
//
// A start is checked on the main thread (identity, road, conversation, task
// purpose, skill, workspace authority, scheduled-run bookkeeping), bound to a
// generation, and handed to a start worker that sends it down its road and
// answers the page. A refusal after the run was bound is answered as a
// not-accepted outcome (a normal result) until the run was handed to a
// worker; from then on only "RUN_START_UNCONFIRMED", since the run may have
// reached the sidecar or the service.
//
// A stop is final on this host at once. On the sidecar road, a stop of a run
// whose start is still on its way (to the skill read or in the start worker)
// is not sent ahead of the start: the start honours it, sending nothing or
// aborting the run once the sidecar holds it, and the stop answers what came
// of that. A run whose start was held back (or refused) that way answers
// every later stop as it answered the first.
//
// Owns
// - The run records (`Records`): the start requests not answered yet (and
//   those the device check holds), each run's generation, the stopped, the
//   dispatched and the metered starts, the starts on their way to the sidecar
//   and the stops waiting for them, the host-tool bindings, the runs'
//   workspace roots, the closed approvals, the runs whose browser tools read
//   web content and the app-library write permits. It alone reads and writes
//   them. The host, the approvals, the host tools and
//   the polls ask through DesktopRunsSeam and DesktopRunRecordsSeam
//   (`validToolRun`, `stillBound`, `approvalsClosed`, `workspaceRoot`,
//   `boundRuns`, `startsPending`, ...). They are never pruned (a start in
//   flight goes once settled): a run's abort stays final and a replayed
//   start is never sent twice.
//
// Given, at construction, the host's DesktopRunsHost (interfaces/), held
// weakly, whose parts are
// - the page (HostReplies): replies to a request (`resolve`, `reject`,
//   `answer`); and the shell's web view (DesktopHostShell) for the app
//   library's page calls. Work off the main thread reaches them through the
//   main queue (`onMainWith`, `lockOffMain` of MainQueue.h);
// - the session (DesktopHostSession): the signed-in user and the authority a
//   run acts under;
// - the components it works with (DesktopHostComponents): the roads (the
//   sidecar supervisor and, in public builds, the metered runtime), the tool
//   permissions, the workspaces and their binding checks, the scheduled
//   tasks, the deliveries of browser and app-library work, the agent
//   browser and the app-library journal;
// - the skill store and catalogs and the saved MCP servers
//   (DesktopHostSkillSources); the default workspace folder
//   (DesktopHostFolders);
// - the reports (DesktopRunReports): the acceptance evidence log and the
//   status report's last selection; and one poll step of a run's host-tool
//   deliveries (DesktopHostToolPolls).
//
// Threading contract
// - Main thread: the page methods (they check, bind and record, then return),
//   the record checks, `stopRun`, `closeRunApprovals`, `finishUnacceptedStart`
//   and `recordUnacceptedRun`, and every read or write of the run records.
// - Workers run on the user-initiated global queue (the title on the utility
//   queue) and block there on the sidecar or the metered runtime; they reach
//   the run records only by synchronous hops to the main queue, and answer
//   the page through the host's replies, which are delivered on the main
//   queue. A silent sidecar holds a worker for its time-out, never the main
//   thread.
// - Work off the main thread holds what it is given weakly and answers
//   nothing once it is gone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "interfaces/HostError.h"
#include "interfaces/DesktopRunsSeam.h"

namespace velmora {

class DesktopRunsHost;
class DesktopAgentSidecarSupervisorSeam;
class DesktopPublicRuntimeSeam;

class DesktopRuns final : public DesktopRunsSeam, public std::enable_shared_from_this<DesktopRuns> {
public:
    // Sidecar exchanges of the run handlers.
    static constexpr double kSidecarTimeoutSeconds = 30;
    static constexpr double kTitleTimeoutSeconds = 25;
    static constexpr std::size_t kMaxResponseBytes = 2'097'152;
    // Longest conversation id of a start, in characters.
    static constexpr std::size_t kMaxConversationIdCharacters = 160;
    // Longest run id a retry reply may name, in characters.
    static constexpr std::size_t kMaxRetryRunIdCharacters = 160;
    // Highest generation a retry reply may name.
    static constexpr std::int64_t kMaxGeneration = 2'147'483'647;

    static std::shared_ptr<DesktopRuns> make(std::weak_ptr<DesktopRunsHost> host);

    // A run's host-tool binding: the conversation it works in, the account
    // that started it and its generation.
    struct BrowserRun {
        std::string conversation;
        std::string owner;
        std::int64_t generation = 0;
        bool operator==(const BrowserRun&) const = default;
    };
    // A one-shot app-library write permit handed to the page.
    struct AppWriteClaim {
        std::string run;
        std::string conversation;
        std::string owner;
        std::int64_t generation = 0;
        std::int64_t revision = 0;  // the tool-permission revision of the approval
        double deadline = 0;        // milliseconds since 1970; 0: none
        std::string key;            // the operation key
        std::string digest;
    };
    // A start of a run on its way to the sidecar, and the page requests that
    // wait for it to settle.
    struct StartInFlight {
        int starts = 0;                  // handed on and not settled yet
        std::vector<std::string> stops;  // page requests the run's stop answers
        std::string reason;              // the first waiting stop's reason
        // The sidecar's answer to the abort a settled start sent; without
        // one, nothing of the run reached the sidecar (or it refused it).
        std::optional<HostResult<Json>> abortAnswer;
    };
    // The run records. Nothing here is pruned while the runs live (but the
    // starts in flight, once settled): a run's abort, the refusal of a
    // replayed start and the liveness of its host tools depend on them. Main
    // thread only.
    struct Records {
        // Ids of start and retry requests not answered yet (a reply removes
        // its id).
        std::set<std::string> pendingStartRequests;
        // Start requests the device check holds (public builds): page request
        // id -> the run id the page gave. The run is not bound yet, but the
        // page may stop it already.
        std::map<std::string, std::string> startsAwaitingDevice;
        // run id -> the sidecar generation the run is bound to.
        std::map<std::string, std::int64_t> runGenerations;
        // Runs that were stopped (aborted, stopped from a prompt or by a
        // narrowed mode, or whose metered client lease was lost).
        std::set<std::string> cancelledStarts;
        // Of those, the runs that were first stopped by the service's side (it
        // ended them, or their client lease was lost) rather than by the page,
        // the user or a narrowed mode: an admission such an end overtook is
        // still answered as the admission it was.
        std::set<std::string> endedByService;
        // Runs handed to the start worker: a later refusal of one is
        // "RUN_START_UNCONFIRMED", never "not accepted".
        std::set<std::string> dispatchedStarts;
        // Runs whose start took the metered road (public builds): their stop
        // goes to the metered runtime, whether or not it holds them yet.
        std::set<std::string> meteredRuns;
        // Starts on the sidecar road that were handed on (to the skill read or
        // the start worker) and have not yet settled whether the sidecar holds
        // their run: run id -> what waits for them. A stop of such a run waits
        // here instead of asking the sidecar, which may not hold the run yet;
        // the start honours the stop, and once every start of the run settled
        // the stops are answered. Removed then.
        std::map<std::string, StartInFlight> startsInFlight;
        // Sidecar-road runs stopped here before anything of them reached the
        // sidecar (the stop held their start back, or the sidecar refused
        // it). A later stop is answered as the first one was (stopped before
        // it went out, in the run's bound generation), without asking the
        // sidecar, which never held the run. Just the id, like the other run
        // records: the answer follows from the run's generation.
        std::set<std::string> stoppedBeforeTheSidecar;
        // Runs whose tool calls may use the host tools.
        std::map<std::string, BrowserRun> browserRuns;
        // run id -> the root id of the conversation workspace of the run.
        std::map<std::string, std::string> runWorkspaceRoots;
        // Run keys whose approvals were closed.
        std::set<std::string> endedApprovalRuns;
        // Runs whose browser tools touched web content; dropped when their
        // approvals close.
        std::set<std::string> webReadLibraryRuns;
        // nonce -> pending app-library write permit.
        std::map<std::string, AppWriteClaim> appWriteClaims;
    };
    // Main thread.
    Records& records() { return records_; }
    const Records& records() const { return records_; }

    // --- Page methods ----------------------------------------------------------

    void startRun(const std::string& id, const Json* args) override {
        handleStartRun(id, args, std::nullopt, false);
    }
    void retryRun(const std::string& id, const Json* args) override;
    void generateConversationTitle(const std::string& id, const Json* args) override;
    void pollEvents(const std::string& id, const Json* args, bool inspect) override;
    void abortRun(const std::string& id, const Json* args) override;
    // A write permit is spent by its first claim, granted or not.
    Json claimAppLibraryWrite(const Json& argument) override;
    // How long a granted permit lasts at most, in milliseconds.
    static constexpr double kWritePermitMillis = 1000;

    // --- Host tools (worker threads) --------------------------------------------

    // The app-library tool: {"mutation": {...}} alone is a write, anything
    // else a query of the page's library.
    Json performAppLibrary(const std::string& runId, const std::string& conversationId, std::int64_t generation,
                           const Json& input) override;
    // The browser tool: the Quelt browser for {"action": "quelt"}, else the
    // agent browser.
    Json performBrowser(const std::string& runId, const std::string& conversationId, std::int64_t generation,
                        const Json& input) override;
    Json performQueltBrowser(const std::string& runId, const std::string& conversationId, std::int64_t generation,
                             const Json& input);
    // Whether the run may read application data: a run whose browser tools
    // touched web content asks the user again each time. False on the main
    // thread.
    bool confirmLibraryAfterWebRead(const std::string& runId);

    // The largest query input and page answer, in bytes of compact JSON.
    static constexpr std::size_t kMaxLibraryQueryBytes = 8000;
    static constexpr std::size_t kMaxLibraryAnswerBytes = 100'000;
    // How long a worker waits for the page's answer.
    static constexpr double kLibraryPageWaitSeconds = 10;
    // The largest Quelt tool input, in bytes of JSON.
    static constexpr std::size_t kMaxQueltInputBytes = 32'000;
    // How much of a Quelt call's code the approval shows, in characters.
    static constexpr std::size_t kQueltSummaryCharacters = 500;

    // A start request, checked and bound, then handed to the start worker.
    // Runs a second time with the skill's payload once an attached skill was
    // read (`skillReadComplete`).
    void handleStartRun(const std::string& id, const Json* args, std::optional<Json> skillSnapshot,
                        bool skillReadComplete);

    // --- Run records -----------------------------------------------------------

    bool validToolRun(const std::string& runId, std::int64_t generation) const override;
    bool stillBound(const std::string& runId, const std::string& conversationId,
                    std::int64_t generation) const override;
    bool approvalsClosed(const std::string& runId, std::int64_t generation) const override;
    std::optional<std::string> workspaceRoot(const std::string& runId) const override;
    std::vector<std::pair<std::string, std::int64_t>> boundRuns() const override;
    void stopRun(const std::string& runId, std::int64_t generation, StopReason reason) override;
    void closeRunApprovals(const std::string& runId, std::int64_t generation) override;
    bool startsPending() const override;
    void startAnswered(const std::string& id) override;
    void startAwaitingDevice(const std::string& id, const Json* args) override;
    void bindGeneration(const std::string& runId, std::int64_t generation) override;
    void markStopped(const std::string& runId) override;
    // Asks the sidecar, in the background, to end the run's Quelt browser
    // session ("mcp.browser-close"); the answer is ignored. Returns at once.
    void closeQueltBrowser(const std::string& runId, std::int64_t generation, bool interrupted);
    // Marks the run stopped in the metered runtime when it is a metered run
    // (started on that road, or held by the runtime); other runs leave the
    // runtime alone. The runtime when it was, else null.
    std::shared_ptr<DesktopPublicRuntimeSeam> stopInMeteredRuntime(DesktopRunsHost& host, const std::string& runId);

    // --- Start outcomes --------------------------------------------------------

    // Answers a start refused after its run was bound: "RUN_START_UNCONFIRMED"
    // once the run was handed to a worker or bound again meanwhile; otherwise
    // the not-accepted outcome, after a scheduled run was closed as failed or
    // stopped.
    void finishUnacceptedStart(const std::string& id, const std::string& runId, const std::string& conversationId,
                               std::int64_t generation, bool cancelled, const std::optional<std::string>& code,
                               const std::optional<std::string>& message);
    // Hands a not-accepted outcome's error to the acceptance evidence log;
    // any other result is ignored.
    void recordUnacceptedRun(const Json& result);

    struct ConstructionKey {};
    DesktopRuns(ConstructionKey, std::weak_ptr<DesktopRunsHost> host);

    // What a start hands its worker (DesktopRunsStartJob.h).
    struct StartJob;

private:
    // The start worker (global queue).
    static void runStartWorker(std::shared_ptr<StartJob> job);
    // The worker's failure: the scheduled dispatch becomes unconfirmed, then
    // the page request is rejected.
    static void failStart(const StartJob& job, const HostError& error);

    // A start in flight (main thread). `startHandedOn`: a start of the run
    // goes on to the skill read or the worker. `startSettled`: one such start
    // settled, with the answer of the abort it sent when it sent one; once
    // none is left, the waiting stops are answered: with the last abort's
    // answer, else that the run stopped before it went out.
    // `settledUnlessStopped`: the worker's look once its start request was
    // answered: the stop's reason when the run was stopped (the start stays
    // in flight until its abort is answered), else nothing, and the start
    // settled in the same turn, so that a later stop asks the sidecar, which
    // holds the run by now.
    void startHandedOn(const std::string& runId);
    void startSettled(const std::string& runId, std::int64_t generation, std::optional<HostResult<Json>> abortAnswer);
    std::optional<std::string> settledUnlessStopped(const std::string& runId, std::int64_t generation);

    // The skill read of a start, then the start again with its payload.
    // `inFlight`: the start was handed on to the read (startHandedOn).
    void readSkillThenStart(const std::string& id, const Json* args, const std::string& runId,
                            const std::string& conversationId, std::int64_t generation, const std::string& skillId,
                            bool inFlight);

    // What a write checks before it reaches the page: the run, its
    // conversation, its owner, and the permission revision its approval was
    // given under (empty until approved; set and read on the main thread).
    struct WriteBinding {
        std::string runId;
        std::string conversationId;
        std::string owner;
        std::int64_t generation = 0;
        std::shared_ptr<std::optional<std::int64_t>> revision;
    };
    Json queryAppLibrary(const std::string& runId, const std::string& conversationId, std::int64_t generation,
                         const Json& input);
    Json performAppLibraryMutation(const std::string& runId, const std::string& conversationId,
                                   std::int64_t generation, const Json& mutation);
    // Main thread.
    bool writeStillHolds(const WriteBinding& binding) const;
    // Hands a write's envelope to the page (with a permit unless it only asks
    // for a receipt) and waits for its answer.
    Json writeToPage(const WriteBinding& binding, const Json& mutation, const Json& envelope);

    std::weak_ptr<DesktopRunsHost> host_;
    Records records_;
};

}  // namespace velmora
