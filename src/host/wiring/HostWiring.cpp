/*
 * Fills the agent host's `Components` with factories and then builds the host on them. Small
 * adapters stand between the host's interfaces and the concrete components: they forward calls,
 * turn component results into `HostResult` or error payloads, rewrap callbacks and convert units.
 * The lambdas set up here run later, when the host calls them with a folder, a weak reference to
 * itself or an arguments object. A port is moved into the factory that uses it last and copied
 * where a later one still needs it, so the order of the assignments matters. The updater and the
 * update controller adapter share one controller through a common slot.
 */
#include "host/wiring/HostWiring.h"

#include "account/DesktopAccountBridge.h"
#include "account/DesktopAccountNetwork.h"
#include "account/DesktopAccountRoutes.h"
#include "account/DesktopImageTextBridge.h"
#include "base/Bundle.h"
#include "base/StandardFolders.h"
#include "base/Url.h"
#include "browser/DesktopBrowserDelivery.h"
#include "cloud/DesktopCloudBridge.h"
#include "metered/DesktopLocalTransport.h"
#include "metered/DesktopPublicDiagnostics.h"
#include "metered/runtime/DesktopPublicRuntime.h"
#include "permissions/DesktopConfirmationQueue.h"
#include "permissions/DesktopPermissionGuide.h"
#include "permissions/DesktopWorkspaces.h"
#include "permissions/DesktopToolPermissions.h"
#include "runs/DesktopAcceptanceEvidence.h"
#include "runs/DesktopAppLibraryMutation.h"
#include "runs/DesktopRuns.h"
#include "platform/Notifications.h"
#include "platform/SecretStore.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"
#include "sidecar/DesktopApiKeyPageMethods.h"
#include "sidecar/DesktopProviderCredentialStore.h"
#include "updates/DesktopUpdateFramework.h"
#include "updates/DesktopUpdateInstaller.h"
#include "updates/DesktopUpdriftUpdater.h"
#include "updates/URLSessionUpdateNetworking.h"

namespace velmora {

namespace {

// Puts a concrete supervisor behind the host's interface. `lift` turns the supervisor's own result
// types into `HostResult`; calls that cannot fail are forwarded as they are. Methods dereference
// `supervisor_` without a check, so the adapter must be built on a non-null pointer.
class SupervisorAdapter final : public DesktopAgentSidecarSupervisorSeam {
public:
    explicit SupervisorAdapter(std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor)
        : supervisor_(std::move(supervisor)) {}

    std::string sessionId() const override { return supervisor_->sessionId(); }
    std::int64_t generation() const override { return supervisor_->generation(); }
    HostResult<Json> request(const std::string& action, const Json& payload, double timeoutSeconds,
                             std::optional<std::int64_t> generationOverride, std::size_t maxResponseBytes) override {
        return lift(supervisor_->request(action, payload, timeoutSeconds, generationOverride, maxResponseBytes));
    }
    void setOnEvent(std::function<void(Json)> onEvent) override {
        // An empty callback has to arrive as an empty one. Wrapped in the lambda below it would
        // look set to the supervisor, and the first event would call an empty `std::function`,
        // which throws `std::bad_function_call`.
        if (!onEvent) {
            supervisor_->setOnEvent(nullptr);
            return;
        }
        // The supervisor hands out events by const reference while the host's callback takes its
        // `Json` by value, so each event is copied here and the host may change or keep its own.
        supervisor_->setOnEvent([onEvent = std::move(onEvent)](const Json& event) { onEvent(event); });
    }
    HostResult<void> start() override { return lift(supervisor_->start()); }
    HostResult<void> waitUntilReady(double timeoutSeconds) override {
        return lift(supervisor_->waitUntilReady(timeoutSeconds));
    }
    void stop() override { supervisor_->stop(); }
    HostResult<void> restart() override { return lift(supervisor_->restart()); }
    HostResult<void> stopForUpdate() override { return lift(supervisor_->stopForUpdate()); }
    HostResult<std::int64_t> rotateGeneration() override { return lift(supervisor_->rotateGeneration()); }
    HostResult<Json> reconcileIdleRuns() override { return lift(supervisor_->reconcileIdleRuns()); }
    // Returned without `lift`, unlike its neighbours: the supervisor's result already fits
    // `HostResult<std::string>`.
    HostResult<std::string> prepareOwnerAuthority(std::int64_t generation) override {
        return supervisor_->prepareOwnerAuthority(generation);
    }
    // The key store's failures are already what the page must see.
    HostResult<Json> deleteOwnerAuthority(const std::string& connectionId) override {
        return lift(supervisor_->deleteOwnerAuthority(connectionId));
    }

private:
    // Shared ownership: the supervisor lives at least as long as this adapter, even when the
    // caller drops its own pointer.
    std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor_;
};

// The component behind the host's interface; its errors keep their code and
// message.
class ScheduledTasksAdapter final : public DesktopScheduledTasksSeam {
public:
    explicit ScheduledTasksAdapter(std::shared_ptr<DesktopScheduledTasks> tasks) : tasks_(std::move(tasks)) {}

