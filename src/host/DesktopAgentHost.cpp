// Construction, attachment, the cloud origin and the public-device gate.
#include "host/DesktopAgentHost.h"

#include <cstdlib>

#include "base/Bundle.h"
#include "base/PrivateFiles.h"
#include "base/StandardFolders.h"
#include "base/SystemLog.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "interfaces/DesktopPrompt.h"
#include "platform/WebView.h"
#include "platform/Window.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Handed to the skill I/O factory for both instances that `build` makes. The fallback
// `DesktopSkillIO` is default-constructed by `makeOr` and never receives this value.
constexpr double kSkillIOTimeoutSeconds = DesktopSkillIO::defaultTimeoutSeconds;

// What `factory` makes of `args`, or a new `Fallback` without a factory or
// when it makes nothing.
template <class Fallback, class T, class... Params, class... Args>
std::shared_ptr<T> makeOr(const std::function<std::shared_ptr<T>(Params...)>& factory, Args&&... args) {
    // A factory that returns null counts the same as no factory, so the result is never null and
    // callers dereference it unchecked. The arguments reach the factory alone: `Fallback` has to
    // be default-constructible. Fallbacks that need a callback or a folder are therefore written
    // out by hand in `build`.
    if (factory) {
        if (auto made = factory(std::forward<Args>(args)...)) return made;
    }
    return std::make_shared<Fallback>();
}

// The validated https cloud origin of a bundle's Info.plist, or nothing.
std::optional<CloudOrigin> cloudOriginOf(const InfoPlist& info) {
    // An absent key reads as an empty optional, which is unequal to true. So an isolated bundle
    // gets no origin unless the second key is present and true, for example isolated = true with
    // the second key missing. When the first key is false or absent, the second has no effect.
    if (info.boolean("VelmoraIsolatedValidation") == true && info.boolean("VelmoraValidationCloudEnabled") != true) {
        return std::nullopt;
    }
    auto text = info.string("VelmoraCloudOrigin");
    if (!text) return std::nullopt;
    // Surrounding white space is refused, not trimmed.
    if (unicode::trim(*text) != *text) return std::nullopt;
    return CloudOrigin::parse(*text, CloudOrigin::SchemeCase::any);
}

}  // namespace

// The parameter is moved into the first member, so the three derived paths read
// `applicationSupportURL_` and not the emptied parameter. Members are initialised in declaration
// order, so `applicationSupportURL_` has to stay declared before them.
DesktopAgentHost::DesktopAgentHost(ConstructionKey, fs::path applicationSupportURL, Components components)
    : applicationSupportURL_(std::move(applicationSupportURL)),
      authorityDirectoryURL_(applicationSupportURL_ / "desktop-agent"),
      workspaceBindingsURL_(applicationSupportURL_ / "conversation-workspaces.json"),
      defaultWorkspaceURL_(applicationSupportURL_ / "Workspaces" / "Default"),
      components_(std::move(components)) {}

DesktopAgentHost::~DesktopAgentHost() = default;

// Construction takes two steps because `build` calls `weak_from_this` and `shared_from_this`,
// which work only once a shared pointer owns the object. Callbacks are wired last, since they
// dereference components that `build` sets. When `build` fails, the half-built host is dropped
// before `wireCallbacks` has registered anything.
HostResult<std::shared_ptr<DesktopAgentHost>> DesktopAgentHost::create(const fs::path& applicationSupportURL,
                                                                       Components components) {
    auto host = std::make_shared<DesktopAgentHost>(ConstructionKey{}, applicationSupportURL, std::move(components));
    if (auto built = host->build(); !built) return Failure<HostError>{built.error()};
    host->wireCallbacks();
    return host;
}

