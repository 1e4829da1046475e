// The desktop's proxy settings as the Linux port reads them: from the
// environment, and from GNOME's settings on a GNOME desktop (GSettings'
// memory backend here, set for this program by its test definition).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "platform/linux/LinuxDesktopProxy.h"

namespace velmora::platform {

// How a failure shows settings.
void PrintTo(const DesktopProxySettings& settings, std::ostream* out) {
    const auto proxy = [&](const std::optional<ProxyServer>& server) {
        if (!server) return std::string("none");
        return server->scheme + "://" + server->host + ":" + std::to_string(server->port);
    };
    *out << "http " << proxy(settings.http) << ", https " << proxy(settings.https) << ", bypass [";
    // The quotes make a stray space or an empty entry visible in a failure message, which a bare
    // list would hide.
    for (const auto& entry : settings.bypass) *out << "'" << entry << "' ";
    *out << "]";
}

namespace {

using Environment = std::map<std::string, std::string>;

// Runs the parser on a map instead of the process's environment, so the cases need no setenv and
// cannot affect one another. The keys are case-sensitive, which lets one case give http_proxy and
// HTTP_PROXY different values.
DesktopProxySettings fromEnvironment(const Environment& environment) {
    return proxySettingsFromEnvironment([&](const std::string& name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        // A name not in the map answers nullopt, while a name set to "" answers an empty string.
        // The case with an empty https_proxy depends on that difference.
        return found == environment.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
}

TEST(LinuxDesktopProxyTest, TheEnvironmentsProxies) {
    const ProxyServer web{"http", "proxy.example", 3128};
    const ProxyServer socks{"socks5", "socks.example", 1080};
    struct Case {
        const char* label;
        Environment environment;
        // Fields left out of the designated initializers keep their defaults, so {.http = web}
        // also asserts that https is direct and the bypass list is empty.
        DesktopProxySettings expected;
    } cases[] = {
        {"nothing set", {}, {}},
        {"http_proxy alone leaves https direct", {{"http_proxy", "http://proxy.example:3128"}}, {.http = web}},
        {"one for each scheme, upper case",
         {{"HTTP_PROXY", "http://proxy.example:3128"}, {"HTTPS_PROXY", "https://secure.example"}},
         {.http = web, .https = ProxyServer{"https", "secure.example", 443}}},
        {"lower case first; an empty value is unset",
         {{"http_proxy", "http://proxy.example:3128"}, {"HTTP_PROXY", "http://other.example:1"},
          {"https_proxy", ""}, {"HTTPS_PROXY", "proxy.example:3128"}},
         {.http = web, .https = web}},
        {"all_proxy over the others, SOCKS 5 with remote names",
         {{"all_proxy", "socks5h://socks.example"}, {"http_proxy", "http://proxy.example:3128"}},
         {.http = socks, .https = socks}},
        {"an unusable all_proxy leaves the others",
         {{"all_proxy", "ftp://proxy.example"}, {"https_proxy", "proxy.example:3128"}},
         {.https = web}},
        {"SOCKS 4 spellings, an IPv6 proxy",
         {{"http_proxy", "socks://[fd00::7]:1081"}, {"https_proxy", "SOCKS4A://10.0.0.5"}},
         {.http = ProxyServer{"socks4", "fd00::7", 1081}, .https = ProxyServer{"socks4", "10.0.0.5", 1080}}},
        {"no scheme is http; user, password and a final slash left out",
         {{"http_proxy", " user:secret@proxy.example:3128/ "}, {"https_proxy", "http://user@proxy.example:3128"}},
         {.http = web, .https = web}},
        {"values that name no proxy",
         {{"http_proxy", "http://proxy.example:3128/path"}, {"https_proxy", "http://proxy.example:99999"}},
         {}},
        {"no_proxy entries",
         {{"http_proxy", "proxy.example:3128"}, {"no_proxy", " localhost, .example.com,,10.0.0.0/8 ,[::1]:8080"}},
         {.http = web, .bypass = {"localhost", ".example.com", "10.0.0.0/8", "[::1]:8080"}}},
        {"NO_PROXY", {{"NO_PROXY", "*"}}, {.bypass = {"*"}}},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the label tells
    // which one failed.
    for (const auto& c : cases) EXPECT_EQ(fromEnvironment(c.environment), c.expected) << c.label;
}

// GNOME's settings, on a desktop that names GNOME, whatever the environment
// says; the environment elsewhere.
class LinuxGnomeProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This check has to come before any write: on a persistent backend the tests would change
        // the desktop settings of whoever runs them. Its fatal failure also keeps the test body
        // from running.
        ASSERT_STREQ(std::getenv("GSETTINGS_BACKEND"), "memory") << "this program runs on GSettings' memory backend";
        // GLib aborts the process when a schema is not installed, so this test needs GNOME's proxy
        // schema on the machine.
        settings_.reset(g_settings_new("org.gnome.system.proxy"));
        ::setenv("http_proxy", "http://environment.example:3128", 1);
        ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    }
    void TearDown() override {
        ::unsetenv("http_proxy");
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    void set(const char* child, const char* host, int port) {
        // The call hands over a reference to the child settings, which the unique_ptr releases
        // when the function returns.
        std::unique_ptr<GSettings, decltype(&g_object_unref)> proxy(g_settings_get_child(settings_.get(), child),
                                                                    g_object_unref);
        g_settings_set_string(proxy.get(), "host", host);
        g_settings_set_int(proxy.get(), "port", port);
    }
    GSettings* settings() { return settings_.get(); }

private:
    // Starts out null and is filled by SetUp. If SetUp stops at its first assertion, the
    // unique_ptr stays null and g_object_unref is not called.
    std::unique_ptr<GSettings, decltype(&g_object_unref)> settings_{nullptr, g_object_unref};
};

// The steps share one settings object and build on one another: a host or bypass list written
// early still counts in the later expectations, so reordering the steps changes the results.
TEST_F(LinuxGnomeProxyTest, GnomesSettingsOnAGnomeDesktop) {
    const ProxyServer environment{"http", "environment.example", 3128};
    const char* ignored[] = {"localhost", "127.0.0.0/8", "*.corp.example", nullptr};
    // GSettings finds the end of the array by its closing nullptr, so an added host must stay
    // before it.
    g_settings_set_strv(settings(), "ignore-hosts", ignored);
    set("http", "proxy.example", 3128);

    // "none" by default: no proxy, whatever the environment says.
    EXPECT_EQ(desktopProxySettings(), DesktopProxySettings{});

    // Nothing but the mode changes here, which shows that the host and the bypass list stored
    // earlier were held back by the mode alone.
    g_settings_set_string(settings(), "mode", "manual");
    const std::vector<std::string> bypass = {"localhost", "127.0.0.0/8", "*.corp.example"};
    EXPECT_EQ(desktopProxySettings(),
              (DesktopProxySettings{.http = ProxyServer{"http", "proxy.example", 3128}, .bypass = bypass}))
        << "no HTTPS host: https direct";

    // The SOCKS host serves the schemes without a host of their own; a port
    // of 0 is the scheme's default.
    set("socks", "socks.example", 0);
    EXPECT_EQ(desktopProxySettings(),
              (DesktopProxySettings{.http = ProxyServer{"http", "proxy.example", 3128},
                                   .https = ProxyServer{"socks5", "socks.example", 1080},
                                   .bypass = bypass}));
    set("https", "secure.example", 0);
    set("http", "", 8080);
    // The empty HTTP host counts as no host, so its port 8080 is dropped as well and http falls
    // back to the SOCKS server. https now has its own host, reached by an "http" proxy on port 80
    // because its port is 0.
    EXPECT_EQ(desktopProxySettings(),
              (DesktopProxySettings{.http = ProxyServer{"socks5", "socks.example", 1080},
                                   .https = ProxyServer{"http", "secure.example", 80},
                                   .bypass = bypass}));

    // An automatic configuration is not read: no proxy.
    g_settings_set_string(settings(), "mode", "auto");
    g_settings_set_string(settings(), "autoconfig-url", "http://wpad.example/proxy.pac");
    // The HTTPS and SOCKS hosts are still stored, so an empty result means that the mode alone
    // rules them out.
    EXPECT_EQ(desktopProxySettings(), DesktopProxySettings{});

    // Another desktop: the environment, not GNOME's settings.
    g_settings_set_string(settings(), "mode", "manual");
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    // The mode is manual again with usable hosts, so only the desktop's name can make the
    // environment win here.
    EXPECT_EQ(desktopProxySettings(), DesktopProxySettings{.http = environment});
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // A missing XDG_CURRENT_DESKTOP is treated like a desktop other than GNOME.
    EXPECT_EQ(desktopProxySettings(), DesktopProxySettings{.http = environment});
}

}  // namespace
}  // namespace velmora::platform
