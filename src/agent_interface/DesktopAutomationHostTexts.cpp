// The interface's native texts, in Chinese and English. The Agent menu takes
// its two titles from here too.
#include <utility>

#include "agent_interface/DesktopAutomationHost.h"

namespace velmora {

namespace {

// Looks up a fixed table by key and picks the Chinese or English column from the stored language,
// or failing that the first preferred one.
struct Text {
    std::string_view key;
    std::string_view chinese;
    std::string_view english;
};

// Rows are filled by position: key, Chinese, English. All three have the same type, so swapped
// texts would still compile. The lookup takes the first row whose key matches exactly.
constexpr Text kTexts[] = {
    {"enable", "启用外部 Agent 接口…", "Enable External Agent Interface…"},
    {"disable", "停用外部 Agent 接口", "Disable External Agent Interface"},
    {"settings", "API 与外部接入设置…", "API & External Access Settings…"},
    {"installCli", "安装 velmora 命令行工具", "Install velmora Command Line Tool"},
    {"cliInstalledTitle", "已安装 velmora 命令行工具", "velmora Command Line Tool Installed"},
    {"cliInstalledDetail", "已链接至 ~/.local/bin/velmora。现在可直接在终端运行 velmora login。",
     "Linked to ~/.local/bin/velmora. You can now run velmora login directly in Terminal."},
    {"cliInstallFailedTitle", "未能安装 velmora 命令行工具", "Could not install velmora Command Line Tool"},
    {"title", "允许其他 Agent 使用 Velmora？", "Let other agents use Velmora?"},
    {"detail",
     "本机 Agent 将能读取和修改本地对话、文案、档案、知识与灵感，并调用已配置模型。模型请求可能产生费用。工作区工具继续遵守原"
     "有批准设置；可随时从 Agent 菜单关闭。",
     "Local Agents can read and modify conversations, works, profiles, knowledge and inspirations, and use configured "
     "models. Model requests may incur charges. Workspace tools keep their existing approval settings. Disable this "
     "interface from the Agent menu at any time."},
    {"cancel", "取消", "Cancel"},
    {"allow", "允许", "Allow"},
    {"failure", "Agent 接口未能启用", "Agent interface could not start"},
    {"retry", "请确认桌面应用可用后重试。", "Check the desktop app, then retry."},
};

}  // namespace

std::string DesktopAutomationHost::text(std::string_view key, const UserDefaults* defaults,
                                        const std::vector<std::string>& preferredLanguages) {
    // Chinese stands when there is neither a stored choice nor a preferred language.
    std::string language = "zh";
    // A stored choice wins outright: with "fr" stored and "en-US" preferred, the text is Chinese.
    if (auto chosen = defaults ? defaults->string(kLanguageDefault) : std::nullopt) {
        language = std::move(*chosen);
    } else if (!preferredLanguages.empty()) {
        // Only the first entry counts, so "fr" followed by "en-US" gives Chinese.
        language = preferredLanguages.front();
    }
    // A case-sensitive prefix test: "en" and "en-GB" give English, "zh-Hans" and "fr" Chinese.
    const bool english = language.starts_with("en");
    for (const auto& entry : kTexts) {
        if (entry.key == key) return std::string(english ? entry.english : entry.chinese);
    }
    // An unknown key comes back as its own text, so a mistyped key shows up on screen instead of
    // failing.
    return std::string(key);
}

std::string DesktopAutomationHost::text(std::string_view key) const {
    // Nothing is cached: the language is worked out again on each call.
    return text(key, env_.defaults, env_.preferredLanguages);
}

}  // namespace velmora
