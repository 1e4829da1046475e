// Start-up, reload and the launch error; quitting, reopening and links.
#include "app/AppDelegate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "app/LaunchBackground.h"
#include "app/PageZoom.h"
#include "base/CloudOrigin.h"
#include "base/Dispatch.h"
#include "base/PrivateFiles.h"
#include "base/SystemLog.h"
#include "base/Url.h"

namespace velmora::app {

namespace fs = std::filesystem;

namespace {
constexpr const char* kPrivateRuntimeFailed = "The private desktop runtime could not be prepared.";
constexpr const char* kResourcesMissing = "The bundled UI resources are missing.";

// The launch error's detail when the private folder could not serve: the
// first folder on the way to `folder` that is there but cannot be written
// (or is no folder at all), else `fallback`, the failure's own message.
std::string privateFolderTrouble(const fs::path& folder, const std::string& fallback) {
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            // Missing, or below something that is no folder: look further up.
            if ((errno == ENOENT || errno == ENOTDIR) && p.has_parent_path() && p != p.parent_path()) continue;
            return fallback;
        }
        if (!S_ISDIR(st.st_mode)) return "\"" + p.string() + "\" is not a folder.";
        if (::access(p.c_str(), W_OK | X_OK) != 0) {
            return "The folder \"" + p.string() + "\" cannot be written (" + std::strerror(errno) + ").";
        }
        return fallback;
    }
    return fallback;
}

// The remote interface is loaded from the bare origin, its scheme written
// exactly "https".
std::optional<std::string> canonicalCloudURL(std::string_view configured) {
    auto origin = CloudOrigin::parse(configured, CloudOrigin::SchemeCase::exact);
    return origin ? std::optional<std::string>(origin->canonical()) : std::nullopt;
}
}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::make(Environment environment, Components components,
                                               ShellPlatform& platform) {
    return std::make_shared<AppDelegate>(std::move(environment), std::move(components), platform);
}

AppDelegate::AppDelegate(Environment environment, Components components, ShellPlatform& platform)
    : env_(std::move(environment)),
      components_(std::move(components)),
      platform_(platform),
      cloudURL_(canonicalCloudURL(env_.identity.cloudOrigin)) {
    agentBackgroundLaunch_ = std::find(env_.arguments.begin(), env_.arguments.end(), kBackgroundArgument) !=
                             env_.arguments.end();
}

UserDefaults& AppDelegate::defaults() { return env_.defaults ? *env_.defaults : UserDefaults::standard(); }

void AppDelegate::evaluate(const std::string& script) {
    if (webView_) webView_->view().evaluateScript(script);
}

// ---------------------------------------------------------------- start-up

void AppDelegate::applicationWillFinishLaunching() {
    // The desktop has no activation policy and no system titlebar to reach
    // into: the window draws its own controls (see makeWindow).
}

Result<fs::path> AppDelegate::prepareApplicationSupportDirectory() {
    if (!env_.applicationSupportRoot) {
        return fail("FILE_NOT_FOUND", "There is no Application Support folder.");
    }
    const fs::path folder = *env_.applicationSupportRoot / env_.identity.applicationSupportDirectory;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return folder;  // used as it is, whatever its permissions
    // Every missing folder on the way is created owner-only.
    if (auto made = files::ensurePrivateDirectory(folder); !made) {
        return fail("FILE_IO_FAILED", "The private folder could not be created: " + made.error().message);
    }
    return folder;
}

