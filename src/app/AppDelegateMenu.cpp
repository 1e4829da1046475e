// The main menu and its actions.
#include "app/AppDelegate.h"
#include "app/MainMenu.h"
#include "app/PageZoom.h"
#include "base/SystemLog.h"

namespace velmora::app {

namespace {
// Replays the Command+comma shortcut inside the page, so the page's own key handling has to open
// the settings. The event is sent to the body and bubbles, so listeners on the document or the
// window receive it too.
constexpr const char* kSettingsScript =
    "document.body.dispatchEvent(new KeyboardEvent('keydown', {key:',', metaKey:true, bubbles:true}))";
// The optional chaining turns this into a no-op while the page has not yet defined the controller.
constexpr const char* kExternalAgentSettingsScript = "window.Velmora?.ExternalAgentSettingsController?.open()";

// The Edit menu's actions and the commands they send to the focused widget.
constexpr struct {
    const char* action;
    platform::EditingCommand command;
} kEditingActions[] = {
    {MainMenu::kUndo, platform::EditingCommand::Undo},   {MainMenu::kRedo, platform::EditingCommand::Redo},
    {MainMenu::kCut, platform::EditingCommand::Cut},     {MainMenu::kCopy, platform::EditingCommand::Copy},
    {MainMenu::kPaste, platform::EditingCommand::Paste}, {MainMenu::kSelectAll, platform::EditingCommand::SelectAll},
};
}  // namespace

// The texts are looked up once, here, and built into the menu. The callback holds a weak pointer,
// so the installed menu does not keep the delegate alive, and an action arriving after its end is
// dropped.
void AppDelegate::installMainMenu() {
    auto text = [this](const std::string& key) {
        return MainMenu::interfaceText(key, defaults(), env_.preferredLanguages);
    };
    MainMenu::Texts texts{env_.identity.displayName, env_.identity.windowTitle, text("settings"), text("installCli")};
    std::weak_ptr<AppDelegate> weakSelf = weak();
    platform_.menuBar().install(MainMenu::build(texts), [weakSelf](const std::string& action) {
        if (auto self = weakSelf.lock()) self->performMenuAction(action);
    });
}

// Resolves an action in three stages: the editing table, the fixed names, then the mode items
// through modeFor. An action that none of them knows does nothing.
void AppDelegate::performMenuAction(const std::string& action) {
    for (const auto& editing : kEditingActions) {
        if (action != editing.action) continue;
        // The action counts as handled even without a web view or its extras, so the return below
        // stands outside this condition.
        if (webView_ && webView_->extras()) webView_->extras()->executeEditingCommand(editing.command);
        return;
    }
    if (action == MainMenu::kAbout) {
        platform_.application().showAboutPanel(env_.identity.displayName, env_.identity.version);
    } else if (action == MainMenu::kSettings) {
        evaluate(kSettingsScript);
    } else if (action == MainMenu::kHide) {
        if (shellWindow_) shellWindow_->performMiniaturize();
    } else if (action == MainMenu::kQuit) {
        requestTermination();
    } else if (action == MainMenu::kCloseWindow) {
        if (shellWindow_) shellWindow_->performClose();
    } else if (action == MainMenu::kMinimize) {
        if (shellWindow_) shellWindow_->performMiniaturize();
    } else if (action == MainMenu::kZoomWindow) {
        if (shellWindow_) shellWindow_->performZoom();
    } else if (action == MainMenu::kToggleFullScreen) {
        if (shellWindow_) shellWindow_->toggleFullScreen();
    } else if (action == MainMenu::kZoomIn) {
        // The step is added to the view's current zoom, so this needs a web view. Resetting does
        // not: it still stores 1.0 when there is none.
        if (webView_) applyPageZoom(webView_->view().zoom() + page_zoom::kStep);
    } else if (action == MainMenu::kZoomOut) {
        if (webView_) applyPageZoom(webView_->view().zoom() - page_zoom::kStep);
    } else if (action == MainMenu::kZoomReset) {
        applyPageZoom(1.0);
    } else if (action == MainMenu::kChooseWorkspace) {
        if (desktopAgentHost_) desktopAgentHost_->chooseWorkspaceFromNativeMenu();
    } else if (action == MainMenu::kRestartAgent) {
        restartDesktopAgent();
    } else if (action == MainMenu::kExternalAgentSettings) {
        evaluate(kExternalAgentSettingsScript);
    } else if (action == MainMenu::kInstallCli) {
        if (automationHost_) automationHost_->installCliFromMenu();
    } else if (auto mode = MainMenu::modeFor(action)) {
        selectDesktopMode(*mode);
    }
}

// The view and the defaults get the same value, the one page_zoom::applied returns, rather than
// the raw sum from the menu. The view is set first, so a failed save leaves the new zoom on
// screen.
void AppDelegate::applyPageZoom(double value) {
    const double zoom = page_zoom::applied(value);
    if (webView_) webView_->view().setZoom(zoom);
    // The window shows the zoom the user chose; only the next start's would
    // differ, and nobody is waiting for an answer but the log.
    if (Status kept = defaults().set(page_zoom::kDefaultsKey, zoom); !kept) {
        systemLog(LogLevel::Warning, "The page zoom could not be saved: " + kept.error().message);
    }
}

// Asks before restarting. The sheet's answer may come much later, so both the delegate and the
// agent host are looked up again at that time.
void AppDelegate::restartDesktopAgent() {
    DesktopPrompt prompt;
    prompt.alertStyle = platform::PromptStyle::Warning;
    prompt.messageText = "重启本地 Agent？";
    prompt.informativeText = "正在执行的本地工具会停止；当前对话会保留，重连后可以继续。";
    prompt.addButton("取消");
    prompt.addButton("重启");
    std::weak_ptr<AppDelegate> weakSelf = weak();
    showSheet(std::move(prompt), [weakSelf](platform::PromptAnswer answer) {
        auto self = weakSelf.lock();
        // Responses follow the order in which the buttons were added: cancel is kFirstButtonReturn
        // and restart is one above it. Swapping the two addButton calls would make cancel restart
        // the agent.
        if (!self || answer.response != DesktopPrompt::kFirstButtonReturn + 1) return;
        if (self->desktopAgentHost_) self->desktopAgentHost_->restartSidecarFromNativeMenu();
    });
}

// Starts a mode switch and finishes it in the answer callback. The checkmark moves only once the
// host reports success, so after a failure the menu still shows the earlier mode.
void AppDelegate::selectDesktopMode(DesktopMode mode) {
    auto& menu = platform_.menuBar();
    // Disabled until the answer arrives, so that a second switch cannot be chosen from the menu
    // while one is under way.
    for (const auto& item : MainMenu::kModeItems) menu.setEnabled(item.action, false);
    auto answer = [weakSelf = weak(), mode](bool switched) {
        auto self = weakSelf.lock();
        if (!self) return;
        auto& menu = self->platform_.menuBar();
        // Comes before the result is examined, because the items must be usable again after
        // success and failure alike.
        for (const auto& item : MainMenu::kModeItems) menu.setEnabled(item.action, true);
        if (switched) {
            // Sets every item, which also clears the mark of the mode just left.
            for (const auto& item : MainMenu::kModeItems) menu.setChecked(item.action, item.mode == mode);
            return;
        }
        DesktopPrompt prompt;
        prompt.alertStyle = platform::PromptStyle::Warning;
        prompt.messageText = "无法切换 Agent 模式";
        prompt.informativeText = "原模式保持不变。请确认本地 Agent 正常后重试。";
        self->showSheet(std::move(prompt));
    };
    if (!desktopAgentHost_) {
        // Goes through the same callback as a failed switch, which enables the items again and
        // shows the warning.
        answer(false);
        return;
    }
    desktopAgentHost_->setModeFromNativeMenu(std::string(rawValue(mode)), std::move(answer));
}

}  // namespace velmora::app
