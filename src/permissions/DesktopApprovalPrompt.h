// The prompt that asks the user whether a tool call may run. It only builds
// the prompt: the confirmation queue shows it, and nothing here reads the
// permission policy or keeps state. Any thread.
//
// Three variants by tool name: app-library writes ("app_library_write"), MCP
// tools ("mcp") and every other tool. Each has four buttons, whose order
// fixes the answers the approval decision reads:
//   1000 "拒绝"  1001 "仅允许本次"  1002 "允许并记住" ("允许本次任务" for
//   app-library writes)  1003 "停止任务".
// Inputs come from the sidecar's approval event and the host tools: missing
// or wrongly typed members fall back to the texts given below, never fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "interfaces/DesktopConfirmationQueueSeam.h"

namespace velmora::approval_prompt {

inline constexpr int kDeny = 1000;
inline constexpr int kAllowOnce = 1001;
inline constexpr int kAllowAndRemember = 1002;
inline constexpr int kStopTask = 1003;

// How much of a target (a path or a command summary) is shown, and of the
// MCP arguments, in characters (grapheme clusters).
inline constexpr std::size_t kTargetCharacters = 500;
inline constexpr std::size_t kArgumentsCharacters = 4000;

ConfirmationPrompt approvalAlert(std::string_view tool, const Json& input);

// The plain text of a value: a string as it is; integers and finite numbers
// in their shortest JSON form; "true", "false", "null"; arrays and objects as
// compact JSON.
std::string plainText(const Json& value);

// An MCP tool's name as people see it: without the "mcp__<12 hex>__" server
// prefix, the "_<6 hex>" suffix and a bare "mcp__" prefix.
std::string mcpDisplayName(std::string_view toolId);

}  // namespace velmora::approval_prompt
