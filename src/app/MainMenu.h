// The application's main menu: its tree, titles, shortcuts and action names.
//
// Titles are fixed Chinese texts, except the two items of the external agent
// interface, which follow the interface language. Shortcuts use Control where
// the desktop convention of the original layout uses Command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/UserDefaults.h"
#include "interfaces/DesktopMode.h"
#include "platform/Menu.h"

namespace velmora::app {

class MainMenu {
public:
    struct Texts {
        std::string displayName;
        std::string windowTitle;
        std::string externalAgentSettings;  // interface text "settings"
        std::string installCli;             // interface text "installCli"
    };

    // Action names.
    static constexpr const char* kAbout = "about";
    static constexpr const char* kSettings = "settings";
    static constexpr const char* kHide = "hide";
    static constexpr const char* kHideOthers = "hide-others";
    static constexpr const char* kQuit = "quit";
    static constexpr const char* kUndo = "undo";
    static constexpr const char* kRedo = "redo";
    static constexpr const char* kCut = "cut";
    static constexpr const char* kCopy = "copy";
    static constexpr const char* kPaste = "paste";
    static constexpr const char* kSelectAll = "select-all";
    static constexpr const char* kCloseWindow = "close-window";
    static constexpr const char* kMinimize = "minimize";
    static constexpr const char* kZoomWindow = "zoom-window";
    static constexpr const char* kToggleFullScreen = "toggle-full-screen";
    static constexpr const char* kZoomIn = "page-zoom-in";
    static constexpr const char* kZoomOut = "page-zoom-out";
    static constexpr const char* kZoomReset = "page-zoom-reset";
    static constexpr const char* kChooseWorkspace = "choose-workspace";
    static constexpr const char* kRestartAgent = "restart-agent";
    static constexpr const char* kExternalAgentSettings = "external-agent-settings";
    static constexpr const char* kInstallCli = "install-cli";

    struct ModeItem {
        const char* title;
        DesktopMode mode;
        const char* action;
    };
    static constexpr ModeItem kModeItems[] = {
        {"Chat（无本地工具）", DesktopMode::chat, "mode-chat"},
        {"工作区只读（read / grep / find / ls）", DesktopMode::workspaceReadonly, "mode-workspace-readonly"},
        {"工作区 Agent（每次写入需批准，无 Bash）", DesktopMode::workspaceAgent, "mode-workspace-agent"},
        {"Coding（隔离 Bash）", DesktopMode::coding, "mode-coding"},
    };
    // The mode an action stands for.
    static std::optional<DesktopMode> modeFor(std::string_view action);

    static std::vector<platform::MenuItem> build(const Texts& texts);

    // The external agent interface's menu texts, from the interface's own
    // table in its language (see DesktopAutomationHost::text).
    static std::string interfaceText(std::string_view key, const UserDefaults& defaults,
                                     const std::vector<std::string>& preferredLanguages);
};

}  // namespace velmora::app
