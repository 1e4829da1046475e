/*
 * Checks the menu tree, the desktop modes behind its last menu and the language of interface
 * texts. The tree test flattens what build returns into lists of titles and compares them whole,
 * so order, wording and separators are all fixed. The mode tests tie together a menu action, its
 * enum value and its raw text. The language test keeps its defaults in a temporary folder and
 * changes them step by step, so its order matters.
 */
#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "app/MainMenu.h"
#include "interfaces/DesktopMode.h"

namespace velmora::app {
namespace {

std::vector<std::string> titles(const std::vector<platform::MenuItem>& items) {
    std::vector<std::string> out;
    // A separator becomes "-" and keeps its place, so positions in the expected lists are also
    // valid indices into children.
    for (const auto& item : items) out.push_back(item.kind == platform::MenuItem::Kind::Separator ? "-" : item.title);
    return out;
}

TEST(MainMenu, TreeInOrderWithChineseTitles) {
    auto menus = MainMenu::build({"Velmora", "Velmora Window", "SETTINGS", "CLI"});
    EXPECT_EQ(titles(menus), (std::vector<std::string>{"Velmora Window", "编辑", "窗口", "显示", "Agent"}));
    EXPECT_EQ(titles(menus[0].children), (std::vector<std::string>{"关于 Velmora", "设置…", "-", "隐藏 Velmora",
                                                                   "隐藏其他应用", "-", "退出 Velmora"}));
    EXPECT_EQ(titles(menus[1].children),
              (std::vector<std::string>{"撤销", "重做", "-", "剪切", "复制", "粘贴", "全选"}));
    EXPECT_EQ(titles(menus[2].children), (std::vector<std::string>{"关闭窗口", "最小化", "缩放窗口", "切换全屏"}));
    EXPECT_EQ(titles(menus[3].children), (std::vector<std::string>{"放大", "缩小", "实际大小"}));
    EXPECT_EQ(titles(menus[4].children),
              (std::vector<std::string>{"选择工作区…", "重启本地 Agent", "SETTINGS", "CLI", "-",
                                        "Chat（无本地工具）", "工作区只读（read / grep / find / ls）",
                                        "工作区 Agent（每次写入需批准，无 Bash）", "Coding（隔离 Bash）"}));
    // Only chat starts checked; editing keys stay with the focused widget.
    for (std::size_t i = 5; i < 9; ++i) {
        EXPECT_TRUE(menus[4].children[i].checkable);
        // The four mode entries follow four items and a separator at index 4, so index 5 is the
        // chat entry.
        EXPECT_EQ(menus[4].children[i].checked, i == 5);
    }
    // Index 4 is 复制 (copy), because the separator at index 2 counts.
    EXPECT_FALSE(menus[1].children[4].registerShortcut);
    EXPECT_EQ(menus[0].children[6].shortcut, "<Control>q");
}

TEST(MainMenu, ModeItemsStandForTheFourModesInOrder) {
    std::vector<std::string> raw;
    for (const auto& mode : MainMenu::kModeItems) {
        raw.push_back(std::string(rawValue(mode.mode)));
        EXPECT_TRUE(desktopMode(rawValue(mode.mode)).has_value());
        EXPECT_EQ(MainMenu::modeFor(mode.action), mode.mode);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"chat", "workspace-readonly", "workspace-agent", "coding"}));
    // An action that stands for no mode gives an empty result, not a default mode.
    EXPECT_FALSE(MainMenu::modeFor("quit"));
}

TEST(MainMenu, InterfaceTextsFollowTheInterfaceLanguage) {
    testing::TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    EXPECT_EQ(MainMenu::interfaceText("settings", defaults, {}), "API 与外部接入设置…");
    EXPECT_EQ(MainMenu::interfaceText("settings", defaults, {"en_US"}), "API & External Access Settings…");
    // A preferred language that is neither Chinese nor English gets the Chinese text, as the empty
    // list does above.
    EXPECT_EQ(MainMenu::interfaceText("installCli", defaults, {"de_DE"}), "安装 velmora 命令行工具");
    // From here a stored language outranks the list passed in: en-GB gives English although the
    // list says zh_CN.
    ASSERT_TRUE(defaults.set("VelmoraLanguage", "en-GB").ok());
    EXPECT_EQ(MainMenu::interfaceText("installCli", defaults, {"zh_CN"}), "Install velmora Command Line Tool");
    ASSERT_TRUE(defaults.set("VelmoraLanguage", "zh-Hans").ok());
    EXPECT_EQ(MainMenu::interfaceText("settings", defaults, {"en_US"}), "API 与外部接入设置…");
}

TEST(DesktopMode, ParsesExactlyTheFourRawValues) {
    for (const char* raw : {"chat", "workspace-readonly", "workspace-agent", "coding"}) {
        ASSERT_TRUE(desktopMode(raw)) << raw;
        EXPECT_EQ(rawValue(*desktopMode(raw)), raw);
    }
    // Matching is exact: other case, surrounding spaces, an underscore for the hyphen and empty
    // text are refused.
    for (const char* raw : {"Chat", "CODING", " chat", "chat ", "workspace_agent", ""}) {
        EXPECT_FALSE(desktopMode(raw)) << raw;
    }
}

}  // namespace
}  // namespace velmora::app