void AppDelegate::applicationDidFinishLaunching() {
    // 1. The activation policy is the desktop's own.
    // 2. The private folder.
    // The detail of a failure says why, naming the folder that cannot be
    // written when that is the cause.
    auto folder = prepareApplicationSupportDirectory();
    if (!folder) {
        const std::string& why = folder.error().message;
        showLaunchError(kPrivateRuntimeFailed,
                        env_.applicationSupportRoot
                            ? privateFolderTrouble(*env_.applicationSupportRoot /
                                                       env_.identity.applicationSupportDirectory,
                                                   why)
                            : why);
        return;
    }
    // Settings an earlier run kept in force but could not save (found in the
    // settings reserve) are saved now, when there is room.
    if (defaults().kept() == UserDefaults::Kept::recorded) {
        if (Status kept = defaults().saveKept(); !kept) {
            systemLog(LogLevel::Warning, "Settings kept in force could not be saved at start: " + kept.error().message);
        }
    }
    // 3. The agent host.
    if (!components_.makeAgentHost) {
        showLaunchError(kPrivateRuntimeFailed);
        return;
    }
    auto host = components_.makeAgentHost(*folder);
    if (!host || !*host) {
        showLaunchError(kPrivateRuntimeFailed,
                        privateFolderTrouble(*folder, host ? std::string() : host.error().message));
        return;
    }
    desktopAgentHost_ = std::move(*host);

    // 4-7. The configuration, and what the host and the browser bridge put in it.
    auto configuration = platform_.makeConfiguration();
    desktopAgentHost_->install(*configuration);
    if (components_.makeBrowserBridge) {
        std::weak_ptr<AppDelegate> weakSelf = weak();
        desktopBrowser_ = components_.makeBrowserBridge(*folder, [weakSelf]() -> std::optional<std::string> {
            auto self = weakSelf.lock();
            if (!self || !self->desktopAgentHost_) return std::nullopt;
            return self->desktopAgentHost_->session().authenticatedUserId();
        });
    }
    if (desktopBrowser_) {
        desktopAgentHost_->setBrowserBridge(desktopBrowser_);
        desktopBrowser_->install(*configuration);
    }

    // 8. The web view.
    auto parts = platform_.makeWebView(*configuration);
    webView_ = std::make_unique<DesktopWebView>(std::move(parts.view), parts.extras, platform_.opener(),
                                                env_.ownApplicationIdentifier, env_.preferredLanguages);
    wireWebView();
    const unsigned background = launch_background::colourFromStored(defaults().value(launch_background::kDefaultsKey));
    webView_->view().setUserAgent(env_.identity.userAgent);
    webView_->view().setZoom(page_zoom::fromStored(defaults().value(page_zoom::kDefaultsKey)));
    webView_->view().setUnderPageBackground(background);

    // 9-10. The window, its content and the launch cover.
    auto windowParts =
        platform_.makeWindow(*webView_, ShellPlatform::WindowOptions{kContentSize, kMinimumSize, env_.identity.windowTitle,
                                                                  background});
    window_ = std::move(windowParts.window);
    shellWindow_ = windowParts.shell;
    if (shellWindow_) {
        shellWindow_->showLaunchCover(background);
        launchCover_ = true;
    }
    {
        std::weak_ptr<AppDelegate> weakSelf = weak();
        window_->setCloseRequestHandler([weakSelf] {
            auto self = weakSelf.lock();
            return self ? self->windowShouldClose() : true;
        });
    }

    // 11. Window-control layout and the window's events.
    if (shellWindow_) {
        std::weak_ptr<AppDelegate> weakSelf = weak();
        shellWindow_->setLayoutChangedHandler([weakSelf] {
            if (auto self = weakSelf.lock()) self->windowLayoutChanged();
        });
        shellWindow_->setBecameKeyHandler([weakSelf] {
            if (auto self = weakSelf.lock()) self->applyTrafficLightChrome();
        });
        shellWindow_->setFullScreenHandlers(
            [weakSelf] {
                if (auto self = weakSelf.lock()) self->windowWillEnterFullScreen();
            },
            [weakSelf] {
                if (auto self = weakSelf.lock()) self->windowDidExitFullScreen();
            });
        shellWindow_->setPointerFilter([weakSelf](const platform::PointerEvent& event) {
            auto self = weakSelf.lock();
            return self ? self->windowPointerEvent(event) : platform::PointerDisposition::Dispatch;
        });
    }

    // 12. The host meets the web view and the window.
    desktopAgentHost_->attach(webView_->sharedView(), window_, env_.accountNetwork);
    desktopAgentHost_->setShellServices(shellServices());

    // 13. The external agent interface.
    if (components_.makeAutomationHost) automationHost_ = components_.makeAutomationHost(*webView_, window_, *folder);
    if (automationHost_) {
        if (!automationHost_->restore()) systemLog(LogLevel::Error, "Velmora Agent interface unavailable.");
    }

    // 14. The browser bridge meets the web view and the window.
    if (desktopBrowser_) desktopBrowser_->attach(*webView_, *window_);

    // 15. The host's callbacks.
    {
        std::weak_ptr<AppDelegate> weakSelf = weak();
        desktopAgentHost_->setOnWindowChromeChange([weakSelf](const std::string&) {
            if (auto self = weakSelf.lock()) self->applyTrafficLightChrome();
        });
        desktopAgentHost_->setOnReloadRenderer([weakSelf] {
            if (auto self = weakSelf.lock()) self->reloadRenderer();
        });
    }

    // 16. Menus.
    installMainMenu();

    // 17. Placement.
    positionWindowOnMainScreen();

    // 18. Showing the window.
    if (shellWindow_) {
        if (!agentBackgroundLaunch_) {
            shellWindow_->makeKeyAndOrderFront();
            shellWindow_->orderFrontRegardless();
            platform_.application().activateIgnoringOtherApps();
        } else {
            shellWindow_->orderBack();
        }
    } else {
        window_->show(!agentBackgroundLaunch_);
    }

    // 19. The reveal fallback.
    {
        std::weak_ptr<AppDelegate> weakSelf = weak();
        dispatch::main().asyncAfter(kRevealFallbackSeconds, [weakSelf] {
            if (auto self = weakSelf.lock()) self->revealWindowAfterFirstPaint();
        });
        // 20. Once more on the next turn, when the window has its real size.
        dispatch::main().async([weakSelf] {
            auto self = weakSelf.lock();
            if (!self) return;
            self->positionWindowOnMainScreen();
            self->applyTrafficLightChrome();
            if (!self->agentBackgroundLaunch_ && self->shellWindow_) {
                self->shellWindow_->makeKeyAndOrderFront();
                self->platform_.application().activateIgnoringOtherApps();
            }
        });
    }

    // 21. The interface, then the host.
    loadInterface(true);
}

