/*
 * Builds the menu bar as a tree of plain data and turns mode action names back into modes. Small
 * helpers make one item apiece, and build nests them into five top-level submenus whose order is
 * that of the returned vector. Nothing here runs a command: an item carries just an action name
 * for its receiver to act on. The mode items and modeFor read the same kModeItems table, so a row
 * added there shows up in both.
 */
#include "app/MainMenu.h"

#include "agent_interface/DesktopAutomationHost.h"

namespace velmora::app {

using platform::MenuItem;

namespace {

// Fields not passed here, such as enabled and checkable, keep the defaults of MenuItem, so a
// caller that needs others changes the returned item, as build does.
MenuItem action(std::string title, std::string name, std::string shortcut = "", bool registerShortcut = true) {
    MenuItem item;
    item.title = std::move(title);
    item.action = std::move(name);
    item.shortcut = std::move(shortcut);
    item.registerShortcut = registerShortcut;
    return item;
}

MenuItem separator() {
    MenuItem item;
    item.kind = MenuItem::Kind::Separator;
    return item;
}

MenuItem submenu(std::string title, std::vector<MenuItem> children) {
    MenuItem item;
    item.kind = MenuItem::Kind::Submenu;
    item.title = std::move(title);
    item.children = std::move(children);
    return item;
}

// Editing keys stay with the focused widget (the page, or a prompt's text
// field); the menu only shows them.
MenuItem editing(std::string title, std::string name, std::string shortcut) {
    return action(std::move(title), std::move(name), std::move(shortcut), false);
}

}  // namespace

// Compares the text itself, not the pointer: "mode-coding" gives DesktopMode::coding, while a name
// outside the table, such as "quit", gives nothing.
std::optional<DesktopMode> MainMenu::modeFor(std::string_view name) {
    for (const auto& item : kModeItems) {
        if (name == item.action) return item.mode;
    }
    return std::nullopt;
}

std::vector<MenuItem> MainMenu::build(const Texts& texts) {
    MenuItem hideOthers = action("隐藏其他应用", kHideOthers);
    hideOthers.enabled = false;  // the desktop has no such command

    // Ends in a separator because the loop below appends the mode items after it.
    std::vector<MenuItem> agent{
        action("选择工作区…", kChooseWorkspace, "<Control><Shift>o"),
        action("重启本地 Agent", kRestartAgent),
        action(texts.externalAgentSettings, kExternalAgentSettings),
        action(texts.installCli, kInstallCli),
        separator(),
    };
    for (const auto& mode : kModeItems) {
        MenuItem item = action(mode.title, mode.action);
        item.checkable = true;
        // build receives no current mode, so a fresh tree has Chat checked; showing a different
        // mode takes a change to the returned items.
        item.checked = mode.mode == DesktopMode::chat;
        agent.push_back(std::move(item));
    }

    return {
        submenu(texts.windowTitle,
                {
                    action("关于 " + texts.displayName, kAbout),
                    action("设置…", kSettings, "<Control>comma"),
                    separator(),
                    action("隐藏 " + texts.displayName, kHide, "<Control>h"),
                    hideOthers,
                    separator(),
                    action("退出 " + texts.displayName, kQuit, "<Control>q"),
                }),
        submenu("编辑",
                {
                    editing("撤销", kUndo, "<Control>z"),
                    editing("重做", kRedo, "<Control><Shift>z"),
                    separator(),
                    editing("剪切", kCut, "<Control>x"),
                    editing("复制", kCopy, "<Control>c"),
                    editing("粘贴", kPaste, "<Control>v"),
                    editing("全选", kSelectAll, "<Control>a"),
                }),
        submenu("窗口",
                {
                    action("关闭窗口", kCloseWindow, "<Control>w"),
                    action("最小化", kMinimize, "<Control>m"),
                    action("缩放窗口", kZoomWindow),
                    action("切换全屏", kToggleFullScreen, "F11"),
                }),
        submenu("显示",
                {
                    action("放大", kZoomIn, "<Control>plus"),
                    action("缩小", kZoomOut, "<Control>minus"),
                    action("实际大小", kZoomReset, "<Control>0"),
                }),
        submenu("Agent", std::move(agent)),
    };
}

// build does no lookup of its own: the settings and CLI titles are fetched through here beforehand
// and passed to it in Texts.
std::string MainMenu::interfaceText(std::string_view key, const UserDefaults& defaults,
                                    const std::vector<std::string>& preferredLanguages) {
    return DesktopAutomationHost::text(key, &defaults, preferredLanguages);
}

}  // namespace velmora::app