    void observe(const std::string& runId, const Json& result) override { tasks_->observe(runId, result); }
    void setAvailabilityProvider(std::function<Availability()> provider) override {
        // Clearing the provider is passed on as null, for the same reason as an empty event
        // callback: the wrapper below would count as set and then fail when called.
        if (!provider) {
            tasks_->setAvailabilityProvider(nullptr);
            return;
        }
        // The host's interface and the component each have their own `Availability` type, so the
        // wrapper rebuilds the value field by field. The provider runs anew each time the
        // component asks; nothing is cached here. A field added to one type has to be carried over
        // in this lambda too.
        tasks_->setAvailabilityProvider([provider = std::move(provider)] {
            Availability reported = provider();
            return DesktopScheduledTasks::Availability{std::move(reported.ownerId), reported.runtimeReady};
        });
    }
    void setOnChange(std::function<void(Json)> callback) override { tasks_->setOnChange(std::move(callback)); }
    void setOnDue(std::function<void(Json)> callback) override { tasks_->setOnDue(std::move(callback)); }
    std::optional<files::StoreNotice> fileNotice() const override { return tasks_->fileNotice(); }
    void start() override { tasks_->start(); }
    void stop() override { tasks_->stop(); }
    void interruptDispatched() override { tasks_->interruptDispatched(); }
    // `rendererReady` is passed on as an optional, so "not stated" stays distinct from false on
    // its way to the component.
    void setAvailability(std::optional<std::string> ownerId, bool runtimeReady,
                         std::optional<bool> rendererReady) override {
        tasks_->setAvailability(std::move(ownerId), runtimeReady, rendererReady);
    }
    void rendererDidTerminate() override { tasks_->rendererDidTerminate(); }
    Json snapshot(const std::optional<std::string>& ownerId) override { return tasks_->snapshot(ownerId); }
    Json rendererDidLoad(const std::optional<std::string>& ownerId) override { return tasks_->rendererDidLoad(ownerId); }
    HostResult<Json> save(const Json& task, const std::string& ownerId) override {
        return lifted(tasks_->save(task, ownerId));
    }
    HostResult<Json> setEnabled(const std::string& taskId, bool enabled, const std::string& ownerId) override {
        return lifted(tasks_->setEnabled(taskId, enabled, ownerId));
    }
    HostResult<Json> remove(const std::string& taskId, const std::string& ownerId) override {
        return lifted(tasks_->remove(taskId, ownerId));
    }
    HostResult<Json> runNow(const std::string& taskId, const std::string& ownerId) override {
        return lifted(tasks_->runNow(taskId, ownerId));
    }
    HostResult<void> failBeforeDispatch(const std::string& runId, const std::string& ownerId, const std::string& code,
                                        const std::string& status) override {
        return lifted(tasks_->failBeforeDispatch(runId, ownerId, code, status));
    }
    HostResult<void> markDispatch(const Json& request, const std::string& ownerId, std::int64_t generation) override {
        return lifted(tasks_->markDispatch(request, ownerId, generation));
    }
    void dispatchUnconfirmed(const std::string& runId) override { tasks_->dispatchUnconfirmed(runId); }
    bool containsRun(const std::string& runId) const override { return tasks_->containsRun(runId); }
    bool wasDispatched(const std::string& runId) const override { return tasks_->wasDispatched(runId); }

private:
    // One place where the fallible task calls get their error source. Going through here instead
    // of calling `lift` directly keeps `ErrorSource::ScheduledTasks` on every one of them; `T` is
    // `Json` for calls that answer with data and `void` for the dispatch bookkeeping.
    template <class T>
    static HostResult<T> lifted(ScheduledTasksResult<T> result) {
        return lift(std::move(result), ErrorSource::ScheduledTasks);
    }

