// The desktop modes, in their order. Raw values are parsed case-sensitively.
//
// Shared by the agent host (its current mode, the sidecar's authority) and
// the application shell (the native menu's mode entries): the host owns the
// mode, the shell only names the entries it asks the host to switch to.
#pragma once

#include <optional>
#include <string_view>

namespace velmora {

enum class DesktopMode { chat, workspaceReadonly, workspaceAgent, coding };

constexpr std::string_view rawValue(DesktopMode mode) {
    switch (mode) {
    case DesktopMode::chat: return "chat";
    case DesktopMode::workspaceReadonly: return "workspace-readonly";
    case DesktopMode::workspaceAgent: return "workspace-agent";
    case DesktopMode::coding: return "coding";
    }
    return "chat";
}

constexpr std::optional<DesktopMode> desktopMode(std::string_view raw) {
    for (DesktopMode m : {DesktopMode::chat, DesktopMode::workspaceReadonly, DesktopMode::workspaceAgent,
                          DesktopMode::coding}) {
        if (rawValue(m) == raw) return m;
    }
    return std::nullopt;
}

}  // namespace velmora
