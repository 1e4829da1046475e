/*
 * Ties the name of a page method to its checks and to the function that runs it. A call's name is
 * looked up in a table built once; the row found says whether the session gate applies, which
 * further gates it must pass, which refusal belongs to it, and which handler to run. The handlers
 * are thin: they pick the component from the host and pass on the call id, so that the component
 * can answer that call, now or later. Gates are only declared here, and the handlers rely on them
 * having run; the one that checks again is the wrapper for methods bound to an account session.
 * The table and its index are read-only after first use, and refusals are turned into error codes
 * and texts at the end.
 */
#include "host/PageMethodTable.h"

#include <unordered_map>

#include "host/DesktopAgentHost.h"

namespace velmora {

// Applies the host's own rule for finding the first object among the raw arguments, and does so
// anew on each use. Handlers call this when the component takes a ready Json object, and pass
// rawArgs() on when the component reads the arguments itself; which of the two is right follows
// from the component's signature.
Json PageCall::argumentObject() const { return DesktopAgentHost::firstObject(rawArgs()); }

namespace page_handlers {
namespace {

// The method never rejects: a refused claim is {"allowed": false} (a frame
// that may not claim is answered so by the dispatcher).
void claimAppLibraryWrite(DesktopAgentHost& host, const PageCall& call) {
    // The claim is decided within this call: what runs() returns is itself the reply, sent as a
    // success even when it says no. The run methods further down get the id instead and see to
    // their own replies.
    host.resolve(call.id, host.runs().claimAppLibraryWrite(call.argumentObject()));
}

// Answered by the host itself, while the three below go to the status component. This one,
// capabilities and runtimeDescriptor are open without a session; copyRedactedDiagnostics is not.
void runtimeStatus(DesktopAgentHost& host, const PageCall& call) { host.resolveRuntimeStatus(call.id); }
void capabilities(DesktopAgentHost& host, const PageCall& call) { host.runtimeStatusMethods().sendCapabilities(call.id); }
void runtimeDescriptor(DesktopAgentHost& host, const PageCall& call) { host.runtimeStatusMethods().sendRuntimeDescriptor(call.id); }
void copyRedactedDiagnostics(DesktopAgentHost& host, const PageCall& call) { host.runtimeStatusMethods().sendRedactedDiagnostics(call.id); }

void getPiAuthority(DesktopAgentHost& host, const PageCall& call) {
    // An empty object is sent whatever the page passed, so page arguments cannot influence this
    // sidecar request. The same holds for the model registry below, but not for
    // discoverUserModels, which forwards the page's object.
    host.runtimeStatusMethods().handleSidecarValue(call.id, "authority.snapshot", Json::object(), 5);
}
void getPiModels(DesktopAgentHost& host, const PageCall& call) {
    host.runtimeStatusMethods().handleSidecarValue(call.id, "models.registry", Json::object(), 60);
}
void discoverUserModels(DesktopAgentHost& host, const PageCall& call) {
    // Here the page's object does reach the sidecar, as the body of the request. Nothing in this
    // function or in its table row inspects its members first.
    host.runtimeStatusMethods().handleSidecarValue(call.id, "user-model.discover", call.argumentObject(), 20);
}

// Runs.
void startRun(DesktopAgentHost& host, const PageCall& call) { host.runs().startRun(call.id, call.rawArgs()); }
// The page may stop the run while the device check holds its start.
void startAwaitingDevice(DesktopAgentHost& host, const PageCall& call) {
    // Runs in place of startRun for the same page call, with the same id and raw arguments. The
    // table's startRun row names it as a sixth value; no other row has one, so the retries and
    // subscriptionStartRun have no such second handler.
    host.runs().startAwaitingDevice(call.id, call.rawArgs());
}
// Serves both retryLastFailed and retryInterruptedRun. The method name is not passed on, so the
// two differ only in what their arguments say; a difference in behaviour by name would need
// call.method handed over as well.
void retryRun(DesktopAgentHost& host, const PageCall& call) { host.runs().retryRun(call.id, call.rawArgs()); }
// Device polling learns of activity before the poll itself is handled.
void pollEvents(DesktopAgentHost& host, const PageCall& call) {
    host.session().notePublicDeviceActivity();
    host.runs().pollEvents(call.id, call.rawArgs(), false);
}
// Takes the same path as pollEvents with the last flag true instead of false, and does not report
// device activity. Inspecting a run therefore does not count as polling for the device check.
void inspectRun(DesktopAgentHost& host, const PageCall& call) { host.runs().pollEvents(call.id, call.rawArgs(), true); }
void abortRun(DesktopAgentHost& host, const PageCall& call) { host.runs().abortRun(call.id, call.rawArgs()); }
// Goes to the host directly, with the raw arguments, rather than to one of its components.
void spaceSyncAction(DesktopAgentHost& host, const PageCall& call) { host.handleSpaceSyncAction(call.id, call.rawArgs()); }
void generateConversationTitle(DesktopAgentHost& host, const PageCall& call) {
    host.runs().generateConversationTitle(call.id, call.rawArgs());
}
void subscriptionPollRun(DesktopAgentHost& host, const PageCall& call) {
    // The one subscription method that reports device activity, which is why it has its own
    // handler. The order matches pollEvents: activity first, then the same handling as every other
    // subscription method.
    host.session().notePublicDeviceActivity();
    host.subscriptionMethods().handleSubscription(call.id, call.method, call.rawArgs());
}
void subscription(DesktopAgentHost& host, const PageCall& call) {
    // One function stands behind many rows, so call.method is what tells the component which
    // operation is meant. A new subscription name therefore needs both a row here and a case for
    // that name in the component.
    host.subscriptionMethods().handleSubscription(call.id, call.method, call.rawArgs());
}

// User models.
void putUserModel(DesktopAgentHost& host, const PageCall& call) {
    // The raw arguments are only borrowed: the component copies the argument object and the id
    // into its queued work before it returns, so the call need not outlive this function. The
    // reply comes later, from the owner configuration queue.
    host.userModelMethods().handlePutUserModel(call.id, call.rawArgs());
}
void deleteUserModel(DesktopAgentHost& host, const PageCall& call) {
    // The connection id is taken out of the arguments before the work is queued, so nothing else
    // of the request is kept. The deletion then waits its turn behind earlier saves on the same
    // queue, and a save followed by a delete is carried out in that order.
    host.userModelMethods().handleDeleteUserModel(call.id, call.rawArgs());
}
void testUserModel(DesktopAgentHost& host, const PageCall& call) {
    // Can answer in two ways: at once with a refusal, when the acceptance budget variable is set,
    // or later from a background queue. That queue is not the one saves use, so a test may start
    // while an earlier save is still running; the saved record is compared again before its key is
    // handed over.
    host.userModelMethods().handleTestUserModel(call.id, call.rawArgs());
}

// Window, presentation and the small native methods.
void setWindowChrome(DesktopAgentHost& host, const PageCall& call) {
    host.nativeMethods().handleSetWindowChrome(call.id, call.rawArgs());
}
// Answered at once: the reply reaches the page before the band is applied.
void setWindowDragRegion(DesktopAgentHost& host, const PageCall& call) {
    // The reply is built by hand in the shape the page expects, an ok flag with an empty result.
    // As it has gone out before the band is applied, trouble in the next step can no longer be
    // reported, and a second answer for the same id must not be sent there.
    host.sendToJavaScript(Json{{"id", call.id}, {"ok", true}, {"result", Json::object()}});
    host.nativeMethods().applyWindowDragRegion(call.rawArgs());
}
void setPresentationTheme(DesktopAgentHost& host, const PageCall& call) {
    host.nativeMethods().handleSetPresentationTheme(call.id, call.argumentObject());
}
void writeClipboardText(DesktopAgentHost& host, const PageCall& call) {
    host.nativeMethods().handleWriteClipboardText(call.id, call.argumentObject());
}
void restartLocalAgent(DesktopAgentHost& host, const PageCall& call) { host.nativeMethods().handleRestartLocalAgent(call.id); }
void notification(DesktopAgentHost& host, const PageCall& call) {
    // Shared by notifyTaskComplete and requestNotificationPermission; the method name passed along
    // is what separates showing a notice from asking for permission.
    host.nativeMethods().handleNotification(call.id, call.method, call.argumentObject());
}
void takeDroppedFiles(DesktopAgentHost& host, const PageCall& call) {
    host.nativeMethods().handleTakeDroppedFiles(call.id, call.argumentObject());
}
void getLaunchAtLogin(DesktopAgentHost& host, const PageCall& call) { host.nativeMethods().handleGetLaunchAtLogin(call.id); }
void setLaunchAtLogin(DesktopAgentHost& host, const PageCall& call) {
    host.nativeMethods().handleSetLaunchAtLogin(call.id, call.argumentObject());
}
void openLoginItemsSettings(DesktopAgentHost& host, const PageCall& call) {
    host.nativeMethods().handleOpenLoginItemsSettings(call.id);
}
void reconcileIdleRuns(DesktopAgentHost& host, const PageCall& call) { host.nativeMethods().handleReconcileIdleRuns(call.id); }

// Account methods.
void accountRequest(DesktopAgentHost& host, const PageCall& call) {
    // The row for this method lists no gate and skips the session gate, as do the rows for the
    // other two account methods below. So nothing in the table has looked at the request by the
    // time it arrives at the account component.
    host.accountMethods().handleAccountRequest(call.id, call.argumentObject());
}
void signInWithProvider(DesktopAgentHost& host, const PageCall& call) {
    host.accountMethods().handleSignInWithProvider(call.id, call.argumentObject());
}
void openLegalDocument(DesktopAgentHost& host, const PageCall& call) {
    host.accountMethods().handleOpenLegalDocument(call.id, call.argumentObject());
}

// Content jobs, source extraction, rankings, documents and image text.
void inspirationContent(DesktopAgentHost& host, const PageCall& call) { host.contentMethods().handleInspirationContent(call); }
void inspirationTranscript(DesktopAgentHost& host, const PageCall& call) { host.contentMethods().handleInspirationTranscript(call); }
// Rankings need the packaged interface and a public build but no resource session, so for these
// two methods call.resourceSession may be empty, unlike for the content and transcript jobs above.
void resourceTrends(DesktopAgentHost& host, const PageCall& call) { host.contentMethods().handleResourceTrends(call); }
void chooseImagesForText(DesktopAgentHost& host, const PageCall& call) { host.contentMethods().handleChooseImagesForText(call); }
void extractKnowledgePDF(DesktopAgentHost& host, const PageCall& call) { host.contentMethods().handleExtractKnowledgePDF(call); }
void exportCopyPDF(DesktopAgentHost& host, const PageCall& call) { host.contentMethods().handleExportCopyPDF(call); }

// Diagnostics.
void getDiagnosticsPreferences(DesktopAgentHost& host, const PageCall& call) {
    // Reading and changing the preferences requires only a diagnostics store. The three run
    // diagnostics methods below are stricter, as their rows ask for the packaged interface too.
    host.diagnosticsMethods().handleGetDiagnosticsPreferences(call.id);
}
void setDiagnosticsPreferences(DesktopAgentHost& host, const PageCall& call) {
    host.diagnosticsMethods().handleSetDiagnosticsPreferences(call.id, call.argumentObject());
}
void readRunDiagnostics(DesktopAgentHost& host, const PageCall& call) {
    host.diagnosticsMethods().handleReadRunDiagnostics(call.id, call.argumentObject());
}
void revealDiagnosticsFolder(DesktopAgentHost& host, const PageCall& call) {
    host.diagnosticsMethods().handleRevealDiagnosticsFolder(call.id);
}
void recordRunTransportIssue(DesktopAgentHost& host, const PageCall& call) {
    host.diagnosticsMethods().handleRecordRunTransportIssue(call.id, call.argumentObject());
}

// Updates.
void getUpdateStatus(DesktopAgentHost& host, const PageCall& call) { host.updateMethods().handleGetUpdateStatus(call.id); }
void checkForUpdates(DesktopAgentHost& host, const PageCall& call) { host.updateMethods().handleCheckForUpdates(call.id); }
void setUpdatePreferences(DesktopAgentHost& host, const PageCall& call) {
    host.updateMethods().handleSetUpdatePreferences(call.id, call.argumentObject());
}
void downloadUpdate(DesktopAgentHost& host, const PageCall& call) { host.updateMethods().handleDownloadUpdate(call.id); }
void cancelUpdate(DesktopAgentHost& host, const PageCall& call) { host.updateMethods().handleCancelUpdate(call.id); }
void installUpdate(DesktopAgentHost& host, const PageCall& call) { host.updateMethods().handleInstallUpdate(call.id); }

// Tool permissions.
void toolPermissionModes(DesktopAgentHost& host, const PageCall& call) {
    host.toolPermissions().toolPermissionModes(call.id);
}
void getToolPermissionMode(DesktopAgentHost& host, const PageCall& call) {
    // Reached under two names, getToolPermissionMode and getToolPermission, with no trace of which
    // was used. The setter below is paired with setToolPermission in the same way, so a change to
    // either handler changes both names.
    host.toolPermissions().getToolPermissionMode(call.id, call.argumentObject());
}
void setToolPermissionMode(DesktopAgentHost& host, const PageCall& call) {
    host.toolPermissions().setToolPermissionMode(call.id, call.argumentObject());
}

// Scheduled tasks.
void scheduledTask(DesktopAgentHost& host, const PageCall& call) {
    // Seven names, from listScheduledTasks to failScheduledTaskBeforeDispatch, end here, and the
    // component tells them apart by call.method.
    host.scheduledTaskMethods().handleScheduledTask(call.id, call.method, call.rawArgs());
}

// Provider keys.
void providerCredential(DesktopAgentHost& host, const PageCall& call) {
    // Covers the status, storing and deletion of provider keys, told apart by name. Showing a key
    // again is kept out of it: revealUserApiKey has its own handler and its own refusal text.
    host.nativeMethods().handleProviderCredential(call.id, call.method, call.rawArgs());
}
void revealUserApiKey(DesktopAgentHost& host, const PageCall& call) {
    host.nativeMethods().handleRevealUserApiKey(call.id, call.rawArgs());
}

// Skills.
void listSkills(DesktopAgentHost& host, const PageCall& call) { host.skillMethods().listSkills(call.id); }
void discoverHostSkills(DesktopAgentHost& host, const PageCall& call) { host.skillMethods().discoverHostSkills(call.id); }
void findHostSkill(DesktopAgentHost& host, const PageCall& call) { host.skillMethods().findHostSkill(call.id, call.rawArgs()); }
void readHostSkillResource(DesktopAgentHost& host, const PageCall& call) {
    host.skillMethods().readHostSkillResource(call.id, call.rawArgs());
}
void importSkill(DesktopAgentHost& host, const PageCall& call) { host.skillMethods().importSkill(call.id); }
void installCatalogSkill(DesktopAgentHost& host, const PageCall& call) {
    host.skillMethods().installCatalogSkill(call.id, call.rawArgs());
}

// Workspaces and projects: the workspace component answers.
void listWorkspaceProjects(DesktopAgentHost& host, const PageCall& call) {
    host.workspaces().listWorkspaceProjects(call.id);
}
void renameWorkspaceProject(DesktopAgentHost& host, const PageCall& call) {
    host.workspaces().renameWorkspaceProject(call.id, call.argumentObject());
}
void removeWorkspaceProject(DesktopAgentHost& host, const PageCall& call) {
    host.workspaces().removeWorkspaceProject(call.id, call.argumentObject());
}
void bindWorkspaceProject(DesktopAgentHost& host, const PageCall& call) {
    host.workspaces().bindWorkspaceProject(call.id, call.argumentObject());
}
void chooseWorkspace(DesktopAgentHost& host, const PageCall& call) {
    // Its row asks only for a session. The other workspace and project methods here also list the
    // packaged interface, so this one can be reached in cases where they are refused.
    host.workspaces().chooseWorkspace(call.id, call.argumentObject());
}
void openWorkspaceFile(DesktopAgentHost& host, const PageCall& call) {
    host.workspaces().openWorkspaceFile(call.id, call.argumentObject());
}
void browseWorkspace(DesktopAgentHost& host, const PageCall& call) {
    host.workspaces().browseWorkspace(call.id, call.argumentObject());
}

// System permissions.
void systemPermissionStatus(DesktopAgentHost& host, const PageCall& call) {
    host.systemPermissionMethods().handleSystemPermissionStatus(call.id);
}
void openFullDiskAccessSettings(DesktopAgentHost& host, const PageCall& call) {
    host.systemPermissionMethods().handleOpenFullDiskAccessSettings(call.id);
}

// MCP.
void mcpConfiguration(DesktopAgentHost& host, const PageCall& call) {
    // Editing configurations needs no account session, so this passes none; the three names it
    // serves differ by call.method. Using the tools goes through the wrapper below, which does
    // demand one.
    host.mcpMethods().handleMcpConfiguration(call.id, call.method, call.argumentObject());
}
// The MCP methods bound to the account session that the resource-session
// gate ran before and kept.
template <void (HostMcp::*handle)(const std::string&, const std::string&, const Json&,
                                  const DesktopAccountBridgeSeam::ResourceSession&)>
void withResourceSession(DesktopAgentHost& host, const PageCall& call) {
    // The session is optional in the call, and following it while empty would be undefined
    // behaviour. It is filled when the resource-session gate was listed and passed; if a row used
    // this wrapper without that gate, the call ends here with the same refusal the MCP rows name.
    // The return matters, as the line after it uses the session.
    if (!call.resourceSession) return host.reject(call.id, refusalError(PageRefusal::signInPackaged));
    (host.mcpMethods().*handle)(call.id, call.method, call.argumentObject(), *call.resourceSession);
}
// The two aliases are ordinary function pointers of the handler type, so the table can hold them
// like any other handler. Each fixes one HostMcp method at compile time; a further method fits
// only if it takes the same four parameters: id, method name, arguments and session.
constexpr auto mcpTool = withResourceSession<&HostMcp::handleMcpToolMethod>;
constexpr auto nativeMcp = withResourceSession<&HostMcp::handleNativeMcp>;

}  // namespace
}  // namespace page_handlers

namespace {

using G = PageGate;
using R = PageRefusal;
using namespace page_handlers;

// These two names fill the second column of the table, to keep its rows narrow. Turning a row from
// one to the other changes who may call the method, and also the count given below.
constexpr bool S = true;   // the session gate applies
constexpr bool F = false;  // one of the thirteen session-free methods

// A row reads: page name, session flag, further gates, refusal, handler, and for startRun a second
// handler. For example, readRunDiagnostics needs a session, the packaged interface and a
// diagnostics store, and names one refusal, runDiagnostics, for both gates. Where the
// resource-session gate appears it stands last, after the packaged interface. Rows with nativeMcp,
// mcpTool or a content job must keep that gate, because their handlers work with the session it
// leaves behind. Names have to be unique, since lookup goes by name alone.
std::vector<PageMethod> buildTable() {
    return {
        // Runtime status and diagnostics.
        {"capabilities", F, {}, R::none, capabilities},
        {"runtimeDescriptor", F, {}, R::none, runtimeDescriptor},
        {"runtimeStatus", F, {}, R::none, runtimeStatus},
        {"copyRedactedDiagnostics", S, {}, R::none, copyRedactedDiagnostics},

        // Window, presentation and small native methods.
        {"setWindowChrome", F, {}, R::none, setWindowChrome},
        {"setWindowDragRegion", F, {}, R::none, setWindowDragRegion},
        {"setPresentationTheme", F, {G::packagedInterface}, R::presentationTheme, setPresentationTheme},
        {"writeClipboardText", S, {G::packagedInterface}, R::clipboardText, writeClipboardText},
        {"restartLocalAgent", S, {}, R::none, restartLocalAgent},
        {"notifyTaskComplete", S, {G::packagedInterface}, R::notifications, notification},
        {"requestNotificationPermission", S, {G::packagedInterface}, R::notifications, notification},
        {"takeDroppedFiles", S, {}, R::none, takeDroppedFiles},
        {"getLaunchAtLogin", S, {G::packagedInterface}, R::loginItems, getLaunchAtLogin},
        {"setLaunchAtLogin", S, {G::packagedInterface}, R::loginItems, setLaunchAtLogin},
        {"openLoginItemsSettings", S, {G::packagedInterface}, R::loginItems, openLoginItemsSettings},
        {"getDiagnosticsPreferences", S, {G::diagnosticsStore}, R::diagnosticsDisabled, getDiagnosticsPreferences},
        {"setDiagnosticsPreferences", S, {G::diagnosticsStore}, R::diagnosticsDisabled, setDiagnosticsPreferences},
        {"readRunDiagnostics", S, {G::packagedInterface, G::diagnosticsStore}, R::runDiagnostics, readRunDiagnostics},
        {"revealDiagnosticsFolder", S, {G::packagedInterface, G::diagnosticsStore}, R::runDiagnostics, revealDiagnosticsFolder},
        {"recordRunTransportIssue", S, {G::packagedInterface, G::diagnosticsStore}, R::runDiagnostics, recordRunTransportIssue},
        {"claimAppLibraryWrite", S, {G::packagedInterface}, R::claimNotAllowed, claimAppLibraryWrite},

        // Runs.
        {"startRun", S, {G::publicDevice}, R::publicDevice, startRun, startAwaitingDevice},
        {"retryLastFailed", S, {G::publicDevice}, R::publicDevice, retryRun},
        {"retryInterruptedRun", S, {G::publicDevice}, R::publicDevice, retryRun},
        {"pollEvents", S, {}, R::none, pollEvents},
        {"inspectRun", S, {}, R::none, inspectRun},
        {"abortRun", F, {}, R::none, abortRun},
        {"reconcileIdleRuns", S, {}, R::none, reconcileIdleRuns},
        {"generateConversationTitle", S, {G::packagedInterface, G::publicDevice}, R::conversationNaming,
         generateConversationTitle},

        // Sidecar values and user models.
        {"getPiAuthority", S, {}, R::none, getPiAuthority},
        {"getPiModels", S, {}, R::none, getPiModels},
        {"discoverUserModels", S, {}, R::none, discoverUserModels},
        {"putUserModel", S, {}, R::none, putUserModel},
        {"deleteUserModel", S, {}, R::none, deleteUserModel},
        {"testUserModel", S, {G::publicDevice}, R::publicDevice, testUserModel},

        // Provider credentials.
        {"providerCredentialStatus", S, {G::packagedInterface}, R::providerCredentials, providerCredential},
        {"storeUserApiKey", S, {G::packagedInterface}, R::providerCredentials, providerCredential},
        {"deleteUserApiKey", S, {G::packagedInterface}, R::providerCredentials, providerCredential},
        {"revealUserApiKey", S, {G::packagedInterface}, R::credentialReveal, revealUserApiKey},

        // Provider subscriptions.
        {"listSubscriptionProviders", S, {}, R::none, subscription},
        {"beginSubscriptionLogin", S, {}, R::none, subscription},
        {"getSubscriptionStatus", S, {}, R::none, subscription},
        {"disconnectSubscription", S, {}, R::none, subscription},
        {"waitSubscriptionLogin", S, {}, R::none, subscription},
        {"cancelSubscriptionLogin", S, {}, R::none, subscription},
        {"submitSubscriptionLoginCode", S, {}, R::none, subscription},
        {"openSubscriptionLoginPage", S, {}, R::none, subscription},
        {"subscriptionLoginAvailability", S, {}, R::none, subscription},
        {"subscriptionDetect", S, {}, R::none, subscription},
        {"subscriptionStatus", S, {}, R::none, subscription},
        {"subscriptionSurfaces", S, {}, R::none, subscription},
        {"subscriptionStartLogin", S, {}, R::none, subscription},
        {"subscriptionWaitForLogin", S, {}, R::none, subscription},
        {"subscriptionLogout", S, {}, R::none, subscription},
        {"subscriptionListModels", S, {}, R::none, subscription},
        {"subscriptionStartRun", S, {G::publicDevice}, R::publicDevice, subscription},
        {"subscriptionPollRun", S, {}, R::none, subscriptionPollRun},
        {"subscriptionAbortRun", F, {}, R::none, subscription},

        // Scheduled tasks.
        {"listScheduledTasks", S, {G::packagedInterface}, R::scheduledTasks, scheduledTask},
        {"saveScheduledTask", S, {G::packagedInterface}, R::scheduledTasks, scheduledTask},
        {"setScheduledTaskEnabled", S, {G::packagedInterface}, R::scheduledTasks, scheduledTask},
        {"removeScheduledTask", S, {G::packagedInterface}, R::scheduledTasks, scheduledTask},
        {"runScheduledTaskNow", S, {G::packagedInterface}, R::scheduledTasks, scheduledTask},
        {"scheduledTasksRendererReady", S, {G::packagedInterface}, R::scheduledTasks, scheduledTask},
        {"failScheduledTaskBeforeDispatch", S, {G::packagedInterface}, R::scheduledTasks, scheduledTask},

        // Cloud spaces.
        {"spaceSyncAction", S, {}, R::none, spaceSyncAction},

        // Workspaces and projects.
        {"chooseWorkspace", S, {}, R::none, chooseWorkspace},
        {"browseWorkspace", S, {G::packagedInterface}, R::workspaceBrowsing, browseWorkspace},
        {"openWorkspaceFile", S, {G::packagedInterface}, R::projectFiles, openWorkspaceFile},
        {"listWorkspaceProjects", S, {G::packagedInterface}, R::projects, listWorkspaceProjects},
        {"renameWorkspaceProject", S, {G::packagedInterface}, R::projects, renameWorkspaceProject},
        {"removeWorkspaceProject", S, {G::packagedInterface}, R::projects, removeWorkspaceProject},
        {"bindWorkspaceProject", S, {G::packagedInterface}, R::projects, bindWorkspaceProject},

        // Tool and system permissions.
        {"toolPermissionModes", S, {G::packagedInterface}, R::nativeOnly, toolPermissionModes},
        {"getToolPermissionMode", S, {G::packagedInterface}, R::toolPermissions, getToolPermissionMode},
        {"getToolPermission", S, {G::packagedInterface}, R::toolPermissions, getToolPermissionMode},
        {"setToolPermissionMode", S, {G::packagedInterface}, R::toolPermissions, setToolPermissionMode},
        {"setToolPermission", S, {G::packagedInterface}, R::toolPermissions, setToolPermissionMode},
        {"systemPermissionStatus", S, {G::packagedInterface}, R::systemPermissions, systemPermissionStatus},
        {"openFullDiskAccessSettings", S, {G::packagedInterface}, R::systemPermissions, openFullDiskAccessSettings},

        // Skills.
        {"listSkills", S, {G::packagedInterface}, R::nativeOnly, listSkills},
        {"discoverHostSkills", S, {G::packagedInterface}, R::nativeOnly, discoverHostSkills},
        {"findHostSkill", S, {G::packagedInterface}, R::nativeOnly, findHostSkill},
        {"readHostSkillResource", S, {G::packagedInterface}, R::nativeOnly, readHostSkillResource},
        {"importSkill", S, {G::packagedInterface}, R::skillImport, importSkill},
        {"installCatalogSkill", S, {G::packagedInterface}, R::skillInstallation, installCatalogSkill},

        // MCP.
        {"listNativePiMcp", S, {G::packagedInterface, G::accountClient, G::resourceSession}, R::signInPackaged, nativeMcp},
        {"connectNativePiMcp", S, {G::packagedInterface, G::accountClient, G::resourceSession}, R::signInPackaged, nativeMcp},
        {"disconnectNativePiMcp", S, {G::packagedInterface, G::accountClient, G::resourceSession}, R::signInPackaged, nativeMcp},
        {"nativePiMcpStatus", S, {G::packagedInterface, G::accountClient, G::resourceSession}, R::signInPackaged, nativeMcp},
        {"pasteNativePiMcpCallback", S, {G::packagedInterface, G::accountClient, G::resourceSession}, R::signInPackaged, nativeMcp},
        {"connectMcp", S, {G::packagedInterface, G::accountClient, G::resourceSession}, R::signInPackaged, mcpTool},
        {"disconnectMcp", S, {G::packagedInterface, G::accountClient, G::resourceSession}, R::signInPackaged, mcpTool},
        {"mcpStatus", S, {G::packagedInterface, G::accountClient, G::resourceSession}, R::signInPackaged, mcpTool},
        {"callMcpTool", S, {G::packagedInterface, G::accountClient, G::resourceSession}, R::signInPackaged, mcpTool},
        {"listMcpConfigurations", S, {G::packagedInterface}, R::mcpConfiguration, mcpConfiguration},
        {"saveMcpConfiguration", S, {G::packagedInterface}, R::mcpConfiguration, mcpConfiguration},
        {"removeMcpConfiguration", S, {G::packagedInterface}, R::mcpConfiguration, mcpConfiguration},

        // Updates.
        {"getUpdateStatus", F, {G::packagedInterface}, R::updates, getUpdateStatus},
        {"checkForUpdates", S, {G::packagedInterface}, R::updates, checkForUpdates},
        {"setUpdatePreferences", S, {G::packagedInterface}, R::updates, setUpdatePreferences},
        {"downloadUpdate", S, {G::packagedInterface}, R::updates, downloadUpdate},
        {"cancelUpdate", F, {G::packagedInterface}, R::updates, cancelUpdate},
        {"installUpdate", S, {G::packagedInterface}, R::updates, installUpdate},

        // Account and content services.
        {"accountRequest", F, {}, R::none, accountRequest},
        {"signInWithProvider", F, {}, R::none, signInWithProvider},
        {"openLegalDocument", F, {}, R::legalDocuments, openLegalDocument},
        {"quoteInspirationContent", S, {G::packagedInterface, G::publicBuild, G::resourceSession}, R::contentJob, inspirationContent},
        {"getInspirationContentPreview", S, {G::packagedInterface, G::publicBuild, G::resourceSession}, R::contentJob, inspirationContent},
        {"createInspirationContent", S, {G::packagedInterface, G::publicBuild, G::resourceSession}, R::contentJob, inspirationContent},
        {"getInspirationContent", S, {G::packagedInterface, G::publicBuild, G::resourceSession}, R::contentJob, inspirationContent},
        {"reconcileInspirationContent", S, {G::packagedInterface, G::publicBuild, G::resourceSession}, R::contentJob, inspirationContent},
        {"recognizeInspirationContentImage", S, {G::packagedInterface, G::publicBuild, G::resourceSession}, R::contentJob, inspirationContent},
        {"quoteInspirationTranscript", S, {G::packagedInterface, G::publicBuild, G::resourceSession}, R::sourceExtraction, inspirationTranscript},
        {"createInspirationTranscript", S, {G::packagedInterface, G::publicBuild, G::resourceSession}, R::sourceExtraction, inspirationTranscript},
        {"getInspirationTranscript", S, {G::packagedInterface, G::publicBuild, G::resourceSession}, R::sourceExtraction, inspirationTranscript},
        {"pollInspirationTranscript", S, {G::packagedInterface, G::publicBuild, G::resourceSession}, R::sourceExtraction, inspirationTranscript},
        {"resourceTrendsStatus", S, {G::packagedInterface, G::publicBuild}, R::publicRankings, resourceTrends},
        {"queryResourceTrends", S, {G::packagedInterface, G::publicBuild}, R::publicRankings, resourceTrends},
        {"extractKnowledgePDF", S, {G::packagedInterface, G::accountClient, G::resourceSession}, R::pdfSelection, extractKnowledgePDF},
        {"exportCopyPDF", S, {G::packagedInterface, G::accountClient, G::resourceSession}, R::pdfExport, exportCopyPDF},
        {"chooseImagesForText", S, {G::packagedInterface, G::noArguments, G::accountClient, G::resourceSession}, R::imageText, chooseImagesForText},
    };
}

}  // namespace

// Built on the first call and never changed afterwards; the language makes that first construction
// happen once even if threads race for it. Callers may keep references and pointers to rows, as
// the vector is never resized and lives until the program ends.
const std::vector<PageMethod>& pageMethods() {
    static const std::vector<PageMethod> table = buildTable();
    return table;
}

// The name must match exactly, including letter case. An unknown name gives null rather than an
// error, so the caller has to test the result before using the row.
const PageMethod* findPageMethod(std::string_view name) {
    // The index stores views and pointers into the table instead of copies. Asking for
    // pageMethods() inside this initializer completes the table first, so it is also destroyed
    // after the index, and the entries stay valid for as long as the index exists.
    static const std::unordered_map<std::string_view, const PageMethod*> index = [] {
        std::unordered_map<std::string_view, const PageMethod*> map;
        // The loop variable must stay a reference: the address of a copy would dangle once the
        // loop moved on. If a name occurred twice, emplace would keep the first row and silently
        // ignore the later one.
        for (const PageMethod& m : pageMethods()) map.emplace(m.name, &m);
        return map;
    }();
    // Uses find, because the subscript operator would insert an empty entry for each unknown name,
    // and the map is const.
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

// Pure mapping from a refusal to the code and text for the page; it decides nothing and has no
// side effects. It serves the gates' refusals and is also called by the session wrapper above, so
// both give identical answers.
DesktopBridgeError refusalError(PageRefusal refusal) {
    // There is deliberately one case per refusal and no default, which lets a compiler with switch
    // warnings on point out an enumerator added without a text. Such a value would still get the
    // general denial at the end.
    switch (refusal) {
    case R::presentationTheme: return {"INVALID_REQUEST", "Invalid presentation theme."};
    // The size limit is only worded here; no text is measured in this function, so a change of the
    // limit elsewhere has to be repeated in this sentence.
    case R::clipboardText: return {"INVALID_INPUT", "Expected local clipboard text up to 4 MB."};
    case R::notifications: return {"METHOD_DENIED", "Notifications require the packaged local UI."};
    case R::loginItems: return {"METHOD_DENIED", "Login items require the packaged local UI."};
    // Belongs to the two preference methods, whose only gate is the diagnostics store, so the text
    // speaks of diagnostics being off. The run diagnostics rows use the next case, which speaks of
    // the packaged interface.
    case R::diagnosticsDisabled: return {"METHOD_DENIED", "Public diagnostics are not enabled."};
    case R::runDiagnostics: return {"METHOD_DENIED", "Run diagnostics require the packaged local UI."};
    case R::conversationNaming: return {"METHOD_DENIED", "Conversation naming requires the packaged local UI."};
    case R::providerCredentials: return {"METHOD_DENIED", "Provider credentials require the packaged local UI."};
    case R::credentialReveal: return {"METHOD_DENIED", "Credential reveal requires the packaged local UI."};
    case R::scheduledTasks: return {"METHOD_DENIED", "Scheduled tasks require the packaged local UI."};
    case R::workspaceBrowsing: return {"METHOD_DENIED", "Workspace browsing requires the local desktop UI."};
    case R::projectFiles: return {"METHOD_DENIED", "Opening project files requires the local desktop UI."};
    case R::projects: return {"METHOD_DENIED", "Projects require the local desktop UI."};
    // Shared by toolPermissionModes and the four skill methods that list, discover, find and read,
    // hence the general wording. Importing and installing skills have texts of their own.
    case R::nativeOnly: return {"METHOD_DENIED", "This Native-only action requires the packaged local UI."};
    case R::toolPermissions: return {"METHOD_DENIED", "Tool permissions require the packaged local UI."};
    case R::systemPermissions: return {"METHOD_DENIED", "System permissions require the packaged local UI."};
    case R::skillImport: return {"METHOD_DENIED", "Skill import requires the packaged local UI."};
    case R::skillInstallation: return {"METHOD_DENIED", "Skill installation requires the packaged local UI."};
    case R::signInPackaged: return {"METHOD_DENIED", "Sign in and use the packaged local UI."};
    case R::mcpConfiguration: return {"METHOD_DENIED", "MCP configuration requires the packaged local UI."};
    case R::updates: return {"METHOD_DENIED", "Updates require the packaged local UI."};
    // The row that names this refusal lists no gates and no session, so an empty gate list does
    // not always go with R::none. Keep the two columns apart when adding rows.
    case R::legalDocuments: return {"METHOD_DENIED", "Legal documents are unavailable."};
    // From here on some codes are in lower case. They are different strings from the upper-case
    // ones: "invalid_request" here is not the "INVALID_REQUEST" of the presentation theme, so
    // making the spelling uniform would change what the page receives.
    case R::contentJob: return {"invalid_request", "Select a supported source and content job."};
    case R::sourceExtraction: return {"METHOD_DENIED", "Source extraction requires the packaged local UI."};
    case R::publicRankings: return {"unavailable", "Public rankings require the Velmora account service."};
    case R::pdfSelection: return {"invalid_request", "Select a PDF in the local app."};
    case R::pdfExport: return {"invalid_request", "Export a document from the local app."};
    case R::imageText: return {"ocr_invalid_request", "Choose images from the packaged local UI."};
    // Takes the ready-made sign-in error instead of spelling it out, so code and text for the
    // device check are kept in one place. It applies to starting and retrying runs and to testing
    // a user model, among others.
    case R::publicDevice: return signInFirstError();
    case R::none:
    case R::claimNotAllowed: break;
    }
    // Reached for the two cases that break out of the switch, and for a value outside the
    // enumeration. Neither of the two has a text of its own: none marks rows without a specific
    // refusal, and a refused library claim is normally answered with a result instead of an error.
    return {"METHOD_DENIED", "Desktop bridge method denied."};
}

}  // namespace velmora
