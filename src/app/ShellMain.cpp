// The application's composition: the Linux ports behind the shell, the
// components the delegate wires, and the main loop.
#include "app/ShellMain.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/DesktopAccountBridge.h"
#include "account/DesktopAccountNetwork.h"
#include "app/AppDelegate.h"
#include "app/AppIdentity.h"
#include "interfaces/PreferredLanguages.h"
#include "agent_interface/DesktopAutomationHost.h"
#include "base/Bundle.h"
#include "base/Dispatch.h"
#include "base/StandardFolders.h"
#include "base/UserDefaults.h"
#include "browser/DesktopBrowserBridge.h"
#include "chromium/VNBrowserRuntime.h"
#include "host/wiring/HostWiring.h"
#include "updates/DesktopUpdateInstaller.h"
#include "platform/linux/LibsecretSecretStore.h"
#include "platform/linux/LinuxBrowserSurface.h"
#include "platform/linux/LinuxApplication.h"
#include "platform/linux/LibarchiveZipArchives.h"
#include "platform/linux/LinuxHttpClient.h"
#include "platform/linux/LinuxUrlSchemeHandler.h"
#include "platform/linux/LinuxWebAuthentication.h"
#include "platform/linux/LinuxNotifications.h"
#include "platform/linux/LinuxDocuments.h"
#include "platform/linux/LinuxShell.h"
#include "platform/linux/LinuxSleepWake.h"
#include "platform/linux/LinuxTimeZones.h"
#include "platform/linux/LinuxWebView.h"

namespace velmora::app {
namespace {

// The shell's ports on GTK 4 and WebKitGTK.
class LinuxShellPlatform final : public ShellPlatform {
public:
    explicit LinuxShellPlatform(platform::LinuxApplication& application) : application_(application) {}

    std::unique_ptr<platform::WebViewConfiguration> makeConfiguration() override {
        return factory().makeConfiguration();
    }

    // The view itself belongs to the caller; this object remembers it weakly for lookup() and
    // browserSurfaceHost(). The extras stay owned here and go out as a raw pointer, which is good
    // until the next call replaces them or this object ends.
    WebViewParts makeWebView(platform::WebViewConfiguration& configuration) override {
        std::shared_ptr<platform::WebView> view = factory().makeWebView(configuration);
        webViewExtras_ = platform::makeLinuxShellWebView(*view);
        mainWebView_ = view;
        return {view, webViewExtras_.get()};
    }

    // The window goes to the caller as a shared pointer, while its ShellWindow companion stays
    // owned here and is lent out raw. mainWindowActive() reads that companion, which is why it
    // answers false until this has run.
    WindowParts makeWindow(DesktopWebView& webView, const WindowOptions& options) override {
        std::shared_ptr<platform::Window> window = application_.makeWindow();
        window->setTitle(options.title);
        window->setContentSize(options.contentSize);
        window->setMinimumSize(options.minimumSize);
        window->setBackground(options.background);
        window->setContent(webView.view());
        shellWindow_ = platform::makeLinuxShellWindow(webView.view(), options.contentSize);
        return {window, shellWindow_.get()};
    }