void DesktopAgentHost::readBundleFacts() {
    // Reset first, so that a process without a main bundle is left with the default facts and no
    // cloud origin.
    bundleFacts_ = {};
    auto bundle = Bundle::main();
    if (!bundle) return;
    const InfoPlist& info = bundle->info();
    bundleFacts_.cloudOrigin = cloudOriginOf(info);
    bundleFacts_.productVersion = info.string("CFBundleShortVersionString").value_or("");
    bundleFacts_.buildNumber = info.string("CFBundleVersion").value_or("");
    bundleFacts_.buildSha = info.string("VelmoraBuildSHA").value_or("");
    if (auto resources = bundle->resourceFolder()) {
        bundleFacts_.webFolder = files::resolvedPath(*resources / "web");
    }
    bundleFacts_.publicV1 = info.boolean("VelmoraPublicV1").value_or(false);
    bundleFacts_.desktopDev = info.boolean("VelmoraDesktopDev") == true;
    // Both tests must hold: the validation bundle identifier and the exact string value. A missing
    // key is an empty optional and compares unequal, which gives false.
    bundleFacts_.ownerFinalization = bundle->identifier() == kValidationBundleIdentifier &&
                                     info.string("VelmoraOwnerFinalization") == std::string("draft-final-v1");
}

// The order of steps matters, as later components take pointers or references to earlier ones. Two
// failures end construction: the default workspace folder cannot be made private, or the
// supervisor factory reports an error. Every other component falls back to a substitute, or leaves
// an error code behind for its methods to report.
HostResult<void> DesktopAgentHost::build() {
    Components& c = components_;
    readBundleFacts();

    // Components that cannot fail, in the order they are kept.
    imageTextBridge_ = makeOr<UnavailableImageTextBridge>(c.imageTextBridge);
    permissionGuide_ = makeOr<UnavailablePermissionGuide>(c.permissionGuide);
    skillIO_ = makeOr<DesktopSkillIO>(c.skillIO, kSkillIOTimeoutSeconds);
    // The factory runs a second time, so imported skills get their own I/O object wherever the
    // factory makes a new one per call. Without a factory the two are separate `DesktopSkillIO`
    // objects.
    importedSkillIO_ = makeOr<DesktopSkillIO>(c.skillIO, kSkillIOTimeoutSeconds);
    updriftUpdater_ = makeOr<UnavailableUpdriftUpdater>(c.updriftUpdater);
    browserDelivery_ = makeOr<UnavailableBrowserDelivery>(c.browserDelivery);
    libraryDelivery_ = makeOr<UnavailableBrowserDelivery>(c.browserDelivery);
    // Components get a weak pointer because the host owns them. A strong one would form a cycle
    // and the host would never be destroyed.
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    // How the stand-ins below refuse the page methods of a component not
    // wired: through this host while it lasts.
    const auto rejectThroughHost = [weak](const std::string& id, const HostError& error) {
        if (auto host = weak.lock()) host->reject(id, error);
    };
    // Not made through `makeOr`, because this fallback needs the reject callback as a constructor
    // argument. The workspaces and runs below follow the same pattern.
    toolPermissions_ = c.toolPermissions ? c.toolPermissions(weak) : nullptr;
    if (!toolPermissions_) toolPermissions_ = std::make_shared<UnavailableToolPermissions>(rejectThroughHost);
    confirmationQueue_ = makeOr<UnavailableConfirmationQueue>(c.confirmationQueue);
    acceptanceEvidenceQueue_ = dispatch::makeSerial("app.velmora.desktop.acceptance-evidence");
    credentialStore_ = makeOr<BundleCredentialStorage>(c.credentialStore);

    // Only the public build keeps diagnostics; without a store the
    // diagnostics page methods are refused.
    if (bundleFacts_.publicV1 && c.publicDiagnostics) publicDiagnostics_ = c.publicDiagnostics(applicationSupportURL_);
    libraryMutations_ = makeOr<UnavailableAppLibraryMutation>(
        c.libraryMutations, applicationSupportURL_ / "desktop-agent" / "app-library-mutations-v1");

    // The default workspace folder (private), then the workspaces, which read
    // the conversation bindings.
    if (auto made = files::ensurePrivateDirectory(defaultWorkspaceURL_); !made) {
        // Returned before the workspace component is made, so that component never starts without
        // its default folder.
        return Failure<HostError>{HostError(ErrorSource::Other, made.error().code, made.error().message)};
    }
    if (c.workspaces) workspaces_ = c.workspaces(weak);
    if (!workspaces_) workspaces_ = std::make_shared<UnavailableWorkspaces>(rejectThroughHost);
    // The binding checks are the workspace component's, unless they are
    // given apart.
    workspaceBindings_ = c.workspaceBindings ? c.workspaceBindings(weak) : nullptr;
    // `workspaces_` must be settled before this line, since the same object then serves as both. A
    // null from the `workspaceBindings` factory also ends up here.
    if (!workspaceBindings_) workspaceBindings_ = workspaces_;
    runs_ = c.runs ? c.runs(weak) : nullptr;
    if (!runs_) runs_ = std::make_shared<UnavailableRuns>(rejectThroughHost);
    runRecords_ = c.runRecords ? c.runRecords(weak) : nullptr;
    // `closeRunApprovals` goes through `runRecords_`, so without a separate records component the
    // call lands in `runs_`.
    if (!runRecords_) runRecords_ = runs_;
    acceptanceEvidence_ = c.acceptanceEvidence ? c.acceptanceEvidence(weak) : nullptr;
    if (!acceptanceEvidence_) acceptanceEvidence_ = std::make_shared<NoAcceptanceEvidence>();
    runReports_ = std::make_unique<HostRunReports>(publicDiagnostics_, acceptanceEvidence_);

    // The components whose failure ends construction.
    if (c.supervisor) {
        // There are three outcomes. An error ends construction, a success holding a pointer is
        // kept, and a success holding null falls through to the unavailable supervisor below.
        // `supervisor_` is therefore non-null in everything that follows.
        auto made = c.supervisor(applicationSupportURL_);
        if (!made) return Failure<HostError>{made.error()};
        supervisor_ = std::move(*made);
    }
    if (!supervisor_) supervisor_ = std::make_shared<UnavailableSidecarSupervisor>(uuid::make());
    // A skill store that cannot be opened (a wrong mode on its index, after
    // a restore from a backup) takes only the skills with it: the skill
    // methods and skill reads answer why, and the application starts.
    if (c.skillStore) {
        auto made = c.skillStore(applicationSupportURL_);
        if (made) {
            skillStore_ = std::move(*made);
        } else {
            // `skillStore_` stays null here, and the saved code and message are what
            // `skillStoreOrError` later hands to the skill methods.
            skillStoreError_ = {made.error().code, made.error().message};
        }
    } else {
        // Without a factory the real store is opened, not an unavailable substitute. Its error
        // already has the type of `skillStoreError_` and is kept whole, where the factory's error
        // above is reduced to code and message.
        auto made = DesktopSkillStore::create(applicationSupportURL_);
        if (made) {
            skillStore_ = std::move(*made);
        } else {
            skillStoreError_ = made.error();
        }
    }

    if (c.mcpConfigurationStore) mcpConfigurationStore_ = c.mcpConfigurationStore(applicationSupportURL_);
    if (!mcpConfigurationStore_) {
        // The default is again the real store. It needs the folder as an argument, which `makeOr`
        // would not pass on.
        mcpConfigurationStore_ = std::make_shared<DesktopMCPConfigurationStore>(applicationSupportURL_);
    }
    if (c.hostSkillCatalog) hostSkillCatalog_ = c.hostSkillCatalog(homeFolder());
    if (!hostSkillCatalog_) hostSkillCatalog_ = std::make_shared<DesktopHostSkillCatalog>(homeFolder());
    updateController_ = makeOr<UnavailableUpdateController>(c.updateController);

    // Scheduled tasks are optional: the host runs on without them.
    if (c.scheduledTasks) {
        auto made = c.scheduledTasks(applicationSupportURL_);
        // A success may still hold null, so both the result and the pointer are tested before the
        // move.
        if (made && *made) {
            scheduledTasks_ = std::move(*made);
        } else {
            // `!made` is tested first because a success has no error to read. Only an error whose
            // source is the scheduled tasks keeps its own code. An error from another source, or a
            // success holding null, becomes SCHEDULE_STORE_UNAVAILABLE.
            scheduledTasksInitializationError_ = (!made && made.error().source == ErrorSource::ScheduledTasks)
                                                     ? made.error().code
                                                     : std::string("SCHEDULE_STORE_UNAVAILABLE");
        }
    } else {
        scheduledTasksInitializationError_ = "SCHEDULE_STORE_UNAVAILABLE";
    }
    // These two come last because they pass on members set above, and `session_` must exist before
    // any page method callback that goes through it is called.
    buildSubsystemParts();
    buildPageMethods();
    return {};
}

