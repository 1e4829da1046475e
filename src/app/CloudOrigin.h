// The configured cloud origin of the remote web interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/ShellUrl.h"

namespace velmora::app {

// The origin written as a URL when it is acceptable: scheme exactly "https"
// (case-sensitive), no user information, query or fragment, a path that is
// empty or "/", and a host. The result is the canonical form of the origin
// ("https://example.com", port 443 dropped), so the remote interface is always
// loaded from the bare origin.
std::optional<std::string> validatedCloudURL(std::string_view configuredOrigin);

// The canonical origin of a URL text; the empty string when it does not parse.
std::string canonicalOrigin(std::string_view url);

}  // namespace velmora::app
