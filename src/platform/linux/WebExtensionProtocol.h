// What the UI process and our web-process extension (libvelmora-webext.so)
// say to each other. Shared by both sides; no dependencies.
//
// - Initialisation data, given to every new web process of a web view's
//   context: "(asas)" = (script message handler names, folders that file
//   loads may read).
// - UI -> page, "velmora.read-access" "(as)": replaces the folders for the
//   web process that shows the page (sent when a file load grants another
//   folder; processes started later take it from the initialisation data).
// - page -> UI, "velmora.script-message" "(ssbss)": a page posted to a handler:
//   (handler name, body as JSON text, posted from the main frame, the frame's
//   document URL, the frame's serialised origin as its own isolated world
//   reads it, e.g. "https://host:8443" or "null").
#pragma once

namespace velmora::platform::webext {

inline constexpr char kInitDataType[] = "(asas)";
inline constexpr char kReadAccessMessage[] = "velmora.read-access";
inline constexpr char kReadAccessType[] = "(as)";
inline constexpr char kScriptMessage[] = "velmora.script-message";
inline constexpr char kScriptMessageType[] = "(ssbss)";
// The isolated world in which the extension reads a frame's origin, out of
// reach of the page's own scripts.
inline constexpr char kOriginWorldName[] = "velmora-frame-origin";

}  // namespace velmora::platform::webext