// `attach` has not run yet, so `accountBridge_`, the web view and the window are still empty here,
// and a field that copied them would keep the empty value. The `runs` pointer below shares
// ownership of the host while pointing at `runs_`, so a weak pointer taken from it expires with
// the host.
void DesktopAgentHost::buildSubsystemParts() {
    session_ = std::make_unique<HostSession>(HostSession::Given{
        .state = state_,
        .build = {bundleFacts_.productVersion, bundleFacts_.buildNumber, bundleFacts_.buildSha},
        .accountBridge = accountBridge_,
        .supervisor = supervisor_,
        .workspaces = *workspaces_,
        .defaultWorkspaceURL = defaultWorkspaceURL_,
        .runReports = *runReports_,
        .settingsRecovery = components_.settingsRecovery,
        .scheduledTasksNotice =
            [this] { return scheduledTasks_ ? scheduledTasks_->fileNotice() : std::nullopt; },
        .skillsNotice = [this] { return skillStore_ ? skillStore_->fileNotice() : std::nullopt; },
        .browserNotice =
            [this] {
                // The browser bridge is held weakly here. Once it is gone the notice is JSON null,
                // not an error.
                const auto bridge = browserBridge_.lock();
                return bridge ? bridge->engineNotice() : Json(nullptr);
            },
    });
    // The run handlers, held through the host: a tool finds them gone with it.
    toolPolls_ = std::make_unique<HostToolPolls>(HostToolPolls::Given{
        .browserDelivery = browserDelivery_,
        .libraryDelivery = libraryDelivery_,
        .supervisor = supervisor_,
        .runs = std::shared_ptr<DesktopRunsSeam>(shared_from_this(), runs_.get()),
    });
}