    // Built on first use and kept, like the ports below. It gets lookup() rather than a view, so
    // it can be created before the page exists and still find the page later.
    platform::MenuBar& menuBar() override {
        if (!menuBar_) menuBar_ = platform::makeLinuxMenuBar(lookup());
        return *menuBar_;
    }
    platform::PromptPresenter& prompts() override {
        if (!prompts_) prompts_ = platform::makeLinuxPromptPresenter(lookup());
        return *prompts_;
    }
    platform::FilePanels& filePanels() override {
        if (!filePanels_) filePanels_ = platform::makeLinuxFilePanels(lookup());
        return *filePanels_;
    }
    platform::ExternalOpener& opener() override {
        if (!opener_) opener_ = platform::makeLinuxExternalOpener();
        return *opener_;
    }
    std::shared_ptr<platform::ImagePreviewer> imagePreviewer() override {
        if (!previewer_) previewer_ = platform::makeLinuxImagePreviewer();
        return previewer_;
    }
    platform::ShellApplication& application() override {
        if (!shellApplication_) shellApplication_ = platform::makeLinuxShellApplication(application_, lookup());
        return *shellApplication_;
    }
    platform::Clipboard& clipboard() override {
        if (!clipboard_) clipboard_ = platform::makeLinuxClipboard();
        return *clipboard_;
    }
    // Whether the main window has the focus (for notifications).
    bool mainWindowActive() const { return shellWindow_ && shellWindow_->isKeyWindow(); }
    // Where browser views go: above the shell page, inside the main window.
    // Nothing before the window exists.
    platform::BrowserSurfaceHost* browserSurfaceHost() {
        // A call before makeWebView finds no view, returns null and stores nothing, so a later
        // call tries again. Once made, the host is kept and the view is not looked up again.
        if (!browserSurfaces_) {
            if (auto view = mainWebView_.lock()) browserSurfaces_ = platform::makeLinuxBrowserSurfaceHost(*view);
        }
        return browserSurfaces_.get();
    }

private:
    platform::WebViewFactory& factory() {
        if (!factory_) factory_ = std::make_unique<platform::LinuxWebViewFactory>();
        return *factory_;
    }
    // The temporary shared pointer from lock() is gone when the function returns, so the result
    // owns nothing: it is null without a live view, and otherwise valid just as long as someone
    // else holds the view. The closure captures this, so it must not be called after this object
    // is destroyed.
    platform::MainWebViewLookup lookup() {
        return [this]() -> platform::WebView* { return mainWebView_.lock().get(); };
    }

    platform::LinuxApplication& application_;
    std::unique_ptr<platform::WebViewFactory> factory_;
    std::weak_ptr<platform::WebView> mainWebView_;
    std::unique_ptr<platform::ShellWebView> webViewExtras_;
    std::unique_ptr<platform::ShellWindow> shellWindow_;
    std::unique_ptr<platform::MenuBar> menuBar_;
    std::unique_ptr<platform::PromptPresenter> prompts_;
    std::unique_ptr<platform::FilePanels> filePanels_;
    std::unique_ptr<platform::ExternalOpener> opener_;
    std::shared_ptr<platform::ImagePreviewer> previewer_;
    std::unique_ptr<platform::ShellApplication> shellApplication_;
    std::unique_ptr<platform::Clipboard> clipboard_;
    std::unique_ptr<platform::BrowserSurfaceHost> browserSurfaces_;
};

// The agent browser as the delegate and the agent host see it. Its views go
// into the main window's surface host, which exists once the window does.
class BrowserBridgeAdapter final : public ShellBrowserBridge {
public:
    BrowserBridgeAdapter(std::shared_ptr<browser::DesktopBrowserBridge> bridge, LinuxShellPlatform& platform)
        : bridge_(std::move(bridge)), platform_(platform) {}

    void install(platform::WebViewConfiguration& configuration) override { bridge_->install(configuration); }
    // The window parameter is unused, because the surface host is derived from the platform's web
    // view. makeWebView has to have run by now, or the bridge is given a null host.
    void attach(DesktopWebView& webView, platform::Window&) override {
        bridge_->attach(webView.sharedView(), platform_.browserSurfaceHost());
    }
    void prepareForTermination(std::function<void(bool)> completion) override {
        bridge_->prepareForTermination(std::move(completion));
    }
    void cancelTerminationPreparation() override { bridge_->cancelTerminationPreparation(); }
    bool quitSkipsRecording() const override { return bridge_->quitSkipsRecording(); }
    void shutdown(std::function<void()> completion) override { bridge_->shutdown(std::move(completion)); }
    void performAgent(const std::string& runId, const std::string& conversationId, std::int64_t generation,
                      const Json& input, std::function<bool()> current,
                      std::function<void(Json)> completion) override {
        bridge_->performAgent(runId, conversationId, generation, input, std::move(current), std::move(completion));
    }
    Json endAgentRun(const std::string& runId) override { return bridge_->endAgentRun(runId); }
    Json engineNotice() const override { return bridge_->engineNotice(); }

private:
    std::shared_ptr<browser::DesktopBrowserBridge> bridge_;
    LinuxShellPlatform& platform_;
};

// The external agent interface as the delegate sees it.
class AutomationHostAdapter final : public ShellAutomationHost {
public:
    explicit AutomationHostAdapter(std::shared_ptr<DesktopAutomationHost> host) : host_(std::move(host)) {}

