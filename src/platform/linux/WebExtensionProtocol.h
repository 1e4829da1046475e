// What the UI process and our web-process extension (libvelmora-webext.so)
// say to each other. Shared by both sides; no dependencies.
//
// - Initialisation data, given to every new web process of a web view's
//   context: "(asasas)" = (script message handler names, names of handlers
//   with reply, folders that file loads may read).
// - UI -> page, "velmora.read-access" "(as)": replaces the folders for the
//   web process that shows the page (sent when a file load grants another
//   folder; processes started later take it from the initialisation data).
// - UI -> page, "velmora.handlers" "(asas)": replaces both lists of handler
//   names (a handler added after the web process started); documents created
//   from then on get them.
// - page -> UI, "velmora.script-message" "(ssbss)": a page posted to a handler:
//   (handler name, body as JSON text, posted from the main frame, the frame's
//   document URL, the frame's serialised origin as its own isolated world
//   reads it, e.g. "https://host:8443" or "null"). For a handler with reply
//   the UI process answers the message exactly once with
//   "velmora.script-reply" "(s)": the reply as JSON text, or "" when the
//   handler gave none (the page's promise then rejects).
#pragma once

namespace velmora::platform::webext {

inline constexpr char kInitDataType[] = "(asasas)";
inline constexpr char kHandlersMessage[] = "velmora.handlers";
inline constexpr char kHandlersType[] = "(asas)";
inline constexpr char kScriptReply[] = "velmora.script-reply";
inline constexpr char kScriptReplyType[] = "(s)";
inline constexpr char kReadAccessMessage[] = "velmora.read-access";
inline constexpr char kReadAccessType[] = "(as)";
inline constexpr char kScriptMessage[] = "velmora.script-message";
inline constexpr char kScriptMessageType[] = "(ssbss)";
// The isolated world in which the extension reads a frame's origin, out of
// reach of the page's own scripts.
inline constexpr char kOriginWorldName[] = "velmora-frame-origin";

}  // namespace velmora::platform::webext