// Many callbacks below capture a bare `this`. That holds because the host owns the objects they
// are given to, so such a callback must not be passed on to anything that can outlive the host.
// `weakReplies` is the way to reach the host from work that may finish later.
void DesktopAgentHost::buildPageMethods() {
    std::weak_ptr<HostReplies> weakReplies = weak_from_this();
    accountMethods_ = std::make_unique<HostAccount>(*this, weakReplies, accountBridge_, bundleFacts_.cloudOrigin,
                                                    shellServices_);
    nativeMethods_ = std::make_unique<HostNativeMethods>(
        *this, weakReplies,
        HostNativeMethods::Given{
            .webView = state_.webView,
            .shellServices = shellServices_,
            .onWindowChromeChange = onWindowChromeChange_,
            .notifications = components_.notifications,
            .credentialStore = credentialStore_,
            .supervisor = supervisor_,
            .authorityDirectoryURL = authorityDirectoryURL_,
            .restartSidecar = [this] { restartSidecarFromNativeMenu(); },
            .runStartPending = [this] { return runs_->startsPending(); },
        });
    // `skillStoreOrError` is evaluated once, here. The skill methods receive either the open store
    // or the reason it did not open, so `build` must have finished with the store before this
    // point.
    skillMethods_ = std::make_unique<HostSkills>(*this, weakReplies,
                                                 HostSkills::Given{
                                                     .skillStore = skillStoreOrError(),
                                                     .hostSkillCatalog = hostSkillCatalog_,
                                                     .skillIO = skillIO_,
                                                     .importedSkillIO = importedSkillIO_,
                                                     .window = state_.window,
                                                     .shellServices = shellServices_,
                                                 });
    contentMethods_ = std::make_unique<HostContent>(*this, weakReplies,
                                                    HostContent::Given{
                                                        .accountBridge = accountBridge_,
                                                        .imageTextBridge = imageTextBridge_,
                                                        .pdfReader = components_.pdfReader,
                                                        .pdfTypesetter = components_.pdfTypesetter,
                                                        .window = state_.window,
                                                        .shellServices = shellServices_,
                                                    });
    diagnosticsMethods_ = std::make_unique<HostDiagnostics>(*this, weakReplies, publicDiagnostics_, shellServices_);
    userModelMethods_ = std::make_unique<HostUserModels>(*this, weakReplies, supervisor_, authorityDirectoryURL_);
    runtimeStatusMethods_ = std::make_unique<HostRuntimeStatus>(
        *this, weakReplies,
        HostRuntimeStatus::Given{
            .supervisor = supervisor_,
            .status = [this] { return session_->publicRuntimeStatus(); },
            .authority = [this] { return session_->authority(); },
            .cloudBridge = [this] { return cloudBridge(); },
        });
    systemPermissionMethods_ = std::make_unique<HostSystemPermissions>(*this, weakReplies, permissionGuide_);
    // Questions from the subscription methods go through `askUser`, as those of the MCP methods
    // below do, so they share one confirmation queue and the same treatment of a missing window.
    subscriptionMethods_ = std::make_unique<HostSubscriptions>(
        *this, weakReplies,
        HostSubscriptions::Given{
            .supervisor = supervisor_,
            .askUser =
                [this](const std::string& key, ConfirmationPrompt prompt, DesktopConfirmationQueueSeam::Current current,
                       std::function<void(std::optional<std::string>)> answer) {
                    askUser(key, std::move(prompt), std::move(current), std::move(answer));
                },
            .authenticatedUserId = [this] { return session_->authenticatedUserId(); },
            .shellServices = shellServices_,
        });
    mcpMethods_ = std::make_unique<HostMcp>(
        *this, weakReplies,
        HostMcp::Given{
            .resolveWhile =
                [this](const std::string& id, Json value, std::function<bool()> current, HostError otherwise,
                       std::shared_ptr<HostReplies> held) {
                    resolveWhile(id, std::move(value), std::move(current), std::move(otherwise), std::move(held));
                },
            .store = mcpConfigurationStore_,
            .supervisor = supervisor_,
            .accountBridge = accountBridge_,
            .workspaces = *workspaces_,
            .authority = [this](DesktopMode mode, const std::filesystem::path& folder,
                                const std::string& rootId) { return session_->authority(mode, folder, rootId); },
            .authenticatedUserId = [this] { return session_->authenticatedUserId(); },
            .askUser =
                [this](const std::string& key, ConfirmationPrompt prompt, DesktopConfirmationQueueSeam::Current current,
                       std::function<void(std::optional<std::string>)> answer) {
                    askUser(key, std::move(prompt), std::move(current), std::move(answer));
                },
            .shellServices = shellServices_,
        });
    // `build` has set either `scheduledTasks_` or the error code, not both, so a null pointer here
    // always comes with a code to report.
    scheduledTaskMethods_ = std::make_unique<HostScheduledTasks>(
        *this, HostScheduledTasks::Given{
                   .scheduledTasks = scheduledTasks_,
                   .initializationError = scheduledTasksInitializationError_,
                   .authenticatedUserId = [this] { return session_->authenticatedUserId(); },
                   .runtimeReady = [this] { return state_.sidecarReady && !state_.shuttingDown; },
                   .workspaces = *workspaces_,
                   .runs = *runs_,
               });
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    // The update methods can both set and clear `shuttingDown`. While it is set, the scheduled
    // tasks see `runtimeReady` as false even with a running sidecar. `raise` takes the weak
    // pointer and not `this`, so an event raised late does not depend on the host still existing.
    updateMethods_ = std::make_unique<HostUpdates>(
        *this, weakReplies,
        HostUpdates::Given{
            .webView = state_.webView,
            .updriftUpdater = updriftUpdater_,
            .supervisor = supervisor_,
            .runStartPending = [this] { return runs_->startsPending(); },
            .lifecycle =
                HostUpdates::Lifecycle{
                    .shuttingDown = [this] { return state_.shuttingDown; },
                    .setShuttingDown = [this](bool value) { state_.shuttingDown = value; },
                    .stopCloudBridge =
                        [this] {
                            // The cloud bridge may not have been created yet, in which case there
                            // is nothing to stop.
                            if (cloudBridge_) cloudBridge_->stop();
                        },
                    .prepareForTermination =
                        [this](std::function<void()> completion) { prepareForTermination(std::move(completion)); },
                    .raise = [weak](Json event) { raise(weak, std::move(event)); },
                    .beginCloudBridgeInitialization = [this] { beginCloudBridgeInitialization(); },
                },
        });
}