void AppDelegate::loadInterface(bool startHost) {
    if (!webView_) return;
    if (env_.useRemoteUI == true) {
        if (const auto& url = validatedCloudURL()) {
            // A fresh copy of the interface, and no endless wait for it: a
            // load still going after the time-out ends as a failed one.
            webView_->view().loadUrl(*url, platform::UrlLoadOptions{true, kRemoteInterfaceTimeoutSeconds});
            if (startHost && desktopAgentHost_) desktopAgentHost_->start();
            return;
        }
    }
    if (startHost) {
        if (!env_.resourceFolder) {
            showLaunchError(kResourcesMissing);
            return;
        }
        rendererResourceRoot_ = *env_.resourceFolder / "web";
    }
    if (!rendererResourceRoot_) return;
    webView_->view().loadFile(*rendererResourceRoot_ / "index.html", *rendererResourceRoot_);
    if (startHost && desktopAgentHost_) desktopAgentHost_->start();
}

void AppDelegate::reloadRenderer() { loadInterface(false); }

void AppDelegate::afterWindowShown(std::function<void()> work) {
    if (!work) return;
    if (windowShown_ || !shellWindow_) {
        work();
        return;
    }
    // Work already waits: the wait for the window is under way.
    const bool waiting = !afterWindowShown_.empty();
    afterWindowShown_.push_back(std::move(work));
    if (waiting) return;
    std::weak_ptr<AppDelegate> weakSelf = weak();
    shellWindow_->whenFirstFrameDrawn([weakSelf] {
        if (auto self = weakSelf.lock()) self->windowDidShow();
    });
    // A window the desktop never shows holds nothing up for long.
    dispatch::main().asyncAfter(kWindowShownBoundSeconds, [weakSelf] {
        if (auto self = weakSelf.lock()) self->windowDidShow();
    });
}

void AppDelegate::windowDidShow() {
    if (windowShown_) return;
    windowShown_ = true;
    auto waiting = std::move(afterWindowShown_);
    afterWindowShown_.clear();
    for (auto& work : waiting) work();
}

void AppDelegate::showLaunchError(const std::string& message, const std::string& detail) {
    DesktopPrompt prompt;
    prompt.alertStyle = platform::PromptStyle::Critical;
    prompt.messageText = env_.identity.displayName + " could not open";
    prompt.informativeText = message;
    prompt.detailText = detail;
    prompt.runModal(platform_.prompts());
    requestTermination();
}

