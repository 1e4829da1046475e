// The Chromium switches built from the desktop's proxy settings: where
// "http:" and "https:" requests go, which hosts they reach directly, and
// that nothing of the settings can reach WebSockets or change a switch.
#include <gtest/gtest.h>

#include "chromium/VNProxyRules.h"

namespace velmora::chromium {
namespace {

using platform::DesktopProxySettings;
using platform::ProxyServer;

// Every list begins so: no exception for loopback hosts but the ones named
// for the two schemes.
constexpr char kLoopbackBypass[] =
    "<-loopback>;http://localhost;https://localhost;http://*.localhost;https://*.localhost;"
    "http://127.0.0.1;https://127.0.0.1;http://[::1];https://[::1]";

// Each case compares the complete list of switches, so an additional, missing or reordered switch
// fails as well as a wrong value. Only the routes and the additional bypass entries differ between
// cases; everything else is fixed text.
TEST(VNProxyRulesTest, RequestsGoWhereTheDesktopSendsThemAndWebSocketsNowhere) {
    const ProxyServer web{"http", "proxy.example", 3128};
    const ProxyServer socks{"socks5", "10.0.0.5", 1080};
    struct Case {
        const char* label;
        DesktopProxySettings desktop;
        // The routes of "--proxy-server", before the WebSockets' own.
        std::string routes;
        // The entries of "--proxy-bypass-list" after the loopback ones.
        std::string bypass;
    } cases[] = {
        {"no proxy", {}, "http=direct://;https=direct://", ""},
        {"a proxy for each scheme", {.http = web, .https = ProxyServer{"http", "secure-proxy.example", 8443}},
         "http=http://proxy.example:3128;https=http://secure-proxy.example:8443", ""},
        {"one SOCKS proxy for both (all_proxy)", {.http = socks, .https = socks},
         "http=socks5://10.0.0.5:1080;https=socks5://10.0.0.5:1080", ""},
        {"https only, a proxy over TLS, names in any case", {.https = ProxyServer{"HTTPS", "Proxy.Example", 443}},
         "http=direct://;https=https://proxy.example:443", ""},
        {"SOCKS 4, an IPv6 proxy",
         {.http = ProxyServer{"socks4", "fd00:0::7", 1080}, .https = ProxyServer{"http", "::1", 3128}},
         "http=socks4://[fd00::7]:1080;https=http://[::1]:3128", ""},
        {"localhost and domains",
         {.http = web,
          .https = web,
          .bypass = {"localhost", ".corp.example", "*.lan", " Intranet ", "build.example:8080"}},
         "http=http://proxy.example:3128;https=http://proxy.example:3128",
         ";http://corp.example;https://corp.example;http://*.corp.example;https://*.corp.example"
         ";http://lan;https://lan;http://*.lan;https://*.lan"
         ";http://intranet;https://intranet;http://*.intranet;https://*.intranet"
         ";http://build.example:8080;https://build.example:8080"
         ";http://*.build.example:8080;https://*.build.example:8080"},
        {"addresses; ranges only when they are one address",
         {.http = web,
          .https = web,
          .bypass = {"192.168.1.10", "192.168.1.11:8080", "::1", "[fd00::1]:8443", "fd00:0:0::2", "10.1.2.3/32",
                     "fd00::3/128", "10.0.0.0/8", "127.0.0.0/8", "fe80::/10", "192.168.0.0/33"}},
         "http=http://proxy.example:3128;https=http://proxy.example:3128",
         ";http://192.168.1.10;https://192.168.1.10;http://192.168.1.11:8080;https://192.168.1.11:8080"
         ";http://[fd00::1]:8443;https://[fd00::1]:8443;http://[fd00::2];https://[fd00::2]"
         ";http://10.1.2.3;https://10.1.2.3;http://[fd00::3];https://[fd00::3]"},
        {"every host exempt: no proxy at all", {.http = web, .https = web, .bypass = {"example.com", "*"}},
         "http=direct://;https=direct://",
         ";http://example.com;https://example.com;http://*.example.com;https://*.example.com"},
    };
    for (const auto& c : cases) {
        // The "socks=" route names a host that the resolver rule maps to not found, so whatever
        // takes that route reaches no proxy. The two switches belong together: the name must be
        // the same in both, or the rule would no longer cover the route.
        EXPECT_EQ(proxySwitches(c.desktop),
                  (std::vector<std::string>{
                      "--proxy-server=" + c.routes + ";socks=socks5://websocket-refused.invalid:9",
                      std::string("--proxy-bypass-list=") + kLoopbackBypass + c.bypass,
                      "--host-resolver-rules=MAP websocket-refused.invalid ~NOTFOUND"}))
            << c.label;
    }
}

// Settings that would add a rule, a switch or a route for WebSockets if
// they were copied, and values Chromium cannot use, are left out.
TEST(VNProxyRulesTest, SettingsThatAreNotPlainValuesAreLeftOut) {
    // Each value is wrong in one way: a separator, a space, a user name, a scheme inside the host,
    // an empty label, an empty host, a port outside 1 to 65535, or a scheme that is not supported.
    const std::vector<ProxyServer> proxies = {
        {"http", "proxy.example;socks=socks5://evil.example:1", 3128},
        {"http", "proxy.example --proxy-bypass-list=*", 3128},
        {"http", "proxy.example,evil.example", 3128},
        {"http", "user:secret@proxy.example", 3128},
        {"http", "http://proxy.example", 3128},
        {"http", "proxy..example", 3128},
        {"http", "", 3128},
        {"http", "proxy.example", 0},
        {"http", "proxy.example", 65536},
        {"ftp", "proxy.example", 21},
        {"direct", "proxy.example", 80},
        {"socks5;socks=socks5", "proxy.example", 1080},
    };
    // The bad proxy is set for both schemes, and both must come out direct. A value is dropped
    // whole and not cut down to its good part: "proxy.example;socks=..." does not become
    // "proxy.example". Position 0 is the "--proxy-server" switch.
    for (const ProxyServer& proxy : proxies) {
        EXPECT_EQ(proxySwitches({.http = proxy, .https = proxy}).at(0),
                  "--proxy-server=http=direct://;https=direct://;socks=socks5://websocket-refused.invalid:9")
            << proxy.scheme << " " << proxy.host << " " << proxy.port;
    }

    const std::vector<std::string> entries = {
        "a.example;socks=direct://", "a.example,b.example", "ws://a.example", "http://a.example", "<local>",
        "<-loopback>", "*a.example", "a*.example", "a..example", "a.example.", "a.example:0", "a.example:http",
        "[::1", "[a.example]", "[::1]x", "fe80::1%eth0", "10.0.0.1/8x", "", "   ", "a example",
    };
    // Each entry is tried alone beside a valid proxy, so nothing else can explain a difference.
    // Position 1 is the bypass switch, which must equal the loopback list exactly.
    for (const std::string& entry : entries) {
        EXPECT_EQ(proxySwitches({.http = ProxyServer{"http", "proxy.example", 3128}, .bypass = {entry}}).at(1),
                  std::string("--proxy-bypass-list=") + kLoopbackBypass)
            << "'" << entry << "'";
    }
}

}  // namespace
}  // namespace velmora::chromium