// The callbacks hold the host weakly, because the host owns the components that store them, and
// each one does nothing useful once the host is gone. Apart from `scheduledTasks_`, no null checks
// are needed: `build` gave the others a fallback.
void DesktopAgentHost::wireCallbacks() {
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();

    if (scheduledTasks_) {
        // When the host is gone, the default-constructed availability is returned as it is.
        scheduledTasks_->setAvailabilityProvider([weak]() {
            DesktopScheduledTasksSeam::Availability availability;
            if (auto host = lockOffMain(weak)) {
                availability.ownerId = host->session_->authenticatedUserId();
                availability.runtimeReady = host->state_.sidecarReady && !host->state_.shuttingDown;
            }
            return availability;
        });
        // The scheduled tasks call these on any thread.
        scheduledTasks_->setOnChange([weak](Json snapshot) {
            if (auto host = lockOffMain(weak)) {
                host->emit(Json{{"kind", "scheduled_tasks_changed"}, {"snapshot", std::move(snapshot)}});
            }
        });
        scheduledTasks_->setOnDue([weak](Json run) {
            if (auto host = lockOffMain(weak)) host->emit(Json{{"kind", "scheduled_task_due"}, {"run", std::move(run)}});
        });
    }

    // Events may arrive with the supervisor's lock held: act on the main
    // queue (also when raised on the main thread itself).
    supervisor_->setOnEvent([weak](Json event) { raise(weak, std::move(event)); });

    updriftUpdater_->setOnChange([weak](Json snapshot) {
        if (auto host = weak.lock()) host->updateMethods_->handleUpdateStatus(snapshot);
    });
    // The controller's callbacks carry no data. The status is read from `updriftUpdater_` when the
    // signal arrives, so the page gets the state of that moment. The two events differ only in
    // their kind.
    updateController_->setOnStateChange([weak] {
        if (auto host = weak.lock()) {
            host->emit(Json{{"kind", "update_status"}, {"updateStatus", host->updriftUpdater_->snapshot()}});
        }
    });
    updateController_->setOnUpdateReady([weak] {
        if (auto host = weak.lock()) {
            host->emit(Json{{"kind", "update_ready"}, {"updateStatus", host->updriftUpdater_->snapshot()}});
        }
    });
}

