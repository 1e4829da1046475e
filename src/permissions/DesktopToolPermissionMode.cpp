/*
 * Maps each tool permission mode to its stored text and display wording, and stored text back to a
 * mode. One lookup, texts(), feeds everything: the accessors return single fields of it,
 * catalogEntry() puts all five into JSON, and fromRawValue() searches it backwards. Because
 * writing and reading share the same raw field, a mode stored with rawValue() parses back to
 * itself.
 */
#include "permissions/DesktopToolPermissionMode.h"

#include <string>

#include "base/Unicode.h"

namespace velmora::tool_permission_mode {

namespace {

// The views point at string literals, so the accessors can hand them out by value without any
// lifetime concern.
struct Texts {
    std::string_view raw;
    std::string_view title;
    std::string_view englishTitle;
    std::string_view summary;
    std::string_view englishSummary;
};

const Texts& texts(DesktopToolPermissionMode mode) {
    static const Texts ask{"ask", "请求批准", "Ask for approval", "每次修改文件或运行 Bash 前请求批准。",
                           "Ask before each file mutation or Bash invocation."};
    static const Texts workspace{"workspace", "帮我批准", "Approve for me", "工作区内的写入和编辑自动允许；Bash 仍需批准。",
                                 "Auto-approve writes and edits in the workspace; Bash still asks."};
    static const Texts full{
        "full", "完全访问权限", "Full access",
        "自动允许文件工具、内置浏览器、应用资料与本机命令。Quelt JavaScript "
        "可执行本机代码，能访问当前用户的文件、联网及安装软件；仍受 macOS 权限限制。",
        "Auto-approve file tools, embedded browsing, app records and Mac commands. Quelt JavaScript runs local code "
        "with access to your files, network and software installation; macOS permissions still apply."};
    switch (mode) {
    case DesktopToolPermissionMode::ask: return ask;
    case DesktopToolPermissionMode::workspace: return workspace;
    case DesktopToolPermissionMode::full: return full;
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; it gets
    // the wording of the narrowest mode.
    return ask;
}

}  // namespace

// Absent and unknown text give the same empty result, which leaves the fallback to the caller. "
// Full\n" becomes "full" and matches; "full access" matches nothing.
std::optional<DesktopToolPermissionMode> parse(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return fromRawValue(unicode::toLowerAscii(unicode::trim(*text)));
}

std::optional<DesktopToolPermissionMode> fromRawValue(std::string_view raw) {
    // Only modes listed in allCases can be found: one added to the enum and to texts() but not
    // there would never be read back.
    for (DesktopToolPermissionMode mode : allCases) {
        if (texts(mode).raw == raw) return mode;
    }
    return std::nullopt;
}

std::string_view rawValue(DesktopToolPermissionMode mode) { return texts(mode).raw; }
std::string_view title(DesktopToolPermissionMode mode) { return texts(mode).title; }
std::string_view englishTitle(DesktopToolPermissionMode mode) { return texts(mode).englishTitle; }
std::string_view summary(DesktopToolPermissionMode mode) { return texts(mode).summary; }
std::string_view englishSummary(DesktopToolPermissionMode mode) { return texts(mode).englishSummary; }

Json catalogEntry(DesktopToolPermissionMode mode) {
    const Texts& t = texts(mode);
    return Json{{"id", t.raw},
                {"title", t.title},
                {"englishTitle", t.englishTitle},
                {"summary", t.summary},
                {"englishSummary", t.englishSummary}};
}

Json catalog() {
    Json list = Json::array();
    for (DesktopToolPermissionMode mode : allCases) list.push_back(catalogEntry(mode));
    return list;
}

}  // namespace velmora::tool_permission_mode