    std::shared_ptr<DesktopScheduledTasks> tasks_;
};

// The store's failures are already what the page must see.
HostResult<Json> pageResult(Result<Json> result) { return lift(std::move(result), ErrorSource::ProviderCredential); }

// Holds no state of its own: each method forwards to static functions, so two instances act on the
// same underlying store, and destroying one clears nothing. Session keys go away through
// `clearSessionUserApiKeys`, not through the adapter's lifetime.
class CredentialStore final : public DesktopProviderCredentialStoreSeam {
public:
    std::string persistentCredentialStorage() const override {
        return DesktopProviderCredentialStore::persistentCredentialStorage();
    }
    HostResult<Json> handleProviderCredential(std::string_view method, const Json& arguments) override {
        return pageResult(DesktopApiKeyPageMethods::handleProviderCredential(method, arguments));
    }
    HostResult<Json> revealUserApiKey(const Json& arguments, const std::filesystem::path& authorityDirectory) override {
        // The page's raw arguments first go through `revealRequest`, and what that yields is used
        // for the reveal. `authorityDirectory` comes from the host as a separate parameter, not
        // out of the page's arguments.
        return pageResult(DesktopApiKeyPageMethods::revealUserApiKey(DesktopApiKeyPageMethods::revealRequest(arguments),
                                                                     authorityDirectory));
    }
    void clearSessionUserApiKeys() override { DesktopProviderCredentialStore::clearSessionUserApiKeys(); }
};

// The account client as the host sees it: failures become their error
// objects here.
class AccountBridgeAdapter final : public DesktopAccountBridgeSeam {
public:
    explicit AccountBridgeAdapter(std::shared_ptr<DesktopAccountBridge> bridge) : bridge_(std::move(bridge)) {}

    bool hasAuthenticatedSession() const override { return bridge_->hasAuthenticatedSession(); }
    std::optional<std::string> authenticatedUserId() const override { return bridge_->authenticatedUserId(); }
    std::optional<ResourceSession> authenticatedResourceSession() const override {
        return bridge_->authenticatedResourceSession();
    }
    bool isCurrentResourceSession(const ResourceSession& session) const override {
        return bridge_->isCurrentResourceSession(session);
    }
    // The optional is handed through unchanged; a caller has to treat an empty answer separately
    // from false.
    std::optional<bool> isCurrentResourceSessionOnAnyThread(const ResourceSession& session) const override {
        return bridge_->isCurrentResourceSessionOnAnyThread(session);
    }
    // `input` and `completion` are both moved on. The bridge answers in its own result type, and
    // `answer` turns that into the host's `Answer` before the caller sees it.
    void request(Json input, std::function<void(Answer)> completion) override {
        bridge_->request(std::move(input), answer(std::move(completion)));
    }
    void signIn(const std::string& provider, std::function<void(Answer)> completion) override {
        bridge_->signIn(provider, answer(std::move(completion)));
    }
    // Calls a static function, so the answer depends on the three arguments and not on this
    // adapter's bridge or its session.
    std::optional<std::string> legalDocumentURL(const std::string& kind, const std::optional<std::string>& locale,
                                                const std::string& origin) const override {
        return DesktopAccountBridge::legalDocumentURL(kind, locale, origin);
    }
    void validatePublicDevice(std::function<void(std::optional<Json>)> completion) override {
        // The sense of the optional is easy to reverse: `std::nullopt` reports success, and a
        // `Json` value is the error payload of a failed validation.
        bridge_->validatePublicDevice([completion = std::move(completion)](Result<void, AccountFailure> result) {
            // Tested when the result arrives, not before the call, so a validation asked for
            // without a completion is still carried out and only its answer is dropped.
            if (!completion) return;
            if (result.ok()) return completion(std::nullopt);
            completion(DesktopAccountBridge::errorPayload(result.error()));
        });
    }
    void notePublicDeviceActivity() override { bridge_->notePublicDeviceActivity(); }
    bool handleOAuthCallback(const std::string& url) override { return bridge_->handleOAuthCallback(url); }
    void setOnPublicRevoked(std::function<void()> callback) override { bridge_->setOnPublicRevoked(std::move(callback)); }
    void setOnSignedOut(std::function<void()> callback) override { bridge_->setOnSignedOut(std::move(callback)); }

private:
    // Builds the completion shared by `request` and `signIn`. A success moves the value out of the
    // result, which is why the lambda takes the result by value; a failure is turned into the
    // payload of `errorPayload` and wrapped as `Failure<Json>`, so the host never handles the
    // account client's own error type. An empty completion is tolerated and the result is
    // discarded.
    static DesktopAccountBridge::Completion answer(std::function<void(Answer)> completion) {
        return [completion = std::move(completion)](AccountResult result) {
            if (!completion) return;
            if (result.ok()) return completion(std::move(result.value()));
            completion(Failure<Json>{DesktopAccountBridge::errorPayload(result.error())});
        };
    }