void DesktopAgentHost::attach(const std::shared_ptr<platform::WebView>& webView,
                              const std::shared_ptr<platform::Window>& window,
                              std::optional<platform::HttpSessionConfiguration> accountNetworkConfiguration) {
    state_.webView = webView;
    // Copied before the parameter is moved into the account bridge factory below.
    accountNetwork_ = accountNetworkConfiguration;
    accountBridge_.reset();  // an earlier account client goes before the next is made
    if (components_.accountBridge) {
        accountBridge_ = components_.accountBridge(
            {webView, window, configuredCloudOrigin(), std::move(accountNetworkConfiguration)});
    }

    // A public runtime needs both the public build and an account client. Elsewhere
    // `publicRuntime_` can be null, which is why its users test it.
    if (bundleFacts_.publicV1 && accountBridge_) {
        std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
        DesktopPublicRuntimeSeam::Arguments arguments;
        arguments.account = accountBridge_;
        arguments.supervisor = supervisor_;
        arguments.observe = [weak](const Json& event) {
            auto host = lockOffMain(weak);
            if (!host) return;
            // Diagnostics, when kept, record every event that arrives here, while the page gets
            // only those of kind `runtime_delivery`. An event of another kind is thus recorded but
            // not emitted.
            if (host->publicDiagnostics_) host->publicDiagnostics_->record(event, dispatch::nowMillis());
            if (event.is_object() && !event.empty() && json::string(event, "kind") == std::string("runtime_delivery")) {
                host->emit(event);
            }
        };
        arguments.onLeaseLost = [weak](const std::string& runId, std::int64_t generation) {
            // The id is captured by value, since the reference may not outlast this call. The run
            // is marked as stopped before its open approvals are closed.
            onMainWithHost(weak, [runId, generation](DesktopAgentHost& host) {
                host.runs_->markStopped(runId);
                host.closeRunApprovals(runId, generation);
            });
        };
        arguments.library = toolPolls_->libraryHostTool();
        arguments.browser = toolPolls_->browserHostTool();
        arguments.approval = [weak](const std::string& runId, std::int64_t generation, const std::string& tool,
                                    const Json& input) {
            // The authorization call below returns only with a decision, so waiting for it on the
            // main thread would hold up the thread that has to show the question. Such a call is
            // refused at once.
            if (dispatch::isMainThread()) return false;
            std::shared_ptr<DesktopToolPermissionsSeam> permissions;
            {
                // The runtime is set once, at attach, before it can run
                // anything; the host is not kept while the user decides.
                auto host = weak.lock();
                // A run the runtime does not know, or no longer knows, is refused without asking
                // the user.
                if (!host || !host->publicRuntime_ || !host->publicRuntime_->contains(runId)) return false;
                // This strong pointer keeps the permission component alive during the wait, after
                // the host reference has ended with the block.
                permissions = host->toolPermissions_;
            }
            return permissions->requestRunToolAuthorization(runId, generation, tool, input, nullptr);
        };
        arguments.skill = [weak](const std::string& tool, const Json& input) -> HostResult<Json> {
            auto host = weak.lock();
            if (!host || !host->hostSkillCatalog_) return Failure<HostError>{HostError(DesktopBridgeError{"HOST_UNAVAILABLE", "Host is unavailable."})};
            // A missing key becomes an empty string and is passed to the catalog, which decides
            // what to answer.
            const auto text = [&input](const char* key) { return json::string(input, key).value_or(""); };
            const auto lifted = [](DesktopHostSkillCatalog::Outcome<Json> outcome) -> HostResult<Json> {
                if (!outcome) return Failure<HostError>{HostError::from(ErrorSource::HostSkillCatalog, outcome.error())};
                return std::move(*outcome);
            };
            if (tool == "find_host_skill") return lifted(host->hostSkillCatalog_->findByName(text("name")));
            if (tool == "read_host_skill") {
                auto payload = lifted(host->hostSkillCatalog_->payload(text("id")));
                // A null payload becomes an empty object for this tool alone; the other two pass
                // the catalog's result through. The success test comes first, so a failure is
                // returned unchanged.
                if (payload && payload->is_null()) return Json::object();
                return payload;
            }
            if (tool == "read_host_skill_resource") {
                return lifted(host->hostSkillCatalog_->readResource(text("id"), text("relativePath")));
            }
            return Failure<HostError>{HostError(DesktopBridgeError{"TOOL_NOT_AVAILABLE", "Tool is unavailable."})};
        };
        // Every field has to be filled in before this line, because the arguments are moved away
        // here. The unavailable fallback does not receive them.
        publicRuntime_ = makeOr<UnavailablePublicRuntime>(components_.publicRuntime, std::move(arguments));

        accountBridge_->setOnPublicRevoked([weak] {
            auto host = lockOffMain(weak);
            if (host && host->publicRuntime_) host->publicRuntime_->revoke();
        });
    }
    // In every build, not only the public one: a sign-out narrows the mode
    // to ask and ends every run bound to the host.
    if (accountBridge_) {
        std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
        accountBridge_->setOnSignedOut([weak] {
            onMainWithHost(weak, [](DesktopAgentHost& host) { host.toolPermissions_->applyDefaultToolPermissionMode(); });
        });
    }

    // Until the window is set, `askUser` finds none and answers with nothing, so a question asked
    // before the first attach counts as declined.
    state_.window = window;
    if (cloudBridge_) cloudBridge_->attach(webView);
}