DesktopHostShellServices AppDelegate::shellServices() {
    std::weak_ptr<AppDelegate> weakSelf = weak();
    DesktopHostShellServices services;
    services.applyPresentationTheme = [weakSelf](const std::string& theme) {
        const bool dark = theme == "dark";
        DesktopPrompt::presentationAppearance = dark ? platform::PromptAppearance::Dark : platform::PromptAppearance::Light;
        auto self = weakSelf.lock();
        if (self && self->window_) self->window_->setDarkAppearance(dark);
    };
    services.writeClipboardText = [weakSelf](const std::string& text) {
        auto self = weakSelf.lock();
        return self ? self->platform_.clipboard().writeText(text) : false;
    };
    services.opener = &platform_.opener();
    services.openExternalLink = [weakSelf](const std::string& url) {
        if (auto self = weakSelf.lock(); self && self->webView_) self->webView_->openExternalLink(url, std::nullopt);
    };
    // env_ never changes: the item is there whenever these run.
    if (env_.loginItem) {
        services.loginItemSnapshot = [weakSelf]() -> Json {
            auto self = weakSelf.lock();
            return self ? self->env_.loginItem->snapshot() : Json::object();
        };
        services.setLaunchAtLogin = [weakSelf](bool enabled) -> Result<Json> {
            auto self = weakSelf.lock();
            if (!self) return fail("LOGIN_ITEM_FAILED", "The login item could not be updated.");
            return self->env_.loginItem->setEnabled(enabled);
        };
        // The desktop has no settings page for login items: the folder that
        // holds them is shown instead.
        services.openLoginItemsSettings = [weakSelf] {
            auto self = weakSelf.lock();
            if (!self) return;
            std::error_code ec;
            fs::create_directories(self->env_.loginItem->folder(), ec);
            self->platform_.opener().open(Url::fileUrl(self->env_.loginItem->folder()));
        };
    }
    services.takeDroppedFiles = [weakSelf](const std::vector<std::string>& names) -> std::vector<fs::path> {
        auto self = weakSelf.lock();
        return self && self->webView_ ? self->webView_->takeDroppedFiles(names) : std::vector<fs::path>{};
    };
    services.droppedFileDescriptors = [previewer = platform_.imagePreviewer()](const std::vector<fs::path>& files) {
        return DesktopWebView::droppedFileDescriptors(files, *previewer);
    };
    services.applyDragRegion = [weakSelf](double height, const std::vector<platform::Rect>& exclusions,
                                          std::optional<double> contentStartX) {
        auto self = weakSelf.lock();
        if (self && self->webView_) self->webView_->applyDragRegion(height, exclusions, contentStartX);
    };
    services.prompts = &platform_.prompts();
    services.filePanels = &platform_.filePanels();
    services.afterWindowShown = [weakSelf](std::function<void()> work) {
        if (auto self = weakSelf.lock()) self->afterWindowShown(std::move(work));
    };
    return services;
}

// ---------------------------------------------------------------- quit

