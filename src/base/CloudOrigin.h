// The configured origin of the service's cloud: the one check of the text
// that the shell loads its remote interface from and the agent host trusts
// pages and talks to the service by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A validated https origin: scheme "https", a host, maybe a port, and nothing
// else (no user, password, query or fragment; path empty or "/").
struct CloudOrigin {
    std::string text;  // as configured
    std::string host;  // as written; IPv6 literals keep their brackets
    std::optional<int> port;

    // How the letters of the scheme are judged: the shell's remote interface
    // takes exactly "https", the agent host "https" in any letter case.
    enum class SchemeCase { exact, any };

    // The origin when `text` is an absolute URL (see Url.h for the characters
    // it may hold) that passes the rules above.
    static std::optional<CloudOrigin> parse(std::string_view text, SchemeCase schemeCase);

    // The explicit port, else 443.
    int effectivePort() const { return port.value_or(443); }
    // "https://" with the host in lower case and the port unless it is 443:
    // the bare origin the remote interface is loaded from, comparable with
    // `Url::canonicalOrigin`.
    std::string canonical() const;

    bool operator==(const CloudOrigin&) const = default;
};

}  // namespace velmora
