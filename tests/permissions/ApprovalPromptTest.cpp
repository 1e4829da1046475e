// The approval prompt as a table: inputs -> message, informative, detail and
// accessory texts, and the buttons of each variant.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Unicode.h"
#include "permissions/DesktopApprovalPrompt.h"

namespace velmora::testing {
namespace {

using approval_prompt::approvalAlert;

// Expected for every tool in the table that uses the generic text, except write and edit, which
// get the narrower file scope below.
const std::string kGeneralScope =
    "本机文件、命令、内置浏览器与应用资料。Quelt JavaScript 可执行本机代码，使用当前用户的文件与网络；并非网页安全沙箱";
const std::string kFileScope = "仅已授权项目内的文件修改";
// Starts with the full stop that closes the scope sentence, which is why the scope strings end
// without one.
const std::string kGenericTail =
    "。\n仅允许本次只覆盖此操作；允许并记住将开启设置 › 本机权限中的相同范围，对当前账号和这台设备生效，重启后保留。可随时撤销。";
const std::string kLibraryTail =
    "\n仅修改这台设备上的文案库；不会发布到外部平台。允许本次任务只在当前任务内有效，修改权限或停止任务后失效。";
const std::string kMcpTail =
    "\n调用由已连接的 MCP 服务执行，可能读取或修改服务中的资料。\n仅允许本次只授权此操作。允许并记住将开启本机工具和已连接 MCP "
    "的完全访问权限，可在设置中撤销。";

// Builds the whole informative text of the generic variant. For "npm test" it gives 目标：npm test,
// then a 范围 line with the scope, then the shared tail.
std::string generic(const std::string& target, const std::string& scope) {
    return "目标：" + target + "\n范围：" + scope + kGenericTail;
}

// One row of the table. An accessory of nullopt means the prompt has none, which differs from an
// empty string: a library write whose record is not an object still has an accessory, with no text
// in it.
struct PromptCase {
    const char* name;
    std::string tool;
    Json input;
    std::string message;
    std::string informative;
    std::string detail;
    std::optional<std::string> accessory;
};

TEST(ApprovalPromptTest, TextsOfTheThreeVariants) {
    const std::string longPath(800, 'p');
    // The MCP display name drops "mcp__", a 12-digit hex server id and a short suffix, so
    // mcp__0123456789ab__search_files_a1b2c3 shows as search_files, while SERVER0000000__X does
    // not fit that form and stays whole. MCP arguments are sorted by key at each level, but an
    // object used as a command summary keeps its input order, b before a. In library writes only
    // the action "create" gives the save wording; a missing action reads as an update. Tags are
    // joined with 、, while a list containing a number falls back to JSON.
    const std::vector<PromptCase> cases = {
        {"bash with a command summary", "bash", Json{{"preview", {{"commandSummary", "npm test"}}}},
         "允许 Velmora 执行 bash？", generic("npm test", kGeneralScope), "", std::nullopt},
        {"write without a preview", "write", Json::object(), "允许 Velmora 执行 write？",
         generic("当前任务", kFileScope), "", std::nullopt},
        {"edit: the path wins over the summary", "edit",
         Json{{"preview", {{"commandSummary", "x"}, {"path", "/w/a.txt"}}}}, "允许 Velmora 执行 edit？",
         generic("/w/a.txt", kFileScope), "", std::nullopt},
        {"a path of 800 characters is cut to 500", "write", Json{{"preview", {{"path", longPath}}}},
         "允许 Velmora 执行 write？", generic(std::string(500, 'p'), kFileScope), "", std::nullopt},
        {"a preview that is not an object", "bash", Json{{"preview", "rm -rf /"}}, "允许 Velmora 执行 bash？",
         generic("当前任务", kGeneralScope), "", std::nullopt},
        {"a numeric path in its plain form", "read", Json{{"preview", {{"path", 12.0}}}},
         "允许 Velmora 执行 read？", generic("12", kGeneralScope), "", std::nullopt},
        {"an object summary as compact JSON", "browser", Json{{"preview", {{"commandSummary", {{"b", 1.5}, {"a", nullptr}}}}}},
         "允许 Velmora 执行 browser？", generic("{\"b\":1.5,\"a\":null}", kGeneralScope), "", std::nullopt},
        {"an unknown tool name as received", "my tool", Json::object(), "允许 Velmora 执行 my tool？",
         generic("当前任务", kGeneralScope), "", std::nullopt},

        {"mcp with server prefix and suffix", "mcp",
         Json{{"tool", "mcp__0123456789ab__search_files_a1b2c3"}, {"arguments", {{"b", 1}, {"a", "x"}}}},
         "允许调用 MCP 工具？", "工具：search_files" + kMcpTail,
         "工具标识：mcp__0123456789ab__search_files_a1b2c3\n参数：\n{\"a\":\"x\",\"b\":1}", std::nullopt},
        {"mcp with a bare prefix", "mcp", Json{{"tool", "mcp__notes"}}, "允许调用 MCP 工具？", "工具：notes" + kMcpTail,
         "工具标识：mcp__notes\n参数：\n{}", std::nullopt},
        {"mcp without a tool id or with odd arguments", "mcp", Json{{"tool", 5}, {"arguments", Json::array({1})}},
         "允许调用 MCP 工具？", "工具：MCP" + kMcpTail, "工具标识：MCP\n参数：\n{}", std::nullopt},
        {"mcp arguments: nested keys sorted, numbers as written by JavaScript", "mcp",
         Json{{"tool", "mcp__SERVER0000000__X"}, {"arguments", {{"z", {{"d", 2.0}, {"c", "/"}}}, {"y", 1e-7}}}},
         "允许调用 MCP 工具？", "工具：SERVER0000000__X" + kMcpTail,
         "工具标识：mcp__SERVER0000000__X\n参数：\n{\"y\":1e-7,\"z\":{\"c\":\"/\",\"d\":2}}", std::nullopt},

        {"app-library create with a title and tags", "app_library_write",
         Json{{"action", "create"}, {"record", {{"tags", {"a", "b"}}, {"title", "周报"}}}}, "保存到文案库？",
         "目标：周报" + kLibraryTail, "", std::string("标题：\n周报\n\n标签：\na、b")},
        {"app-library update with a preview and an empty record", "app_library_write",
         Json{{"targetPreview", "旧文"}, {"targetUpdatedAt", 5}, {"record", Json::object()}}, "更新文案库内容？",
         "目标：文案库" + kLibraryTail, "", std::string("当前文案 · 5：\n旧文\n\n拟修改内容：")},
        {"app-library: the target title wins, every label in order, odd values in plain form", "app_library_write",
         Json{{"action", "update"},
              {"targetTitle", "目标稿"},
              {"targetPreview", "旧"},
              {"record",
               {{"body", "正文内容"}, {"platforms", {"x", 1}}, {"status", nullptr}, {"title", "T"}, {"tags", Json::array()}}}},
         "更新文案库内容？", "目标：目标稿" + kLibraryTail, "",
         std::string("当前文案：\n旧\n\n拟修改内容：\n\n标题：\nT\n\n文案状态：\nnull\n\n标签：\n\n\n适用平台：\n[\"x\",1]\n\n正文：\n正文内容")},
        {"app-library with a record that is not an object", "app_library_write", Json{{"record", "x"}},
         "更新文案库内容？", "目标：文案库" + kLibraryTail, "", std::string("")},
    };
    for (const PromptCase& c : cases) {
        // The rows share the same assertions, so the name is what identifies a failing one.
        SCOPED_TRACE(c.name);
        const ConfirmationPrompt prompt = approvalAlert(c.tool, c.input);
        EXPECT_EQ(prompt.messageText, c.message);
        EXPECT_EQ(prompt.informativeText, c.informative);
        EXPECT_EQ(prompt.detailText, c.detail);
        EXPECT_EQ(prompt.textAccessory, c.accessory);
        // None of the variants asks the user to type anything.
        EXPECT_FALSE(prompt.textField);
    }
}

// Only the third button varies. app_library_write offers approval for the current task, and the
// other names, including the similar app_library and an empty one, offer to remember the choice.
TEST(ApprovalPromptTest, ButtonsAreAlwaysFourInTheirOrder) {
    EXPECT_EQ(approvalAlert("app_library_write", Json::object()).buttons,
              (std::vector<std::string>{"拒绝", "仅允许本次", "允许本次任务", "停止任务"}));
    for (const char* tool : {"mcp", "bash", "browser", "quelt_browser", "app_library", ""}) {
        EXPECT_EQ(approvalAlert(tool, Json::object()).buttons,
                  (std::vector<std::string>{"拒绝", "仅允许本次", "允许并记住", "停止任务"}))
            << tool;
    }
}

TEST(ApprovalPromptTest, LongValuesAreCutByCharactersNotBytes) {
    // 4,000 characters of MCP arguments, each a multi-byte cluster.
    std::string value;
    // Each unit is a thumb plus a skin tone: two code points and eight bytes, but one character. A
    // cut by bytes or code points would therefore end far too early or split a pair.
    for (int i = 0; i < 5000; ++i) value += "👍🏽";
    const ConfirmationPrompt mcp = approvalAlert("mcp", Json{{"arguments", {{"k", value}}}});
    // The uncut JSON. Its opening {"k":" takes 6 of the 4,000 characters, so 3,994 emoji remain
    // and the closing quote and brace are lost.
    const std::string json = "{\"k\":\"" + value + "\"}";
    EXPECT_EQ(mcp.detailText, "工具标识：MCP\n参数：\n" + unicode::truncateGraphemes(json, 4000));
    // Checks the length separately from the text. The counts can be added because the label ends
    // in a newline, which never merges with the character after it. The label itself is not part
    // of the 4,000.
    EXPECT_EQ(unicode::graphemeCount(mcp.detailText), unicode::graphemeCount("工具标识：MCP\n参数：\n") + 4000);

    // A path of a megabyte shows its first 500 characters.
    std::string path;
    // Each character takes three bytes in UTF-8, so the path is 750,000 bytes long and the cut
    // keeps the first 1,500 of them.
    for (int i = 0; i < 250'000; ++i) path += "路";
    const ConfirmationPrompt write = approvalAlert("write", Json{{"preview", {{"path", path}}}});
    EXPECT_EQ(write.informativeText, generic(unicode::truncateGraphemes(path, 500), kFileScope));
}

// A string on its own is shown without quotes, and other values appear as JavaScript would write
// them.
TEST(ApprovalPromptTest, PlainTextForms) {
    using approval_prompt::plainText;
    EXPECT_EQ(plainText(Json("text")), "text");
    EXPECT_EQ(plainText(Json(5)), "5");
    // One past the range in which a double holds every integer, so the digits survive only if
    // integers are printed without a conversion to double.
    EXPECT_EQ(plainText(Json(-9007199254740993LL)), "-9007199254740993");
    // A whole-number double loses its fraction, so 100.0 and 100 look the same.
    EXPECT_EQ(plainText(Json(100.0)), "100");
    EXPECT_EQ(plainText(Json(0.1)), "0.1");
    EXPECT_EQ(plainText(Json(true)), "true");
    EXPECT_EQ(plainText(Json(nullptr)), "null");
    // Inside an array a string keeps its quotes, because the whole value is written as compact
    // JSON.
    EXPECT_EQ(plainText(Json::array({1, "a", Json::object()})), "[1,\"a\",{}]");
}

}  // namespace
}  // namespace velmora::testing
