/*
 * Turns the desktop's proxy settings into three Chromium switches: the proxy for each scheme, the
 * hosts that bypass it, and a resolver rule. Desktop values are checked and rewritten by small
 * parsers first, so a stray ";" or space cannot change the meaning of a switch. The bypass list is
 * worked out before the proxies, because a "*" entry in it turns both of them into direct
 * connections. WebSockets are left with a SOCKS proxy whose name does not resolve.
 */
#include "chromium/VNProxyRules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/Unicode.h"

namespace velmora::chromium {
namespace {

// ".invalid" never resolves anywhere; the resolver rule keeps the name from
// even being asked for.
constexpr char kNowhere[] = "websocket-refused.invalid";

// Hosts Chromium reaches directly by default, for both schemes.
constexpr const char* kLoopback[] = {"localhost", "*.localhost", "127.0.0.1", "[::1]"};

// The address of `family` that `text` writes, in its canonical text.
std::optional<std::string> address(int family, std::string_view text) {
    // The larger IPv6 sizes serve both families, as an IPv4 address and its text fit inside them.
    in6_addr bytes{};
    char out[INET6_ADDRSTRLEN] = {};
    const std::string copy(text);
    // `inet_pton` gives 1 only for a valid address, 0 or -1 otherwise. Writing the bytes back
    // makes equal addresses equal text: "0:0:0:0:0:0:0:1" becomes "::1".
    if (::inet_pton(family, copy.c_str(), &bytes) != 1 || !::inet_ntop(family, &bytes, out, sizeof out)) {
        return std::nullopt;
    }
    return std::string(out);
}

std::optional<std::string> ipv4(std::string_view text) { return address(AF_INET, text); }

// In brackets, as Chromium writes it in a URL.
std::optional<std::string> ipv6(std::string_view text) {
    const auto canonical = address(AF_INET6, text);
    return canonical ? std::optional<std::string>("[" + *canonical + "]") : std::nullopt;
}

// A lower-case host name of non-empty labels of letters, digits, "-" and "_".
std::optional<std::string> hostName(std::string_view text) {
    if (text.empty() || text.size() > 253) return std::nullopt;
    std::string name = unicode::toLowerAscii(text);
    // Starting as if after a dot makes a leading dot count as an empty label, so ".a" fails like
    // "a..b".
    char previous = '.';
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!allowed || (c == '.' && previous == '.')) return std::nullopt;
        previous = c;
    }
    if (name.back() == '.') return std::nullopt;
    return name;
}

std::optional<int> portNumber(std::string_view digits) {
    // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
    // check.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// "scheme://host:port" of a proxy, or none when any part fails its check.
std::optional<std::string> proxyText(const std::optional<platform::ProxyServer>& proxy) {
    if (!proxy) return std::nullopt;
    const std::string scheme = unicode::toLowerAscii(proxy->scheme);
    if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks5") return std::nullopt;
    if (proxy->port < 1 || proxy->port > 65535) return std::nullopt;
    std::optional<std::string> host = ipv4(proxy->host);
    if (!host) host = ipv6(proxy->host);
    if (!host) host = hostName(proxy->host);
    if (!host) return std::nullopt;
    return scheme + "://" + *host + ":" + std::to_string(proxy->port);
}

struct Bypass {
    bool everything = false;
    // Host patterns, each with its ":port" when it has one, without scheme.
    std::vector<std::string> patterns;
};

// The host patterns of one of the desktop's bypass entries; none for an
// entry that fails its check or cannot be said for "http:" and "https:"
// alone.
std::vector<std::string> entryPatterns(std::string_view raw, bool& everything) {
    // `everything` is only ever set here, never cleared, so one "*" among many entries is enough.
    const std::string entry = unicode::toLowerAscii(unicode::trimAscii(raw, unicode::kAsciiWhiteSpace));
    if (entry.empty()) return {};
    if (entry == "*") {
        everything = true;
        return {};
    }
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
        const std::string_view address = std::string_view(entry).substr(0, slash);
        const std::string_view bits = std::string_view(entry).substr(slash + 1);
        if (bits == "32") {
            if (auto exact = ipv4(address)) return {*exact};
        } else if (bits == "128") {
            if (auto exact = ipv6(address)) return {*exact};
        }
        return {};
    }
    std::string_view host = entry;
    std::string port;
    if (entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string::npos) return {};
        host = std::string_view(entry).substr(1, close - 1);
        const std::string_view rest = std::string_view(entry).substr(close + 1);
        if (!rest.empty()) {
            const auto number = rest.front() == ':' ? portNumber(rest.substr(1)) : std::nullopt;
            if (!number) return {};
            port = ":" + std::to_string(*number);
        }
        if (auto exact = ipv6(host)) return {*exact + port};
        return {};
    }
    // Several colons without brackets can only be a bare IPv6 address, with no port. This must
    // come before the next test, which would cut the address at its first colon.
    if (std::count(entry.begin(), entry.end(), ':') > 1) {
        if (auto exact = ipv6(entry)) return {*exact};
        return {};
    }
    if (const auto colon = entry.find(':'); colon != std::string::npos) {
        const auto number = portNumber(std::string_view(entry).substr(colon + 1));
        if (!number) return {};
        port = ":" + std::to_string(*number);
        host = std::string_view(entry).substr(0, colon);
    }
    if (host.starts_with("*.")) {
        host.remove_prefix(2);
    } else if (host.starts_with(".")) {
        host.remove_prefix(1);
    }
    if (auto exact = ipv4(host)) return {*exact + port};
    const auto name = hostName(host);
    if (!name) return {};
    // "example.org", ".example.org" and "*.example.org" all end here with the same pair, the name
    // and its subdomains; ":8080" would be added to both.
    return {*name + port, "*." + *name + port};
}

Bypass bypassOf(const std::vector<std::string>& entries) {
    Bypass out;
    for (const char* host : kLoopback) out.patterns.emplace_back(host);
    for (const std::string& entry : entries) {
        for (std::string& pattern : entryPatterns(entry, out.everything)) {
            // Keeps each pattern once: a desktop entry "localhost" adds nothing to the loopback
            // hosts already there.
            if (std::find(out.patterns.begin(), out.patterns.end(), pattern) == out.patterns.end()) {
                out.patterns.push_back(std::move(pattern));
            }
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> proxySwitches(const platform::DesktopProxySettings& desktop) {
    const Bypass bypass = bypassOf(desktop.bypass);
    const auto route = [&](const std::optional<platform::ProxyServer>& proxy) {
        const auto text = bypass.everything ? std::nullopt : proxyText(proxy);
        return text.value_or("direct://");
    };
    std::string bypassList = "<-loopback>";
    for (const std::string& pattern : bypass.patterns) {
        for (const char* scheme : {"http://", "https://"}) bypassList += ";" + std::string(scheme) + pattern;
    }
    return {
        "--proxy-server=http=" + route(desktop.http) + ";https=" + route(desktop.https) + ";socks=socks5://" +
            kNowhere + ":9",
        "--proxy-bypass-list=" + bypassList,
        std::string("--host-resolver-rules=MAP ") + kNowhere + " ~NOTFOUND",
    };
}

}  // namespace velmora::chromium
