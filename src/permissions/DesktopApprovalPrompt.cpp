/*
 * Builds the text and buttons of the approval prompt for one tool call. `approvalAlert` picks one
 * of three builders by tool name; each reads the call's JSON input, fills in a
 * `ConfirmationPrompt` by value and passes it through `withButtons`. Missing members are replaced
 * by fixed texts along the way. `plainText` and `mcpDisplayName` turn raw values and tool ids into
 * what the user reads. Apart from two constant tables nothing is kept between calls.
 */
#include "permissions/DesktopApprovalPrompt.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/Unicode.h"

namespace velmora::approval_prompt {

namespace {

// One static object, so that `objectOr` can hand out a reference that outlives the call.
const Json& emptyObject() {
    static const Json empty = Json::object();
    return empty;
}

// The member `key` when it is an object, else an empty object.
const Json& objectOr(const Json& input, std::string_view key) {
    const Json* value = json::object(input, key);
    return value ? *value : emptyObject();
}

// True for an empty text as well, so callers must pass a slice whose length they have checked.
// Uppercase digits do not count.
bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An array whose elements are all strings, joined with "、"; else the plain
// text of the value.
std::string valueText(const Json& value) {
    // An empty array passes this test too and gives an empty text, not "[]"; a mixed array such as
    // ["a", 1] goes on to `plainText` and is shown as JSON.
    if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_string(); })) {
        std::string joined;
        bool first = true;
        for (const Json& element : value) {
            if (!first) joined += "、";
            first = false;
            joined += element.get_ref<const std::string&>();
        }
        return joined;
    }
    return plainText(value);
}

// Only the third label varies. The answer follows a button's position, so adding or reordering one
// here would change what a click means.
ConfirmationPrompt withButtons(ConfirmationPrompt prompt, const char* third) {
    prompt.buttons = {"拒绝", "仅允许本次", third, "停止任务"};
    return prompt;
}

ConfirmationPrompt appLibraryWrite(const Json& input) {
    const Json& record = objectOr(input, "record");
    ConfirmationPrompt prompt;
    // Any action other than "create", including a missing one, is worded as an update.
    prompt.messageText = json::string(input, "action") == std::string("create") ? "保存到文案库？" : "更新文案库内容？";

    // The target's own title comes first, then the title in the record being written, then the
    // library's generic name.
    std::string target = json::string(input, "targetTitle").value_or(json::string(record, "title").value_or("文案库"));
    prompt.informativeText = "目标：" + target +
                             "\n仅修改这台设备上的文案库；不会发布到外部平台。允许本次任务只在当前任务内有效，"
                             "修改权限或停止任务后失效。";

    std::vector<std::string> blocks;
    // The current text is shown only when the input has a preview. Its block ends with the heading
    // for the proposed changes, so the record's fields, appended next, fall under that heading.
    if (auto preview = json::string(input, "targetPreview")) {
        std::string block = "当前文案";
        if (const Json* updated = json::member(input, "targetUpdatedAt")) block += " · " + plainText(*updated);
        blocks.push_back(block + "：\n" + *preview + "\n\n拟修改内容：");
    }
    // The table fixes both which record members are shown and their order, whatever order the JSON
    // has; the body comes last, after the short fields.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLabels = {{
        {"title", "标题"}, {"status", "文案状态"}, {"tags", "标签"}, {"platforms", "适用平台"}, {"body", "正文"}}};
    for (const auto& [key, label] : kLabels) {
        if (const Json* value = json::member(record, key)) {
            blocks.push_back(std::string(label) + "：\n" + valueText(*value));
        }
    }
    std::string accessory;
    // The separator goes in only once there is text, so the accessory never begins with blank
    // lines.
    for (const std::string& block : blocks) {
        if (!accessory.empty()) accessory += "\n\n";
        accessory += block;
    }
    prompt.textAccessory = std::move(accessory);
    return withButtons(std::move(prompt), "允许本次任务");
}

