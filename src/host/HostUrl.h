// The few URL readings the agent host needs: the configured cloud origin and
// the path behind a file URL.
#pragma once

#include <filesystem>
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

    // The explicit port, else 443.
    int effectivePort() const { return port.value_or(443); }
    bool operator==(const CloudOrigin&) const = default;
};

namespace hosturl {

// The origin when `text` is an absolute URL of printable ASCII (RFC 3986
// characters, well-formed percent escapes) that passes the origin rules above.
std::optional<CloudOrigin> parseCloudOrigin(std::string_view text);

// True when `url` begins with the scheme "file:" (any letter case).
bool isFileUrl(std::string_view url);

// The absolute local path of a file URL ("file:///a/b%20c" -> "/a/b c"):
// the authority must be empty or "localhost"; query and fragment are dropped;
// percent escapes are decoded; dot segments are removed, as the browser
// removes them before it opens the file (resolved later, a ".." after a
// missing folder would be taken away without the links before it being
// followed). Nothing when the URL is not a file URL, its path is not
// absolute, or it decodes to a NUL byte or a bad escape.
std::optional<std::filesystem::path> filePath(std::string_view url);

}  // namespace hosturl
}  // namespace velmora
