// The two script forms through which native code hands a JSON text to the
// page, evaluated in the main frame.
//
// They are written as plain calls, `window.f({...});`, rather than optional
// calls, `window.f?.({...});`. JavaScriptCore runs a program of the plain
// shape through its JSON fast path (the literal is read by the JSON parser
// and the function called directly) instead of compiling the literal to
// bytecode, which for a reply of a few kilobytes is most of a round trip.
// Where the page function is missing, the call throws inside the evaluation,
// which nobody observes, so the page sees the same as with an optional call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"

namespace velmora::page_delivery {

inline constexpr std::string_view kReplyPrefix = "window.__velmoraDesktopAgentReceive(";
inline constexpr std::string_view kEventPrefix = "window.__velmoraDesktopAgentNativeEvent(";

// `prefix` (one of the two above) called with `value` written as JSON; none
// when `value` cannot be written (see json::write).
inline std::optional<std::string> script(std::string_view prefix, const Json& value) {
    std::string out;
    out.reserve(prefix.size() + 512);
    out.append(prefix);
    if (!json::appendTo(out, value)) return std::nullopt;
    out.append(");");
    return out;
}

}  // namespace velmora::page_delivery