    std::shared_ptr<DesktopAccountBridge> bridge_;
};

// The store keeps seconds since 1970; the host counts milliseconds.
class DiagnosticsAdapter final : public DesktopPublicDiagnosticsSeam {
public:
    // Every method with a time takes milliseconds and has to pass it through `seconds` before it
    // reaches the store. An unconverted value would lie a thousand times too far from 1970 and
    // would not compare with the stored events.
    DiagnosticsAdapter(const std::filesystem::path& root, UserDefaults& defaults) : store_(root, defaults) {}

    void record(const Json& event, double nowMillis) override { store_.record(event, seconds(nowMillis)); }
    Json snapshot(double nowMillis) override { return store_.snapshot(seconds(nowMillis)); }
    Result<Json> setEnabled(bool enabled, double nowMillis) override {
        return store_.setEnabled(enabled, seconds(nowMillis));
    }
    Json recent(std::int64_t limit, const std::optional<std::string>& cursor, const std::optional<std::string>& runId,
                double nowMillis) override {
        return store_.recent(limit, cursor, runId, seconds(nowMillis));
    }
    std::filesystem::path folderURL() const override { return store_.folderURL(); }

private:
    // Division in `double`, so fractions of a second survive: 1500 gives 1.5 and 250 gives 0.25,
    // where integer division would give 1 and 0.
    static double seconds(double millis) { return millis / 1000; }
    DesktopPublicDiagnostics store_;
};

// The update driver behind the host's interface. The driver lives on the
// heap: its framework keeps a reference to it.
class UpdriftUpdaterAdapter final : public DesktopUpdriftUpdaterSeam {
public:
    explicit UpdriftUpdaterAdapter(std::unique_ptr<DesktopUpdriftUpdater> driver) : driver_(std::move(driver)) {}

