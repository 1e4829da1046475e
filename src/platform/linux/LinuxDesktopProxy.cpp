/*
 * Finds the proxies the user's desktop asks for. In a GNOME session with the proxy schema
 * installed they come from GSettings, otherwise from environment variables; the two sources are
 * not mixed. Either way the result holds a server for http, one for https and a list of hosts to
 * bypass, and a server left empty means no proxy was found for it. The environment is read through
 * a function passed in, so the same parsing works on any set of variables.
 */
#include "platform/linux/LinuxDesktopProxy.h"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Unicode.h"
#include "base/Url.h"
#include "platform/linux/GLibPtr.h"

namespace velmora::platform {
namespace {

constexpr char kGnomeProxySchema[] = "org.gnome.system.proxy";

// Used when a proxy is named without a port. Whatever is not http or https is taken as SOCKS, with
// port 1080.
int defaultPort(const std::string& scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 1080;
}

// A proxy named by an environment value (see the header), or none.
std::optional<ProxyServer> proxyFromValue(std::string_view value) {
    std::string text(unicode::trimAscii(value, unicode::kAsciiWhiteSpace));
    if (text.find("://") == std::string::npos) text = "http://" + text;
    const auto url = Url::parse(text);
    // Only a plain server address will do. A single trailing slash is accepted, but a longer path,
    // a query or a fragment makes the whole value count as no proxy.
    if (!url || !url->hasAuthority || url->host.empty() || (!url->path.empty() && url->path != "/") ||
        url->hasQuery || url->hasFragment) {
        return std::nullopt;
    }
    const std::string scheme = unicode::toLowerAscii(url->scheme);
    ProxyServer proxy;
    // Folds the spellings into four schemes: socks5h becomes socks5, while socks and socks4a
    // become socks4.
    if (scheme == "http" || scheme == "https") {
        proxy.scheme = scheme;
    } else if (scheme == "socks5" || scheme == "socks5h") {
        proxy.scheme = "socks5";
    } else if (scheme == "socks" || scheme == "socks4" || scheme == "socks4a") {
        proxy.scheme = "socks4";
    } else {
        return std::nullopt;
    }
    proxy.host = url->host;
    // An IPv6 host comes in brackets, which are taken off: "[::1]" has five characters, and the
    // three from index 1 are "::1". The host is known not to be empty by now.
    if (proxy.host.front() == '[') proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
    proxy.port = url->port.value_or(defaultPort(proxy.scheme));
    return proxy;
}

// The variable may list several names, as in "ubuntu:GNOME", so the name is looked for anywhere in
// it, in capitals.
bool namesGnome() {
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    return desktops && std::strstr(desktops, "GNOME");
}

// g_settings_new ends the program when a schema is missing, so this has to be true before
// gnomeSettings is called.
bool gnomeSchemaInstalled() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeProxySchema, TRUE);
    if (!schema) return false;
    g_settings_schema_unref(schema);
    return true;
}

std::string stringKey(GSettings* settings, const char* key) {
    CharPtr value(g_settings_get_string(settings, key));
    return value ? std::string(value.get()) : std::string();
}

// The "host" and "port" of one of GNOME's proxies (a child of the schema).
std::optional<ProxyServer> gnomeProxy(GSettings* settings, const char* child, const char* scheme) {
    std::unique_ptr<GSettings, ObjectUnref> proxy(g_settings_get_child(settings, child));
    if (!proxy) return std::nullopt;
    ProxyServer server{scheme, stringKey(proxy.get(), "host"), g_settings_get_int(proxy.get(), "port")};
    // GNOME stores an unset proxy as an empty host. Port 0 likewise means unset and is replaced by
    // the scheme's default.
    if (server.host.empty()) return std::nullopt;
    if (server.port == 0) server.port = defaultPort(server.scheme);
    return server;
}

DesktopProxySettings gnomeSettings() {
    DesktopProxySettings out;
    std::unique_ptr<GSettings, ObjectUnref> settings(g_settings_new(kGnomeProxySchema));
    // Any mode but "manual" gives empty settings, even if hosts are still stored under the schema.
    if (stringKey(settings.get(), "mode") != "manual") return out;
    // Stands in for http and for https separately, wherever no proxy of their own is set.
    const auto socks = gnomeProxy(settings.get(), "socks", "socks5");
    out.http = gnomeProxy(settings.get(), "http", "http");
    if (!out.http) out.http = socks;
    // The last argument is how the proxy itself is spoken to, not the traffic it carries: https
    // requests also go through an http proxy, so an unset port becomes 80.
    out.https = gnomeProxy(settings.get(), "https", "http");
    if (!out.https) out.https = socks;
    gchar** hosts = g_settings_get_strv(settings.get(), "ignore-hosts");
    for (gchar** host = hosts; host && *host; ++host) out.bypass.emplace_back(*host);
    g_strfreev(hosts);
    return out;
}

}  // namespace

DesktopProxySettings proxySettingsFromEnvironment(
    const std::function<std::optional<std::string>(const std::string& name)>& variable) {
    // Tries the name as given, then in capitals. An empty value counts as unset, so an empty
    // http_proxy still lets HTTP_PROXY be used.
    const auto read = [&](const std::string& name) -> std::optional<std::string> {
        std::string upper = name;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        for (const std::string& spelling : {name, upper}) {
            if (auto value = variable(spelling); value && !value->empty()) return value;
        }
        return std::nullopt;
    };
    const auto proxy = [&](const std::string& name) -> std::optional<ProxyServer> {
        const auto value = read(name);
        return value ? proxyFromValue(*value) : std::nullopt;
    };
    DesktopProxySettings out;
    // A usable all_proxy decides both servers, and the single variables are not read. If it is
    // unset or cannot be parsed, each scheme falls back to its own variable.
    if (auto all = proxy("all_proxy")) {
        out.http = all;
        out.https = all;
    } else {
        out.http = proxy("http_proxy");
        out.https = proxy("https_proxy");
    }
    if (const auto hosts = read("no_proxy")) {
        std::string_view rest = *hosts;
        // Cuts the list at its commas, trims each piece and skips empty ones: "a, ,b" gives "a"
        // and "b". Without a further comma the piece is all that remains, and the loop ends.
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view entry = unicode::trimAscii(rest.substr(0, comma), unicode::kAsciiWhiteSpace);
            if (!entry.empty()) out.bypass.emplace_back(entry);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return out;
}

DesktopProxySettings desktopProxySettings() {
    // The order matters: the schema may be installed without GNOME running, and its settings would
    // then not be the ones the user sees.
    if (namesGnome() && gnomeSchemaInstalled()) return gnomeSettings();
    return proxySettingsFromEnvironment([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}

}  // namespace velmora::platform
