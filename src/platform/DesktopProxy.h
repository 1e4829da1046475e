// The desktop proxy port: where the desktop's proxy settings send the web
// requests of the programs that follow them.
//
// src/platform/linux reads them (LinuxDesktopProxy.h); tests give their own.
// The values are the desktop's, as it writes them and unchecked: whoever
// builds anything from them (a command line, a script) checks them first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// One proxy: "http" (plain HTTP), "https" (HTTP over TLS to the proxy),
// "socks4" or "socks5", as the desktop names it; a host name or address
// (IPv6 without brackets) and a port.
struct ProxyServer {
    std::string scheme;
    std::string host;
    int port = 0;
    bool operator==(const ProxyServer&) const = default;
};

struct DesktopProxySettings {
    // The proxy of "http:" and of "https:" requests; none: they connect
    // directly.
    std::optional<ProxyServer> http{};
    std::optional<ProxyServer> https{};
    // Hosts that requests reach directly whatever the proxies, as the desktop
    // writes them: "example.com" (and its subdomains; also ".example.com" and
    // "*.example.com"), an address ("192.168.1.1", "::1", "[::1]"), either
    // with a port ("example.com:8080", "[::1]:8080"), an address range
    // ("10.0.0.0/8"), or "*" (every host).
    std::vector<std::string> bypass{};
    bool operator==(const DesktopProxySettings&) const = default;
};

// The desktop's settings at the time of the call.
using DesktopProxySource = std::function<DesktopProxySettings()>;

}  // namespace velmora::platform