    Json snapshot() const override { return driver_->snapshot(); }
    void setOnChange(std::function<void(Json)> callback) override {
        // Null is forwarded as null; the wrapper on the next line would hide an empty callback
        // from the driver.
        if (!callback) return driver_->setOnChange(nullptr);
        driver_->setOnChange([callback = std::move(callback)](const Json& snapshot) { callback(snapshot); });
    }
    void start() override { driver_->start(); }
    std::string state() const override { return driver_->state(); }
    void check() override { driver_->check(); }
    void download() override { driver_->download(); }
    void install() override { driver_->install(); }
    void cancel() override { driver_->cancel(); }
    Status setAutomaticDownloads(bool enabled) override { return driver_->setAutomaticDownloads(enabled); }

private:
    std::unique_ptr<DesktopUpdriftUpdater> driver_;
};

// The controller behind the host's interface; its callbacks already run on
// the main queue.
class UpdateControllerAdapter final : public DesktopUpdateControllerSeam {
public:
    explicit UpdateControllerAdapter(std::shared_ptr<DesktopUpdateController> controller)
        : controller_(std::move(controller)) {}
    void setOnStateChange(std::function<void()> callback) override {
        // Here the wrapper is installed even for an empty callback, and the emptiness is tested at
        // call time. Clearing the callback therefore leaves a function set on the controller that
        // does nothing. The snapshot is dropped because the host's interface carries only the
        // signal that something changed.
        controller_->setOnStateChange([callback = std::move(callback)](const DesktopUpdateController::Snapshot&) {
            if (callback) callback();
        });
    }
    void setOnUpdateReady(std::function<void()> callback) override {
        // As with state changes, the artifact itself is not passed on; the host learns only that
        // an update is ready.
        controller_->setOnUpdateReady([callback = std::move(callback)](const DesktopUpdateController::Artifact&) {
            if (callback) callback();
        });
    }

private:
    std::shared_ptr<DesktopUpdateController> controller_;
};

// The network settings of the update requests: a test bundle's for a feed
// on a test name (account/DesktopAccountNetwork.h), else the system's.
platform::HttpSessionConfiguration updateNetworkConfiguration() {
    // Each missing step ends in the default settings: no main bundle, no feed entry, or a feed
    // that does not parse as a URL. Only when all three are there is `testNetworkConfiguration`
    // asked about the feed's host, and its empty answer also falls back to the default.
    const std::optional<Bundle> bundle = Bundle::main();
    if (!bundle) return {};
    const auto feed = bundle->info().string(DesktopUpdriftUpdater::kFeedURLKey);
    const auto url = feed ? Url::parse(*feed) : std::nullopt;
    if (!url) return {};
    return testNetworkConfiguration(*bundle, url->host).value_or(platform::HttpSessionConfiguration{});
}

// The signed-manifest controller of this process, made once for both the
// driver's framework and the host.
std::function<std::shared_ptr<DesktopUpdateController>()> updateControllerOf(const ApplicationPorts& ports) {
    // A pointer to a pointer, because `std::function` copies its captures. The outer pointer gives
    // every copy of the returned function the same slot, so the controller made through one copy
    // is found by the others; a directly captured pointer would give each copy its own. The slot
    // has no lock, so the copies must be called on one thread. It also owns the controller, which
    // lives at least as long as any copy of the function.
    auto made = std::make_shared<std::shared_ptr<DesktopUpdateController>>();
    return [made, makeHttpClient = ports.makeHttpClient, archives = ports.zipArchives] {
        if (*made) return *made;
        std::shared_ptr<updates::DesktopUpdateNetworking> networking;
        // Without an HTTP client factory `networking` stays null and is handed to the
        // configuration like that; the controller is still made.
        if (makeHttpClient) {
            // The networking object receives a maker, not a client. The feed's network settings
            // are read when that maker runs, so making the controller creates no HTTP client at
            // this point.
            networking = std::make_shared<updates::URLSessionUpdateNetworking>(
                std::function<std::shared_ptr<platform::HttpClient>()>(
                    [makeHttpClient] { return makeHttpClient(updateNetworkConfiguration()); }));
        }
        auto configuration = DesktopUpdateController::Configuration::fromMainBundle(std::move(networking), archives);
        // Has to come after `fromMainBundle`, which supplies the public key, and before the
        // configuration is moved into `make`. The verifier thus uses the same key that the
        // configuration holds.
        configuration.codeSignature =
            std::make_shared<updates::CodeSealVerifier>(configuration.trustedEd25519PublicKey.value_or(""));
        *made = DesktopUpdateController::make(std::move(configuration));
        return *made;
    };
}

}  // namespace

// `supervisor` must not be null, since the adapter calls through it unchecked.
std::shared_ptr<DesktopAgentSidecarSupervisorSeam> hostSupervisor(
    std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor) {
    return std::make_shared<SupervisorAdapter>(std::move(supervisor));
}

// Takes the ports by value so that it can move them out one by one. When adding a factory, check
// whether a later line still reads the same port: moving it too early leaves the later factory
// with an empty pointer or an unspecified `std::function`.
DesktopAgentHost::Components applicationHostComponents(ApplicationPorts ports) {
    DesktopAgentHost::Components components;
    components.supervisor =
        [](const std::filesystem::path& applicationSupport) -> HostResult<std::shared_ptr<DesktopAgentSidecarSupervisorSeam>> {
        // A supervisor that cannot be created is reported as a `HostError` instead of a null
        // pointer, so the host's construction can tell why it failed.
        auto made = DesktopAgentSidecarSupervisor::create(applicationSupport);
        if (!made) return Failure<HostError>{HostError(made.error())};
        return hostSupervisor(std::move(*made));
    };
    // Built once, while the host is constructed: the keyring is installed
    // then, before any page call can reach the store.
    components.cloudBridge = cloudBridgeFactory(ports.secretStore, ports.makeHttpClient);
    // The last use of `ports.secretStore`, hence the move. The cloud bridge factory took its copy
    // just before; with the two assignments swapped it would receive a null store.
    components.credentialStore = [secretStore = std::move(ports.secretStore)] {
        // Without a keyring port nothing is installed, but the store adapter is still returned, so
        // its methods remain callable.
        if (secretStore) DesktopProviderCredentialStore::installSecretStore(secretStore);
        return std::make_shared<CredentialStore>();
    };
    components.notifications = std::move(ports.notifications);
    // Called twice: the agent browser's delivery, then the app library's.
    components.browserDelivery = []() -> std::shared_ptr<DesktopBrowserDeliverySeam> {
        return browser::DesktopBrowserDelivery::make();
    };
    // `makeHttpClient` is copied because the update controller further down needs it as well; the
    // other two ports end here and are moved. The lambda is not `mutable`, so the captured ports
    // are copied into the environment and the factory can run again.
    components.accountBridge = [makeHttpClient = ports.makeHttpClient,
                                webAuthentication = std::move(ports.webAuthentication),
                                presentMainWindow = std::move(ports.presentMainWindow)](
                                   DesktopAccountBridgeSeam::Arguments arguments) {
        DesktopAccountBridge::Environment environment;
        environment.webView = std::move(arguments.webView);
        environment.window = std::move(arguments.window);
        environment.origin = std::move(arguments.origin);
        environment.networkConfiguration = std::move(arguments.networkConfiguration);
        environment.publicV1 = DesktopAccountBridge::publicV1();
        environment.oauthCallbackScheme = DesktopAccountBridge::oauthCallbackScheme();
        environment.makeHttpClient = makeHttpClient;
        environment.webAuthentication = webAuthentication;
        environment.presentMainWindow = presentMainWindow;
        // The content, source extraction and rankings routes, checked again
        // by the proxy with their bridges' rules.
        environment.contentRoutes = account_routes::contentBridgeRoutes();
        // The metered runtime's request-size contract, read at every use.
        environment.meteredBodyLimit = [](const std::string& path) -> Result<std::optional<std::size_t>> {
            auto contract = DesktopLocalTransport::load();
            if (!contract) return Failure<DesktopBridgeError>{contract.error()};
            // Three outcomes have to stay apart: a contract that does not load is a failure, a
            // path without a usable maximum gives a success holding an empty optional, and
            // otherwise the number of bytes is returned.
            const auto bytes = contract->maximumBytes(path);
            // The sign is tested before the cast to `std::size_t`. A value of -1 would otherwise
            // wrap to the largest size the type can hold; here it gives an empty optional, while
            // 4096 comes back as 4096 and 0 stays a real limit of 0.
            if (!bytes || *bytes < 0) return std::optional<std::size_t>();
            return std::optional<std::size_t>(static_cast<std::size_t>(*bytes));
        };
        return std::shared_ptr<DesktopAccountBridgeSeam>(
            std::make_shared<AccountBridgeAdapter>(DesktopAccountBridge::create(std::move(environment))));
    };
    // Asked for in public builds only, in the Application Support folder.
    components.publicDiagnostics = [](const std::filesystem::path& applicationSupport) {
        return std::make_shared<DiagnosticsAdapter>(applicationSupport, UserDefaults::standard());
    };
    components.confirmationQueue = [] { return DesktopConfirmationQueue::make(); };
    // The file's trouble first; else what the last run kept unsaved and this
    // start put back in force.
    components.settingsRecovery = [] {
        auto notice = UserDefaults::standard().recovery();
        return notice ? notice : UserDefaults::standard().keptNotice();
    };
    components.pdfReader = std::move(ports.pdfReader);
    components.pdfTypesetter = std::move(ports.pdfTypesetter);
    // Set only when both ports are there, since the engine needs an image codec and a recogniser.
    // With either one absent the member keeps the value `Components` gave it.
    if (ports.imageCodec && ports.makeTextRecognizer) {
        components.imageTextBridge = [codec = std::move(ports.imageCodec),
                                      makeRecognizer = std::move(ports.makeTextRecognizer)] {
            // The codec is shared by all bridges, whereas `makeRecognizer` runs on each call, so
            // every bridge owns a recogniser of its own.
            DesktopImageTextBridge::Engine engine{codec, std::shared_ptr<platform::TextRecognizer>(makeRecognizer())};
            return DesktopImageTextBridge::make(std::move(engine));
        };
    }
    // The host is passed on as a weak reference here and in the other factories that need it, so
    // that what it owns does not keep it alive in a cycle.
    components.toolPermissions = [](std::weak_ptr<DesktopAgentHost> host) {
        return DesktopToolPermissions::make(std::move(host), UserDefaults::standard());
    };
    components.runs = [](std::weak_ptr<DesktopAgentHost> host) { return DesktopRuns::make(std::move(host)); };
    // Asked for in public builds only, when the host attaches.
    components.publicRuntime = [browserTool = std::move(ports.browserToolDefinition)](
                                   DesktopPublicRuntimeSeam::Arguments arguments) -> std::shared_ptr<DesktopPublicRuntimeSeam> {
        // A tool definition already in the arguments wins; the port is asked only when there is
        // none. It may itself answer with nothing, and then the runtime is made without a browser
        // tool.
        if (!arguments.browserTool && browserTool) arguments.browserTool = browserTool();
        return DesktopPublicRuntime::make(std::move(arguments));
    };
    // The evidence file is decided once, here, from the marker an outside
    // harness placed before the start.
    components.acceptanceEvidence = [](std::weak_ptr<DesktopAgentHost> weak) -> std::shared_ptr<DesktopAcceptanceEvidenceSeam> {
        // The strong pointer lasts only for this call, while the folder and queue are read from
        // the host. A host that is already gone gives a null component.
        auto host = weak.lock();
        if (!host) return nullptr;
        return std::make_shared<DesktopAcceptanceEvidence>(
            DesktopAcceptanceEvidence::evidenceURL(host->applicationSupportURL()), host->acceptanceEvidenceQueue(),
            [weak](const Json& event) {
                // The callback keeps the weak reference, not `host`, because the evidence object
                // may outlive this call. An event that arrives after the host is gone is dropped.
                if (auto alive = weak.lock()) alive->runReports().recordAcceptanceEvent(event);
            });
    };
    components.libraryMutations = [](const std::filesystem::path& journalFolder) {
        return std::make_shared<DesktopAppLibraryMutation>(journalFolder);
    };
    DesktopScheduledTasks::Environment scheduling;
    scheduling.timeZones = std::move(ports.timeZones);
    scheduling.sleepWake = std::move(ports.sleepWake);
    components.scheduledTasks = scheduledTasksFactory(std::move(scheduling));
    components.workspaces = [](std::weak_ptr<DesktopAgentHost> host) {
        return DesktopWorkspaces::make(std::move(host), UserDefaults::standard());
    };
    if (ports.permissionGuide) {
        components.permissionGuide = [port = std::move(ports.permissionGuide)] {
            // Kept in a named variable so that the pointer to its info stays valid during the
            // call. Without a main bundle, null is passed and `applicationName` decides on the
            // name.
            auto bundle = Bundle::main();
            return DesktopPermissionGuide::make(port, DesktopPermissionGuide::applicationName(
                                                          bundle ? &bundle->info() : nullptr));
        };
    }

    // Reads `makeHttpClient`, and `zipArchives` too, from `ports` after all the moves above, so
    // neither may be moved out earlier. No controller exists yet: whichever of the two factories
    // below runs first makes it.
    auto updateController = updateControllerOf(ports);
    components.updateController = [updateController] {
        // Each call gives a new adapter, but all of them wrap the same controller, so a callback
        // set through one replaces that of another.
        return std::make_shared<UpdateControllerAdapter>(updateController());
    };
    components.updriftUpdater = [updateController, terminate = ports.terminateApplication,
                                 relaunched = ports.relaunchedAfterUpdate] {
        // The framework environment holds the controller strongly, the installer's check only
        // weakly. The installer therefore never prolongs the controller's life.
        std::shared_ptr<DesktopUpdateController> controller = updateController();
        std::weak_ptr<DesktopUpdateController> weak = controller;
        DesktopUpdateInstaller::Environment installing;
        installing.checkBundle = [weak](const std::filesystem::path& bundle,
                                        const DesktopUpdateController::Manifest& manifest) -> updates::UpdateResult<void> {
            auto checks = weak.lock();
            // With the controller gone nobody can check the bundle, so the answer is a failure; an
            // empty success would let an unchecked bundle through to installation.
            if (!checks) return updates::failure(updates::UpdateError::Case::installationAuthorityUnavailable);
            return checks->checkBundle(bundle, manifest);
        };
        // Shared because the framework environment is copied into `makeFramework` and its
        // callbacks are `std::function`s, which must be copyable. All copies install through this
        // one installer.
        auto installer = std::make_shared<DesktopUpdateInstaller>(std::move(installing));
        DesktopUpdateFramework::Environment framework;
        framework.controller = controller;
        framework.installer = [installer](const DesktopUpdateController::InstallationPlan& plan) {
            return installer->install(plan);
        };
        framework.terminateApplication = terminate;
        framework.relaunchedAfterUpdate = relaunched;
        // The two bundle parameters are part of the expected signature and are not used. The
        // environment is captured by value, so the function no longer depends on this lambda's
        // locals when the updater calls it.
        auto makeFramework = [framework](const std::optional<Bundle>&, const std::optional<Bundle>&,
                                         updates::UpdateUserDriver& driver) -> std::unique_ptr<updates::UpdateFramework> {
            return std::make_unique<DesktopUpdateFramework>(driver, framework);
        };
        return std::make_shared<UpdriftUpdaterAdapter>(
            std::make_unique<DesktopUpdriftUpdater>(Bundle::main(), UserDefaults::standard(), makeFramework));
    };
    return components;
}

std::function<std::shared_ptr<DesktopCloudBridgeSeam>(DesktopCloudBridgeSeam::Arguments)> cloudBridgeFactory(
    std::shared_ptr<platform::SecretStore> secretStore,
    std::function<std::shared_ptr<platform::HttpClient>(const platform::HttpSessionConfiguration&)> makeHttpClient) {
    return [secretStore = std::move(secretStore), makeHttpClient = std::move(makeHttpClient)](
               DesktopCloudBridgeSeam::Arguments arguments) -> std::shared_ptr<DesktopCloudBridgeSeam> {
        DesktopCloudBridge::Environment environment;
        platform::HttpSessionConfiguration network = arguments.networkConfiguration.value_or(platform::HttpSessionConfiguration{});
        // Set after the account's network settings are taken over, so the bridge's own transfer
        // and stall limits replace any timeouts in them while the other settings are kept.
        network.timeouts = {DesktopCloudBridge::kTransferSeconds, DesktopCloudBridge::kStallSeconds};
        if (makeHttpClient) environment.http = makeHttpClient(network);
        environment.identity.secrets = secretStore;
        // Read from `arguments` before they are moved into `create` below. The lock path is set
        // for both kinds of build, whether or not the identity file is chosen later.
        environment.identity.creationLock = arguments.applicationSupport / ".cloud-device-id.lock";
        // Isolated validation builds keep their own id, in a private file when
        // the bundle names a plain folder for it.
        const std::optional<Bundle> bundle = Bundle::main();
        if (bundle && bundle->info().boolean("VelmoraIsolatedValidation") == true) {
            const std::string identifier = bundle->identifier();
            // An identifier of `org.example.app` gives the prefix `org.example.app.desktop.`; an
            // empty one gives `app.velmora.validation.desktop.`. The separate prefix keeps the
            // entries of a validation build apart from those under the default one.
            environment.identity.servicePrefix = (identifier.empty() ? "app.velmora.validation" : identifier) + ".desktop.";
            // The bundle's own entry comes first, then the identifier, then the fixed name.
            // `value_or` steps in only for an absent entry; one that is present but empty is
            // passed on as it stands.
            const std::string folder = bundle->info().string("ProductApplicationSupportDirectory")
                                           .value_or(identifier.empty() ? "Velmora" : identifier);
            environment.identity.identityFile = DesktopCloudBridge::deviceIdentityFileURL(applicationSupportRoot(), folder);
        }
        return DesktopCloudBridge::create(std::move(arguments), std::move(environment));
    };
}

DesktopAgentHost::FallibleFactory<DesktopScheduledTasksSeam> scheduledTasksFactory(
    DesktopScheduledTasks::Environment environment) {
    // The captured environment is copied into each `create`, so the factory can be called for more
    // than one folder.
    return [environment = std::move(environment)](
               const std::filesystem::path& folder) -> HostResult<std::shared_ptr<DesktopScheduledTasksSeam>> {
        auto made = DesktopScheduledTasks::create(folder, environment);
        if (!made) {
            // The error is one of two kinds. The component's own error keeps its code; what
            // remains is taken to be a `FolderError`, and `std::get` would throw if the variant
            // ever gained a third kind that is not handled before it.
            if (const auto* error = std::get_if<DesktopScheduledTasksError>(&made.error())) {
                return Failure<HostError>{HostError::from(ErrorSource::ScheduledTasks, *error)};
            }
            return Failure<HostError>{
                HostError(ErrorSource::Other, "FILE_IO_FAILED", std::get<DesktopScheduledTasks::FolderError>(made.error()).message)};
        }
        // The conversion to the interface pointer is spelled out because the language applies only
        // one user-defined conversion implicitly, and wrapping the result in `HostResult` already
        // takes it.
        return std::shared_ptr<DesktopScheduledTasksSeam>(std::make_shared<ScheduledTasksAdapter>(std::move(*made)));
    };
}

HostResult<std::shared_ptr<DesktopShellHost>> makeApplicationAgentHost(const std::filesystem::path& folder,
                                                                       ApplicationPorts ports) {
    auto host = DesktopAgentHost::create(folder, applicationHostComponents(std::move(ports)));
    // A host that cannot be created passes its error on unchanged; on success the pointer is
    // narrowed to the shell's interface, which shares ownership of the same host.
    if (!host) return Failure<HostError>{host.error()};
    return std::shared_ptr<DesktopShellHost>(std::move(host.value()));
}

}  // namespace velmora
