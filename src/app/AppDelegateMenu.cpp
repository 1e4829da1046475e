// The main menu and its actions.
#include "app/AppDelegate.h"
#include "app/MainMenu.h"
#include "app/PageZoom.h"

namespace velmora::app {

namespace {
constexpr const char* kSettingsScript =
    "document.body.dispatchEvent(new KeyboardEvent('keydown', {key:',', metaKey:true, bubbles:true}))";
constexpr const char* kExternalAgentSettingsScript = "window.Velmora?.ExternalAgentSettingsController?.open()";
}  // namespace

void AppDelegate::installMainMenu() {
    auto text = [this](const std::string& key) {
        if (components_.interfaceText) return components_.interfaceText(key);
        return MainMenu::interfaceText(key, defaults(), env_.preferredLanguages);
    };
    MainMenu::Texts texts{env_.identity.displayName, env_.identity.windowTitle, text("settings"), text("installCli")};
    std::weak_ptr<AppDelegate> weakSelf = weak();
    platform_.menuBar().install(MainMenu::build(texts), [weakSelf](const std::string& action) {
        if (auto self = weakSelf.lock()) self->performMenuAction(action);
    });
}

void AppDelegate::performMenuAction(const std::string& action) {
    using platform::EditingCommand;
    auto editing = [this](EditingCommand command) {
        if (webView_ && webView_->extras()) webView_->extras()->executeEditingCommand(command);
    };
    if (action == MainMenu::kAbout) {
        platform_.application().showAboutPanel(env_.identity.displayName, env_.identity.version);
    } else if (action == MainMenu::kSettings) {
        evaluate(kSettingsScript);
    } else if (action == MainMenu::kHide) {
        if (shellWindow_) shellWindow_->performMiniaturize();
    } else if (action == MainMenu::kQuit) {
        requestTermination();
    } else if (action == MainMenu::kUndo) {
        editing(EditingCommand::Undo);
    } else if (action == MainMenu::kRedo) {
        editing(EditingCommand::Redo);
    } else if (action == MainMenu::kCut) {
        editing(EditingCommand::Cut);
    } else if (action == MainMenu::kCopy) {
        editing(EditingCommand::Copy);
    } else if (action == MainMenu::kPaste) {
        editing(EditingCommand::Paste);
    } else if (action == MainMenu::kSelectAll) {
        editing(EditingCommand::SelectAll);
    } else if (action == MainMenu::kCloseWindow) {
        if (shellWindow_) shellWindow_->performClose();
    } else if (action == MainMenu::kMinimize) {
        if (shellWindow_) shellWindow_->performMiniaturize();
    } else if (action == MainMenu::kZoomWindow) {
        if (shellWindow_) shellWindow_->performZoom();
    } else if (action == MainMenu::kToggleFullScreen) {
        if (shellWindow_) shellWindow_->toggleFullScreen();
    } else if (action == MainMenu::kZoomIn) {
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
    } else if (MainMenu::modeRawValue(action)) {
        selectDesktopMode(action);
    }
}

void AppDelegate::applyPageZoom(double value) {
    const double zoom = page_zoom::applied(value);
    if (webView_) webView_->view().setZoom(zoom);
    (void)defaults().set(page_zoom::kDefaultsKey, zoom);
}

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
        if (!self || answer.response != DesktopPrompt::kFirstButtonReturn + 1) return;
        if (self->desktopAgentHost_) self->desktopAgentHost_->restartSidecarFromNativeMenu();
    });
}

void AppDelegate::selectDesktopMode(const std::string& action) {
    auto rawValue = MainMenu::modeRawValue(action);
    if (!rawValue) return;
    auto& menu = platform_.menuBar();
    for (const auto& mode : MainMenu::kModeItems) menu.setEnabled(mode.action, false);
    auto answer = [weakSelf = weak(), action](bool switched) {
        auto self = weakSelf.lock();
        if (!self) return;
        auto& menu = self->platform_.menuBar();
        for (const auto& mode : MainMenu::kModeItems) menu.setEnabled(mode.action, true);
        if (switched) {
            for (const auto& mode : MainMenu::kModeItems) menu.setChecked(mode.action, action == mode.action);
            return;
        }
        DesktopPrompt prompt;
        prompt.alertStyle = platform::PromptStyle::Warning;
        prompt.messageText = "无法切换 Agent 模式";
        prompt.informativeText = "原模式保持不变。请确认本地 Agent 正常后重试。";
        self->showSheet(std::move(prompt));
    };
    if (!desktopAgentHost_) {
        answer(false);
        return;
    }
    desktopAgentHost_->setModeFromNativeMenu(*rawValue, std::move(answer));
}

}  // namespace velmora::app
