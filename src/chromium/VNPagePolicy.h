// What a browser view may load, as pure functions of the address and the
// view's local folder.
//
// - HTTP addresses: "http" or "https" (any letter case), a non-empty host, no
//   user name or password.
// - Local files: after the user opened an HTML file, files of that file's
//   folder (links resolved) whose path has no component beginning with "."
//   below the folder and whose extension is one of a fixed list.
// - Navigations: "about:blank" anywhere, "about:srcdoc" in sub-frames, HTTP
//   addresses, the opened file itself, and from a local page other HTML files
//   of the folder.
// - Sub-resources: HTTP, "data:", "blob:", "about:blank", "about:srcdoc" and
//   the local files above.
// - Sockets: no WebSocket (ws: or wss:) ever connects, from a page, a frame
//   or a worker of any kind, whatever proxy the desktop names (see
//   socketRefusalExtension and kWorkerSocketRemoval).
//
// Stateless and thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"

namespace velmora::chromium {

// The folder of the local HTML file the user opened, and that file while it
// is the current address (empty when none).
struct VNLocalAccess {
    std::filesystem::path root;
    std::filesystem::path entry;
};

// The text when it is an HTTP address, else nothing.
std::optional<std::string> httpURL(std::string_view text);
// The host of an HTTP address, lower-cased; empty for anything else.
std::string httpHost(std::string_view text);

// The resolved local path of `text` when it is a file URL the view may load
// under `access` (resource rule), else nothing.
std::optional<std::filesystem::path> allowedLocalFile(std::string_view text, const VNLocalAccess& access);

bool allowsNavigation(std::string_view target, bool mainFrame, std::string_view frameAddress,
                      const VNLocalAccess& access);
bool allowsResource(std::string_view address, const VNLocalAccess& access);

// WebSockets are refused in two ways, one for each road Chromium gives them:
// - Whatever a document starts (the document itself, its frames of any depth
//   and site, the dedicated workers they start and the workers those start)
//   goes past Chromium's extensions: an extension of ours blocks every
//   request of the type "websocket" there, in every browser context. These
//   are its files (name -> text); Chromium loads it unpacked, allowed in
//   private contexts, before any page exists. A page cannot reach it, and
//   its refusal holds for a frame that shares its parent's process and has
//   no DevTools target to hold a rule of its own.
// - Workers outside any document (shared and service workers, and what they
//   start) are not shown to extensions at all. Each gets this expression
//   evaluated in its global scope while it waits to start, before any of its
//   own code ran: it takes WebSocket and WebSocketStream away, and nothing in
//   such a worker can reach another global that still has them.
std::map<std::string, std::string> socketRefusalExtension();
inline constexpr char kWorkerSocketRemoval[] =
    "delete self.WebSocket; delete self.WebSocketStream; typeof WebSocket + typeof WebSocketStream";
// What kWorkerSocketRemoval gives when both are gone.
inline constexpr char kWorkerSocketsRemoved[] = "undefinedundefined";

// The number of a "net::ERR_*" error text ("net::ERR_CONNECTION_REFUSED" ->
// -102); -2 (a plain failure) for texts it does not know.
int netErrorCode(std::string_view errorText);

}  // namespace velmora::chromium
