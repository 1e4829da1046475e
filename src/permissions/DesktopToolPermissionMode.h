// The tool permission modes, in their order (the order of every list of
// modes): ask before each file change or command, approve workspace writes,
// or full access. Values only; any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/Json.h"

namespace velmora {

enum class DesktopToolPermissionMode { ask, workspace, full };

namespace tool_permission_mode {

inline constexpr DesktopToolPermissionMode defaultMode = DesktopToolPermissionMode::ask;
inline constexpr std::array<DesktopToolPermissionMode, 3> allCases = {
    DesktopToolPermissionMode::ask, DesktopToolPermissionMode::workspace, DesktopToolPermissionMode::full};

// A mode from text as people and older versions wrote it: trimmed of white
// space and line breaks, lower-cased, then matched exactly. Nothing for
// nothing or for any other text.
std::optional<DesktopToolPermissionMode> parse(std::optional<std::string_view> text);
// The mode whose raw value is exactly `raw` (case-sensitive, untrimmed).
std::optional<DesktopToolPermissionMode> fromRawValue(std::string_view raw);

std::string_view rawValue(DesktopToolPermissionMode mode);
std::string_view title(DesktopToolPermissionMode mode);  // Chinese
std::string_view englishTitle(DesktopToolPermissionMode mode);
std::string_view summary(DesktopToolPermissionMode mode);  // Chinese
std::string_view englishSummary(DesktopToolPermissionMode mode);

// {"id", "title", "englishTitle", "summary", "englishSummary"}.
Json catalogEntry(DesktopToolPermissionMode mode);
// The three entries in order.
Json catalog();

}  // namespace tool_permission_mode
}  // namespace velmora
