// The two script forms through which native code hands a JSON text to the
// page: `prefix + text + ");"`, evaluated in the main frame.
//
// They are written as plain calls, `window.f({...});`, rather than optional
// calls, `window.f?.({...});`. JavaScriptCore runs a program of the plain
// shape through its JSON fast path (the literal is read by the JSON parser
// and the function called directly) instead of compiling the literal to
// bytecode, which for a reply of a few kilobytes is most of a round trip.
// Where the page function is missing, the call throws inside the evaluation,
// which nobody observes, so the page sees the same as with an optional call.
#pragma once

#include <string_view>

namespace velmora::page_delivery {

inline constexpr std::string_view kReplyPrefix = "window.__velmoraDesktopAgentReceive(";
inline constexpr std::string_view kEventPrefix = "window.__velmoraDesktopAgentNativeEvent(";
inline constexpr std::string_view kSuffix = ");";

}  // namespace velmora::page_delivery