    // Splits a failure in two: the detailed description goes to the log, and the delegate gets a
    // fixed code and message. Text from the underlying error therefore never reaches the returned
    // Status.
    Status restore() override {
        auto restored = host_->restore();
        if (restored) return {};
        systemLog(LogLevel::Error, "Velmora Agent interface: " + restored.error().description());
        return fail("AGENT_INTERFACE_UNAVAILABLE", "The external agent interface could not start.");
    }
    void stop() override { host_->stop(); }
    void installCliFromMenu() override { host_->installCliFromMenu(); }

private:
    std::shared_ptr<DesktopAutomationHost> host_;
};

// Makes this executable the desktop's handler of the sign-in callback scheme,
// so the browser can hand the callback back (to the running instance).
void registerSignInCallbackHandler(const Bundle& bundle) {
    // Without an identifier the handler's file would be named just ".desktop", and without an
    // executable path it would have nothing to start, so either gap ends the registration quietly.
    if (bundle.identifier().empty()) return;
    const std::filesystem::path executable = runningExecutable();
    if (executable.empty()) return;
    const auto registered = platform::registerUrlSchemeHandler(
        {bundle.identifier() + ".desktop", AppIdentity::resolve(&bundle.info()).displayName, executable,
         DesktopAccountBridge::oauthCallbackScheme()});
    if (!registered) systemLog(LogLevel::Warning, registered.error().message);
}

}  // namespace

// Wires the application in two stages. Before run(), it creates what must exist outside the main
// loop: the platform, the sign-in port and the browser engine. Inside the startup callback it
// fills the delegate's environment and component factories, creates the delegate, connects the
// application's events to it and launches it. The return value is the status from run(). A run
// without a bundle is possible: the identifier is then empty and the bundle-dependent settings are
// left out.
int runShell(int argc, char** argv) {
    const std::optional<Bundle> bundle = Bundle::main();
    const std::string identifier = bundle ? bundle->identifier() : std::string();
    // One instance per Application Support folder: starting the application
    // again reopens the running one.
    platform::LinuxApplication application(
        {AppIdentity::instanceIdentifier(identifier, applicationSupportRoot(), homeFolder()), true});
    LinuxShellPlatform shellPlatform(application);
    // Lives outside the startup callback because the handlers set there hold weak pointers; a
    // delegate local to that callback would lose this strong reference as soon as startup ended.
    std::shared_ptr<AppDelegate> delegate;
    const std::vector<std::string> arguments(argv, argv + argc);
    // Sign-in pages open in the user's browser; their callbacks come back as
    // links handed to the application.
    auto webAuthentication = std::make_shared<platform::LinuxWebAuthentication>(
        [&shellPlatform](const std::string& url) { return shellPlatform.opener().openUri(url); });
    std::optional<platform::HttpSessionConfiguration> accountNetwork;
    if (bundle) accountNetwork = accountNetworkConfiguration(*bundle);

    // The browser engine: one Chromium for the application, driven over its
    // DevTools pipe, started by the agent browser when a tab first needs a
    // view (its views go into `shellPlatform.browserSurfaceHost()`). Whatever
    // is left of it goes when the engine does, at the end of the run.
    auto browserEnvironment = chromium::VNBrowserRuntime::defaultEnvironment();
    if (bundle) browserEnvironment.resourceFolder = bundle->resourceFolder().value_or(std::filesystem::path());
    // These calls create the file panels and the prompt presenter now, before a web view exists,
    // which works because they are given lookup() instead of the view. The engine borrows raw
    // pointers, so shellPlatform has to outlive it.
    browserEnvironment.filePanels = &shellPlatform.filePanels();
    browserEnvironment.prompts = &shellPlatform.prompts();
    browserEnvironment.images = platform::makeLinuxImagePreviewer();
    std::shared_ptr<chromium::VNBrowserEngine> browserEngine =
        chromium::VNBrowserRuntime::create(std::move(browserEnvironment));

    // Set once the delegate exists; the update framework quits through it.
    auto terminate = std::make_shared<std::function<void()>>();
    // The lambda captures this function's locals by reference, which relies on run() calling it
    // while they are still in scope. Closures created inside it that can run later must not refer
    // to its own locals, such as environment or ports, and capture copies instead.
    const int status = application.run(argc, argv, [&] {
        AppDelegate::Environment environment;
        environment.identity = AppIdentity::resolve(bundle ? &bundle->info() : nullptr);
        if (bundle) {
            environment.useRemoteUI = bundle->info().boolean("VelmoraUseRemoteUI");
            environment.resourceFolder = bundle->resourceFolder();
        }
        environment.applicationSupportRoot = applicationSupportRoot();
        environment.arguments = arguments;
        environment.defaults = &UserDefaults::standard();
        // "org.example.App" becomes "org.example.App.desktop", the same name
        // registerSignInCallbackHandler gives its handler. An empty identifier leaves the field
        // unset.
        if (!identifier.empty()) environment.ownApplicationIdentifier = identifier + ".desktop";
        environment.preferredLanguages = preferredLanguages();
        environment.loginItem = DesktopLoginItem::mainApp();
        environment.accountNetwork = accountNetwork;

        AppDelegate::Components components;
        ApplicationPorts ports;
        ports.secretStore = std::make_shared<platform::LibsecretSecretStore>();
        ports.notifications = std::make_shared<platform::LinuxNotifications>(
            environment.identity.displayName, [&shellPlatform] { return shellPlatform.mainWindowActive(); });
        ports.timeZones = platform::LinuxTimeZoneDatabase::system();
        ports.sleepWake = std::make_shared<platform::LinuxSleepWake>();
        ports.permissionGuide = platform::makeLinuxPermissionGuide();
        ports.makeHttpClient = [](const platform::HttpSessionConfiguration& configuration) {
            return platform::makeLinuxHttpClient(configuration);
        };
        ports.webAuthentication = webAuthentication;
        ports.presentMainWindow = [&shellPlatform] { shellPlatform.application().activateIgnoringOtherApps(); };
        // The definition is read when asked for, not at startup. bundle is copied in, and without
        // one the definition is requested with no folder.
        ports.browserToolDefinition = [bundle]() -> std::optional<Json> {
            return browser::DesktopBrowserBridge::toolDefinition(bundle ? bundle->resourceFolder() : std::nullopt);
        };
        ports.pdfReader = platform::makeLinuxPdfReader();
        ports.pdfTypesetter = platform::makeLinuxPdfTypesetter();
        ports.imageCodec = platform::makeLinuxImageCodec();
        ports.makeTextRecognizer = [] { return platform::makeLinuxTextRecognizer(); };
        // Updates: archives through libarchive; an installation quits the
        // application the way the user would (the delegate exists by then).
        ports.zipArchives = platform::makeLibarchiveZipArchives();
        // Captures the shared holder, not the function in it, which is still empty here. ports is
        // copied into makeAgentHost below before *terminate is assigned, so a copy of the function
        // itself would stay empty for good; through the holder, the copies see the later
        // assignment. A call before that does nothing.
        ports.terminateApplication = [terminate] {
            if (*terminate) (*terminate)();
        };
        ports.relaunchedAfterUpdate =
            std::find(arguments.begin(), arguments.end(), DesktopUpdateInstaller::kRelaunchedArgument) != arguments.end();
        // Takes a copy of ports at this point, so a port assigned further down would not reach the
        // agent host.
        components.makeAgentHost =
            [ports](const std::filesystem::path& folder) -> Result<std::shared_ptr<DesktopShellHost>> {
            auto host = makeApplicationAgentHost(folder, ports);
            if (!host) return fail(host.error().code, host.error().message);
            return std::move(host.value());
        };

        // Each call builds a new bridge, but the bridges share the one engine created above. The
        // prompts, panels, opener and menu bar are borrowed as raw pointers from shellPlatform, so
        // a bridge must not use them after runShell's locals are gone.
        components.makeBrowserBridge = [&shellPlatform, browserEngine, bundle](
                                           const std::filesystem::path& folder,
                                           std::function<std::optional<std::string>()> identity)
            -> std::shared_ptr<ShellBrowserBridge> {
            browser::DesktopBrowserBridge::Environment browser;
            browser.applicationSupport = folder;
            browser.identity = std::move(identity);
            if (bundle) browser.resourceFolder = bundle->resourceFolder();
            browser.engine = browserEngine;
            browser.prompts = &shellPlatform.prompts();
            browser.filePanels = &shellPlatform.filePanels();
            browser.opener = &shellPlatform.opener();
            browser.menuBar = &shellPlatform.menuBar();
            return std::make_shared<BrowserBridgeAdapter>(browser::DesktopBrowserBridge::make(std::move(browser)),
                                                          shellPlatform);
        };

        // languages is copied into the closure here because environment is moved away at
        // AppDelegate::make below.
        components.makeAutomationHost = [&shellPlatform, bundle, languages = environment.preferredLanguages](
                                            DesktopWebView& webView, const std::shared_ptr<platform::Window>& window,
                                            const std::filesystem::path& folder) -> std::shared_ptr<ShellAutomationHost> {
            DesktopAutomationHost::Environment automation;
            automation.webView = webView.sharedView();
            automation.window = window;
            automation.prompts = &shellPlatform.prompts();
            automation.defaults = &UserDefaults::standard();
            automation.preferredLanguages = languages;
            if (bundle) {
                automation.bundleRoot = bundle->root();
                automation.resourceFolder = bundle->resourceFolder();
                automation.info = bundle->info();
            }
            return std::make_shared<AutomationHostAdapter>(
                DesktopAutomationHost::make(std::move(automation), folder));
        };

        // environment and components are moved from and must not be read after this. The handlers
        // below need the delegate to exist, since they take a weak pointer from it.
        delegate = AppDelegate::make(std::move(environment), std::move(components), shellPlatform);
        // Weak, because the handlers are stored in places that last longer than the delegate: a
        // strong copy would keep it alive past the reset after run(). When lock() fails, the event
        // is dropped.
        std::weak_ptr<AppDelegate> weakDelegate = delegate;
        *terminate = [weakDelegate] {
            if (auto d = weakDelegate.lock()) d->requestTermination();
        };
        shellPlatform.application().setQuitRequestHandler([weakDelegate] {
            if (auto d = weakDelegate.lock()) d->requestTermination();
        });
        shellPlatform.application().setReopenHandler([weakDelegate] {
            if (auto d = weakDelegate.lock()) d->applicationShouldHandleReopen();
        });
        // A sign-in under way sees each link first; the delegate then hands
        // them all to the agent host, which declines them.
        shellPlatform.application().setOpenUrlsHandler(
            [weakDelegate, webAuthentication](const std::vector<std::string>& urls) {
                // Each link is offered regardless of whether an earlier one was taken, and the
                // full list still goes to the delegate afterwards.
                for (const std::string& url : urls) webAuthentication->offerOpenedUrl(url);
                if (auto d = weakDelegate.lock()) d->openUrls(urls);
            });
        // The handlers are in place before launching starts, so a quit, reopen or link event
        // arriving during it finds its receiver.
        delegate->applicationWillFinishLaunching();
        delegate->applicationDidFinishLaunching();
        // The sign-in callback's registration reads the desktop's list of
        // applications and writes its handler lists: it waits until the
        // window has shown, and then keeps off the main thread, which is
        // busy with the page (a callback only comes after a sign-in the page
        // starts much later).
        if (bundle) {
            // The block owns a copy of the bundle, and the background task copies it again, so the
            // registration does not depend on runShell's locals when it runs. Without a bundle
            // there is no identifier to register, and the step is skipped.
            delegate->afterWindowShown([own = *bundle] {
                dispatch::global(dispatch::QoS::Utility).async([own] { registerSignInCallbackHandler(own); });
            });
        }
    });
    // The delegate is released before the engine because the bridge factory handed to it holds a
    // share of the engine; in the other order, resetting browserEngine could not drop that share.
    // Both resets happen while shellPlatform is still alive, which matters for the panels and
    // prompts the engine borrowed. If the startup callback did not run, delegate is null and its
    // reset does nothing.
    delegate.reset();
    browserEngine.reset();
    return status;
}

}  // namespace velmora::app