ConfirmationPrompt mcpTool(const Json& input) {
    ConfirmationPrompt prompt;
    prompt.messageText = "允许调用 MCP 工具？";
    json::WriteOptions options;
    // Sorted keys make equal arguments read the same however the caller ordered them.
    options.sortKeys = true;
    options.ecmascriptNumbers = true;
    const std::string arguments = json::write(objectOr(input, "arguments"), options).value_or("{}");
    const std::string toolId = json::string(input, "tool").value_or("MCP");
    prompt.informativeText = "工具：" + mcpDisplayName(toolId) +
                             "\n调用由已连接的 MCP 服务执行，可能读取或修改服务中的资料。\n仅允许本次只授权此操作。"
                             "允许并记住将开启本机工具和已连接 MCP 的完全访问权限，可在设置中撤销。";
    // The full tool id stands here because the informative text has only the shortened name, which
    // two tools may share. The length limit applies to the arguments alone, so the id is never
    // cut.
    prompt.detailText =
        "工具标识：" + toolId + "\n参数：\n" + unicode::truncateGraphemes(arguments, kArgumentsCharacters);
    return withButtons(std::move(prompt), "允许并记住");
}

ConfirmationPrompt otherTool(std::string_view tool, const Json& input) {
    ConfirmationPrompt prompt;
    prompt.messageText = "允许 Velmora 执行 " + std::string(tool) + "？";
    const Json& preview = objectOr(input, "preview");
    std::string target = "当前任务";
    // A path wins over a command summary when the preview has both; with neither, the target stays
    // the current task.
    if (const Json* path = json::member(preview, "path")) {
        target = plainText(*path);
    } else if (const Json* summary = json::member(preview, "commandSummary")) {
        target = plainText(*summary);
    }
    // Only "write" and "edit" get the narrow file scope. Any other tool name, an unknown one too,
    // is described with the broad scope.
    const char* scope = (tool == "write" || tool == "edit")
                            ? "仅已授权项目内的文件修改"
                            : "本机文件、命令、内置浏览器与应用资料。Quelt JavaScript "
                              "可执行本机代码，使用当前用户的文件与网络；并非网页安全沙箱";
    prompt.informativeText = "目标：" + unicode::truncateGraphemes(target, kTargetCharacters) + "\n范围：" + scope +
                             "。\n仅允许本次只覆盖此操作；允许并记住将开启设置 › "
                             "本机权限中的相同范围，对当前账号和这台设备生效，重启后保留。可随时撤销。";
    return withButtons(std::move(prompt), "允许并记住");
}

}  // namespace

ConfirmationPrompt approvalAlert(std::string_view tool, const Json& input) {
    if (tool == "app_library_write") return appLibraryWrite(input);
    if (tool == "mcp") return mcpTool(input);
    return otherTool(tool, input);
}

std::string plainText(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::null: return "null";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case: a value above the int64 range, such as
    // 18446744073709551615, would turn negative there.
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return json::ecmascriptNumber(value.get<double>()).value_or("");
    default: {
        json::WriteOptions options;
        options.ecmascriptNumbers = true;
        return json::write(value, options).value_or("");
    }
    }
}

// Strips in a fixed order: server prefix, suffix, bare prefix. "mcp__0123456789ab__search_a1b2c3"
// loses 5 + 14 = 19 characters, then the last 7, and leaves "search".
std::string mcpDisplayName(std::string_view toolId) {
    std::string_view name = toolId;
    constexpr std::string_view kPrefix = "mcp__";
    // "mcp__" + 12 hex digits + "__": the server's part of the name.
    if (name.size() >= kPrefix.size() + 14 && name.starts_with(kPrefix) &&
        isLowerHex(name.substr(kPrefix.size(), 12)) && name.substr(kPrefix.size() + 12, 2) == "__") {
        name.remove_prefix(kPrefix.size() + 14);
    }
    // "_" + 6 hex digits at the end: a disambiguating suffix.
    if (name.size() >= 7 && name[name.size() - 7] == '_' && isLowerHex(name.substr(name.size() - 6))) {
        name.remove_suffix(7);
    }
    // Reached by ids without a 12-digit server part: "mcp__search" becomes "search".
    if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
    return std::string(name);
}

}  // namespace velmora::approval_prompt