void DesktopAgentHost::setShellServices(DesktopHostShellServices services) {
    // The parameter is moved from here, so the lines below read the stored member.
    shellServices_ = std::move(services);
    confirmationQueue_->setPresentation(shellServices_.prompts, shellServices_.filePanels);
    imageTextBridge_->setPresentation(shellServices_.prompts, shellServices_.filePanels);
}

Result<std::shared_ptr<DesktopSkillStore>, DesktopSkillStoreError> DesktopAgentHost::skillStoreOrError() const {
    // `skillStoreError_` has meaning only while `skillStore_` is null.
    if (!skillStore_) return Failure<DesktopSkillStoreError>{skillStoreError_};
    return skillStore_;
}

bool DesktopAgentHost::handleOAuthCallback(const std::string& url) {
    if (!accountBridge_) return false;
    accountBridge_->handleOAuthCallback(url);
    return false;
}

// Outside the public build the action runs at once, on the caller's thread. In the public build it
// waits for the account client's check. The optional passed back holds the error, so an empty one
// means the device is valid.
void DesktopAgentHost::withCurrentPublicDevice(const std::string& id, std::function<void()> action) {
    if (!bundleFacts_.publicV1) {
        action();
        return;
    }
    if (!accountBridge_) {
        reject(id, signInFirstError());
        return;
    }
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    accountBridge_->validatePublicDevice(
        [weak, id, action = std::move(action)](std::optional<Json> errorObject) {
            auto settle = [weak, id, action, errorObject = std::move(errorObject)] {
                // The host is not checked on this path, so an action that uses it must see to the
                // host's lifetime itself.
                if (!errorObject) return action();
                auto host = weak.lock();
                if (!host) return;
                // Refused before it was handled: a start it held is forgotten.
                host->runs_->startAnswered(id);
                // The error is already a JSON object from the account client, so the reply is put
                // together here and not through `reject`, which takes a `HostError`.
                host->sendToJavaScript(Json{{"id", id}, {"ok", false}, {"error", *errorObject}});
            };
            // The account client answers on the main thread; should one ever
            // answer elsewhere, the page method still runs there.
            if (dispatch::isMainThread()) {
                settle();
            } else {
                dispatch::main().async(std::move(settle));
            }
        });
}

