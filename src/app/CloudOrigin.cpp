/*
 * Parses a configured address, refuses it unless it is a plain https origin, and rewrites what
 * passes in canonical form.
 */
#include "app/CloudOrigin.h"

namespace velmora::app {

std::optional<std::string> validatedCloudURL(std::string_view configuredOrigin) {
    auto url = ShellUrl::parse(configuredOrigin);
    if (!url) return std::nullopt;
    if (url->scheme != "https") return std::nullopt;
    if (url->hasUserInfo || url->hasQuery || url->hasFragment) return std::nullopt;
    if (!url->path.empty() && url->path != "/") return std::nullopt;
    if (!url->hasAuthority || url->host.empty()) return std::nullopt;
    return canonicalOrigin(*url);
}

std::string canonicalOrigin(std::string_view text) {
    auto url = ShellUrl::parse(text);
    // Picks the overload for a parsed ShellUrl, so this does not recurse.
    return url ? canonicalOrigin(*url) : std::string();
}

}  // namespace velmora::app