void AppDelegate::requestTermination() {
    if (applicationShouldTerminate() == TerminateReply::Now) terminate();
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (isTerminating_) return TerminateReply::Later;
    if (!desktopAgentHost_) return TerminateReply::Now;
    // A quit that would lose a narrowing of access says so first, as below.
    if (unsavedSettingsSheet_) {
        platform_.prompts().endSheet(*unsavedSettingsSheet_, DesktopPrompt::kFirstButtonReturn);
        return TerminateReply::Later;
    }
    if (window_ && !unsavedSettingsAccepted_ && quitLosesSettings()) {
        if (!sheetAttached()) confirmQuitWithUnsavedSettings();
        return TerminateReply::Later;
    }
    // A quit that would close the browser tabs unsaved says so first; asked
    // again while it asks, the quit goes on.
    if (unsavedTabsSheet_) {
        platform_.prompts().endSheet(*unsavedTabsSheet_, DesktopPrompt::kFirstButtonReturn);
        return TerminateReply::Later;
    }
    // While another sheet or panel is up the question cannot be asked, so
    // the quit does not go on: the user answers that one first and quits
    // again.
    if (desktopBrowser_ && desktopBrowser_->quitSkipsRecording() && !unsavedTabsAccepted_ && window_) {
        if (!sheetAttached()) confirmQuitWithUnsavedTabs();
        return TerminateReply::Later;
    }
    unsavedTabsAccepted_ = false;
    isTerminating_ = true;
    if (automationHost_) automationHost_->stop();

    std::weak_ptr<AppDelegate> weakSelf = weak();
    auto save = [weakSelf](std::function<void(bool)> done) {
        auto self = weakSelf.lock();
        if (self && self->desktopBrowser_) {
            self->desktopBrowser_->prepareForTermination(std::move(done));
        } else {
            done(true);
        }
    };
    // The agent host's part of the quit; nothing to wait for without one.
    auto hostStep = [weakSelf](auto step) {
        return [weakSelf, step](std::function<void()> done) {
            auto self = weakSelf.lock();
            std::shared_ptr<DesktopShellHost> host = self ? self->desktopAgentHost_ : nullptr;
            if (!host) {
                done();
                return;
            }
            step(*host, std::move(done));
        };
    };
    // The web view's cookies, side by side with the tabs' recording and the
    // shutdown: a flush on a quit that is then refused does no harm.
    auto flush = hostStep([](DesktopShellHost& host, std::function<void()> done) {
        host.prepareForTermination(std::move(done));
    });
    auto shutdown = hostStep([weakSelf](DesktopShellHost& host, std::function<void()> done) {
        host.beginOrderedShutdown([weakSelf, done]() mutable {
            auto self = weakSelf.lock();
            if (self && self->desktopBrowser_) {
                self->desktopBrowser_->shutdown(std::move(done));
            } else {
                done();
            }
        });
    });
    auto reply = [weakSelf](bool allowed) {
        if (auto self = weakSelf.lock()) self->terminationReply(allowed);
    };
    terminationGate_.begin(std::move(flush), std::move(save), std::move(shutdown), std::move(reply));
    return TerminateReply::Later;
}

void AppDelegate::terminationReply(bool allowed) {
    terminationAllowed_ = allowed;
    if (!allowed) {
        isTerminating_ = false;
        if (desktopBrowser_) desktopBrowser_->cancelTerminationPreparation();
        if (window_ && !sheetAttached()) {
            DesktopPrompt prompt;
            prompt.messageText = "无法保存浏览器标签 / Browser tabs could not be saved";
            prompt.informativeText =
                "已取消退出，现有窗口和标签仍保留。请稍后重试。 / Quit was cancelled. The current window and tabs "
                "remain open. Please try again.";
            prompt.addButton("好 / OK");
            showSheet(std::move(prompt));
        }
        return;
    }
    terminate();
}

void AppDelegate::confirmQuitWithUnsavedTabs() {
    DesktopPrompt prompt;
    prompt.alertStyle = platform::PromptStyle::Warning;
    prompt.messageText = "浏览器标签无法保存 / Browser tabs cannot be saved";
    prompt.informativeText =
        "标签恢复文件无法使用，退出后打开的标签不会被保存。 / The tab recovery file cannot be used, so the open "
        "tabs will not be saved when you quit.";
    confirmQuit(std::move(prompt), &AppDelegate::unsavedTabsSheet_, &AppDelegate::unsavedTabsAccepted_);
}

void AppDelegate::confirmQuit(DesktopPrompt prompt, std::optional<int> AppDelegate::*sheet,
                              bool AppDelegate::*accepted) {
    prompt.addButton("退出 / Quit");
    prompt.addButton("取消 / Cancel");
    std::weak_ptr<AppDelegate> weakSelf = weak();
    this->*sheet = prompt.beginSheet(platform_.prompts(), [weakSelf, sheet, accepted](platform::PromptAnswer answer) {
        auto self = weakSelf.lock();
        if (!self) return;
        ((*self).*sheet).reset();
        if (answer.response != DesktopPrompt::kFirstButtonReturn) return;
        (*self).*accepted = true;
        self->requestTermination();
    });
}

