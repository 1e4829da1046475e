// The tool permissions of the agent host: the permission policy, the decision
// on every tool call an agent makes on this computer, and the page methods
// that show and change the permission mode.
//
// Decisions come by three roads into one procedure (`authorizeRunTool`):
// - sidecar runs report "tool_approval_required" events; the answer goes back
//   as "run.approve" or "run.deny" (one decision per tool call id);
// - host tools and metered runs ask from a background thread and wait;
// - the cloud bridge asks before it runs a remote tool call (the mode alone
//   decides there: no run, root or generation).
// A call is allowed at once by the mode (or an app-library write grant), else
// the user is asked through the confirmation queue: Deny declines the tool
// for the rest of the run, Allow once allows this call, Allow and remember
// widens the account's mode (or grants app-library writes for the run), and
// Stop task stops the run. A prompt the queue itself ends (hidden or closed
// window, withdrawn) refuses only that call. Every decision is bound to the
// policy revision: an answer given after the rules changed is decided again
// under the new rules.
//
// Owns
// - The permission policy (each account's mode and the revision every
//   decision is bound to) and the decisions' tables: the tools declined for a
//   run, the sidecar calls taken up, the app-library write grants and the
//   declined cloud scopes.
//
// Given, at construction, the host's DesktopToolPermissionsHost
// (interfaces/), held weakly, whose parts are
// - the page (HostReplies): replies to a request and events;
// - the shell (DesktopHostShell): the main window its prompts are shown on,
//   through the confirmation queue;
// - the session (DesktopHostSession): the signed-in user, whose policy is
//   active;
// - the components it works with (DesktopHostComponents): the confirmation
//   queue; the sidecar supervisor, which receives "run.approve" and
//   "run.deny"; the run records (DesktopRunRecordsSeam): whether a run is
//   still valid, its workspace root, the bound runs, and stopping a run; the
//   workspaces' binding checks, the account client and the cloud bridge;
// and the user defaults the policy keeps the modes in.
//
// Threading contract
// - Main thread: the page methods, `presentRunApproval`, `authorizeRunTool`,
//   `applyToolPermissionMode`, `closeRunApprovals` and every table here; the
//   decision procedure stops the process when called elsewhere.
// - `requestRunToolAuthorization` and `requestCloudApproval` are called on
//   background threads and block them, without a time-out, until the main
//   thread has decided; on the main thread they answer false at once.
// - "run.approve" and "run.deny" are sent from the user-initiated global
//   queue after a last synchronous check on the main queue.
// - The policy may be read from any thread (`revision`).
// - The component holds what it is given weakly and does nothing once it is
//   gone.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/UserDefaults.h"
#include "interfaces/HostError.h"
#include "interfaces/DesktopToolPermissionsSeam.h"
#include "permissions/DesktopToolPermissionPolicy.h"

