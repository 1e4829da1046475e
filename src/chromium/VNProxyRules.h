// Where the agent browser's connections go: the Chromium switches built
// from the desktop's proxy settings.
//
// - WebSockets (ws: and wss:) go nowhere, whoever opens them: a page, a frame
//   of any depth or site, or a worker of any kind started from any of them,
//   to any host, loopback included. Chromium sends a WebSocket, and nothing
//   else, through the "socks" proxy of per-scheme proxy rules; here that
//   proxy names a host that never resolves, so the connection fails before
//   anything leaves the machine. No bypass entry reaches a WebSocket: every
//   entry names its scheme ("http://...", "https://..."), and Chromium's own
//   exception for loopback hosts is switched off ("<-loopback>").
//   Request interception never sees a WebSocket's handshake, and DevTools'
//   network emulation of a target misses some: Chromium files the sockets
//   of a dedicated worker under the frame that started it, and a frame that
//   shares its parent's process has no target of its own to hold the rule.
//   A PAC script is no way either: Chromium asks it nothing for loopback
//   hosts, whatever the bypass list says.
// - "http:" and "https:" requests go through the desktop's proxy of their
//   scheme, or directly when it has none, as a Chromium that follows the
//   desktop's settings would send them. Loopback hosts ("localhost" and its
//   subdomains, 127.0.0.1, [::1]) are reached directly, as Chromium reaches
//   them by default, and so are the desktop's bypass entries:
//   - "example.com", ".example.com" and "*.example.com": that domain and its
//     subdomains; an address: that address; either with ":port": on that
//     port only; "*": every host (no proxy at all).
//   - An address range ("10.0.0.0/8") is kept only when it is one address
//     (/32, /128): Chromium applies a range to every scheme, WebSockets
//     included. Other ranges' hosts go through the proxy.
// - Everything that goes on the command line is checked first: proxies of
//   another scheme than http, https, socks4 or socks5, hosts other than a
//   name of letters, digits, ".", "-" and "_", an IPv4 address or an IPv6
//   address, and ports outside 1-65535 are left out (a proxy left out means
//   a direct connection; a bypass entry left out, the proxy). No text of the
//   settings reaches a switch unchecked, so none can add a rule or a switch.
// - A desktop proxy's user name and password never reach the command line.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/DesktopProxy.h"

namespace velmora::chromium {

// "--proxy-server=...", "--proxy-bypass-list=..." and
// "--host-resolver-rules=...".
std::vector<std::string> proxySwitches(const platform::DesktopProxySettings& desktop);

}  // namespace velmora::chromium