bool AppDelegate::quitLosesSettings() {
    const auto losing = [this] {
        const UserDefaults::Kept kept = defaults().kept();
        return kept == UserDefaults::Kept::marked || kept == UserDefaults::Kept::unrecorded;
    };
    if (!losing()) return false;
    // The disk may have room again.
    if (Status kept = defaults().saveKept(); !kept) {
        systemLog(LogLevel::Warning, "Settings in force could not be saved before quitting: " + kept.error().message);
    }
    return losing();
}

void AppDelegate::confirmQuitWithUnsavedSettings() {
    DesktopPrompt prompt;
    prompt.alertStyle = platform::PromptStyle::Warning;
    prompt.messageText = "收紧的工具权限无法保存 / Narrowed tool access cannot be saved";
    // Whether the next start knows that a narrowing was lost.
    if (defaults().kept() == UserDefaults::Kept::marked) {
        prompt.informativeText =
            "磁盘已满或无法写入，刚收紧的工具权限只在本次运行中有效。退出后，下次启动时所有工具权限将为“请求批准”；"
            "请释放磁盘空间后再退出，或在下次启动后重新选择。 / The disk is full or cannot be written, so the tool "
            "access you narrowed holds for this run only. If you quit now, the next start puts every tool access "
            "mode at Ask for approval; free some disk space before quitting, or choose again after the next start.";
    } else {
        prompt.informativeText =
            "磁盘已满或无法写入，刚收紧的工具权限只在本次运行中有效。退出后，下次启动将恢复之前更宽的权限；"
            "请释放磁盘空间后再退出，或在下次启动后重新收紧。 / The disk is full or cannot be written, so the tool "
            "access you narrowed holds for this run only. If you quit now, the next start has the earlier, wider "
            "access again; free some disk space before quitting, or narrow it again after the next start.";
    }
    confirmQuit(std::move(prompt), &AppDelegate::unsavedSettingsSheet_, &AppDelegate::unsavedSettingsAccepted_);
}

void AppDelegate::terminate() {
    if (terminated_) return;
    terminated_ = true;
    applicationWillTerminate();
    platform_.application().terminateNow();
}

void AppDelegate::applicationWillTerminate() {
    if (automationHost_) automationHost_->stop();
    if (shellWindow_) {
        shellWindow_->setLayoutChangedHandler(nullptr);
        shellWindow_->setBecameKeyHandler(nullptr);
        shellWindow_->setFullScreenHandlers(nullptr, nullptr);
    }
    if (desktopAgentHost_) desktopAgentHost_->stop();
    // A change in force that could not be saved (a narrowing of tool access
    // on a full disk) is written now if there is room again.
    if (Status kept = defaults().saveKept(); !kept) {
        systemLog(LogLevel::Warning, "Settings in force could not be saved before quitting: " + kept.error().message);
    }
}

bool AppDelegate::windowShouldClose() {
    if (!window_ || terminationAllowed_) return true;
    if (isTerminating_) return false;
    std::weak_ptr<AppDelegate> weakSelf = weak();
    dispatch::main().async([weakSelf] {
        if (auto self = weakSelf.lock()) self->requestTermination();
    });
    return false;
}

bool AppDelegate::applicationShouldHandleReopen() {
    if (window_ && shellWindow_) {
        positionWindowOnMainScreen();
        shellWindow_->orderFrontRegardless();
        shellWindow_->makeKeyAndOrderFront();
        platform_.application().activateIgnoringOtherApps();
    }
    return true;
}

void AppDelegate::openUrls(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        if (!desktopAgentHost_) continue;
        if (desktopAgentHost_->handleOAuthCallback(url)) {
            if (shellWindow_) shellWindow_->makeKeyAndOrderFront();
            platform_.application().activateIgnoringOtherApps();
            return;
        }
    }
}

// ---------------------------------------------------------------- prompts

bool AppDelegate::sheetAttached() const { return platform_.prompts().hasAttachedSheet() || panelsShown_ > 0; }

void AppDelegate::showSheet(DesktopPrompt prompt, std::function<void(platform::PromptAnswer)> completion) {
    prompt.beginSheet(platform_.prompts(), std::move(completion));
}

}  // namespace velmora::app