// --- Hooks of other subsystems -------------------------------------------

void DesktopAgentHost::closeRunApprovals(const std::string& runId, std::int64_t generation) {
    runRecords_->closeRunApprovals(runId, generation);
}

// Questions to the user.
void DesktopAgentHost::askUser(const std::string& key, ConfirmationPrompt prompt,
                               DesktopConfirmationQueueSeam::Current current,
                               std::function<void(std::optional<std::string>)> answer) {
    auto window = state_.window.lock();
    // A question needs both the page and the window. If either is gone, the answer is given before
    // this function returns, so callers must expect `answer` to run inside the call.
    if (state_.webView.expired() || !window) return answer(std::nullopt);
    // `answer` is copied, not moved, because it is needed again below if the queue refuses the
    // request. Only the first button passes on the field text; any other response counts as
    // declined.
    auto completion = [answer](platform::PromptAnswer response) {
        if (response.response == app::DesktopPrompt::kFirstButtonReturn) return answer(std::move(response.fieldText));
        answer(std::nullopt);
    };
    // The queue never answers a request it refused: that one counts as
    // declined here.
    if (!confirmationQueue_->enqueue(key, window, std::move(prompt), std::move(current), std::move(completion))) {
        answer(std::nullopt);
    }
}

}  // namespace velmora
