// The desktop proxy port on Linux: the desktop's proxy settings as values.
//
// - On a desktop whose XDG_CURRENT_DESKTOP names GNOME (where GIO's own
//   resolver reads them too), when the schema org.gnome.system.proxy is
//   installed: GNOME's settings (GSettings). Mode "manual": the HTTP host
//   for "http:" requests and the HTTPS host for "https:" ones (both HTTP
//   proxies), the SOCKS host (SOCKS 5) for either scheme without a host of
//   its own, and "ignore-hosts" as the bypass list. A host without a port
//   gets its scheme's default (80; SOCKS 1080). Mode "none", and mode "auto"
//   (a PAC script or one found on the network, which is not read here): no
//   proxy. The environment does not count there.
// - Elsewhere: the environment (proxySettingsFromEnvironment).
//
// Thread safety: any thread. The first read of GNOME's settings loads GIO's
// settings backend.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/DesktopProxy.h"

namespace velmora::platform {

DesktopProxySettings desktopProxySettings();

// The settings of an environment, `variable` giving a variable's value
// (none when unset). Each name is read in lower case, then in upper case;
// an empty value counts as unset.
// - "all_proxy", when it names a proxy, for both schemes; else "http_proxy"
//   for "http:" requests and "https_proxy" for "https:" ones.
// - A value is "[scheme://][user[:password]@]host[:port][/]": scheme "http"
//   (the default), "https", "socks4", "socks4a" and "socks" (SOCKS 4),
//   "socks5" and "socks5h" (SOCKS 5); the port defaults to the scheme's
//   (80, 443, 1080). A user name and password are left out. A value of
//   another form or scheme names no proxy.
// - "no_proxy": the bypass list, entries separated by commas (white space
//   around them dropped).
DesktopProxySettings proxySettingsFromEnvironment(
    const std::function<std::optional<std::string>(const std::string& name)>& variable);

}  // namespace velmora::platform