namespace velmora {

class DesktopToolPermissionsHost;

class DesktopToolPermissions final : public DesktopToolPermissionsSeam,
                                     public std::enable_shared_from_this<DesktopToolPermissions> {
public:
    static constexpr double kSidecarTimeoutSeconds = 30;
    // Remembered declines of remote calls; the oldest go first.
    static constexpr std::size_t kMaxCloudDeclines = 4096;
    static constexpr std::size_t kMaxConversationIdCharacters = 160;
    static constexpr std::string_view kSettingsPromptKey = "permissions:settings";

    // A decision: whether the call may run.
    using Decision = std::function<void(bool allowed)>;

    // `defaults` (where modes and consents persist) must outlive the
    // component.
    static std::shared_ptr<DesktopToolPermissions> make(std::weak_ptr<DesktopToolPermissionsHost> host, UserDefaults& defaults);

    // --- The host's seam --------------------------------------------------

    void toolPermissionModes(const std::string& id) override;
    void getToolPermissionMode(const std::string& id, const Json& arguments) override;
    void setToolPermissionMode(const std::string& id, const Json& arguments) override;
    void applyDefaultToolPermissionMode() override;
    void presentRunApproval(const std::string& tool, const std::string& toolCallId, const Json& event,
                            const std::string& runId, std::int64_t generation) override;
    bool requestRunToolAuthorization(const std::string& runId, std::int64_t generation, const std::string& tool,
                                     const Json& input, std::function<void(std::int64_t)> captureRevision) override;
    bool requestCloudApproval(const std::string& tool, const Json& input, const std::string& scope,
                              std::function<bool()> current) override;
    void closeRunApprovals(const std::string& runId, std::int64_t generation) override;
    std::int64_t revision() const override { return policy_.revision(); }

    // --- Mode changes -------------------------------------------------------

    // The one operation that changes the mode: for the signed-in account
    // (none: the signed-out mode). Narrowing (to ask, or full to workspace)
    // has the cloud bridge refresh its authority and stops every run bound to
    // the host. Emits "tool_permission_changed" ("conversationId" only when
    // given). A narrowing that cannot be stored is in force all the same
    // (for this process: the runs are stopped and the event emitted; the
    // settings write it with the next change they save) and answered
    // kAppliedUnsaved; a widening that cannot be stored is not
    // applied and the store's error is returned ("SETTINGS_SAVE_FAILED").
    // The page's "setToolPermissionMode" is answered kAppliedUnsaved with
    // the mode in force ({"code", "message", "mode"}).
    static constexpr std::string_view kAppliedUnsaved = "SETTINGS_APPLIED_UNSAVED";
    Status applyToolPermissionMode(DesktopToolPermissionMode mode, const std::optional<std::string>& conversationId);
    // A string of 1 to 160 characters without NUL; else nothing.
    static std::optional<std::string> validPermissionConversation(const Json* value);
    // The descriptor of a conversation's bound workspace, with
    // "conversationId"; the binding's errors as they are.
    HostResult<Json> permissionDescriptor(const std::string& conversationId, const std::optional<std::string>& rootId);

    // --- Decisions ----------------------------------------------------------

    // The decision procedure of a run's tool call. `promptKey` makes the
    // prompt's queue key, only when the user has to be asked. `completion`
    // runs once, on the main thread, at once or after the prompt.
    using PromptKey = std::function<std::string()>;
    void authorizeRunTool(const std::string& runId, std::int64_t generation, const std::string& tool,
                          const Json& input, const PromptKey& promptKey, Decision completion);

    DesktopToolPermissionPolicy& policy() { return policy_; }
    const DesktopToolPermissionPolicy& policy() const { return policy_; }

    // Remembers a declined remote call: later requests with this scope are
    // refused at once. Only the newest 4,096 are kept (main thread).
    void declineCloudScope(const std::string& scope);

    // The tables (main thread; for tests and diagnostics).
    bool isDeclined(const std::string& key) const;
    std::size_t shownCount() const { return shownRunApprovals_.size(); }

    struct ConstructionKey {};
    DesktopToolPermissions(ConstructionKey, std::weak_ptr<DesktopToolPermissionsHost> host, UserDefaults& defaults);

private:
    // A sidecar tool call awaiting its answer.
    struct SidecarCall {
        std::string runId;
        std::int64_t generation = 0;
        std::string tool;
        std::string toolCallId;
        std::string operationDigest;
        Json event;
    };

    // The policy activated for the signed-in account; that account.
    std::optional<std::string> activateForSignedIn(DesktopToolPermissionsHost& host);
    // What a narrowing ends at once: the cloud's authority is asked again and
    // every run bound to the host stops.
    void endWhatANarrowingEnds(DesktopToolPermissionsHost& host);
    // The mode page's reply: the policy's descriptor for `rootId` (checked
    // only for form) and the current generation, plus the conversation.
    Json modeReply(DesktopToolPermissionsHost& host, const std::optional<std::string>& rootId,
                   const std::optional<std::string>& conversationId);
    // Answers a mode change of the page: the reply, kAppliedUnsaved with the
    // mode in force, or the error.
    void answerApplied(DesktopToolPermissionsHost& host, const std::string& id, const Status& applied,
                       const std::optional<std::string>& rootId, const std::optional<std::string>& conversationId);

    // Answer handling of a run prompt shown under revision `revision`.
    void answerRunPrompt(const std::string& runId, std::int64_t generation, const std::string& tool, int response,
                         std::int64_t revision, const Decision& completion);
    // The sidecar road: decide one call, then answer the sidecar.
    void decideSidecarCall(SidecarCall call);
    void respondToSidecar(const SidecarCall& call, bool approved);
    // Answers "run.deny" for a call of a run that can no longer be decided,
    // unless the run was stopped or ended (its approvals are closed).
    void refuseUnanswerable(DesktopToolPermissionsHost& host, const SidecarCall& call);
    // Sends "run.approve"/"run.deny" from a background queue. With `recheck`
    // a refusal goes to every run whose approvals are not closed, and an
    // approval only while the run is still valid under revision `revision`
    // (a changed revision decides the call again; an invalid run is refused).
    void sendSidecarDecision(const SidecarCall& call, bool approved, std::int64_t revision, bool recheck);

    void decideCloudCall(const std::string& tool, const Json& input, const std::string& scope,
                         const std::function<bool()>& current, Decision completion);

    std::weak_ptr<DesktopToolPermissionsHost> host_;
    DesktopToolPermissionPolicy policy_;
    // Declined keys of run tools ("G:R:tool").
    std::set<std::string> declinedToolRuns_;
    // Shown keys of sidecar calls already taken up ("G:R:callId").
    std::set<std::string> shownRunApprovals_;
    // Run key -> the policy revision app-library writes were granted under.
    std::map<std::string, std::int64_t> appWriteRunGrants_;
    // Declined cloud scopes, and the order they came in.
    std::set<std::string> declinedCloudScopes_;
    std::deque<std::string> cloudDeclineOrder_;
};

}  // namespace velmora
