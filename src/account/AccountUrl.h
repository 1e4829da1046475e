// The URL readings of the account client: where a request path leads on the
// account origin, and the items of a query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/CloudOrigin.h"

namespace velmora::account_url {

// The origin as the client writes it: the configured text with its scheme in
// lower case (an "HTTPS" origin is still the https origin).
std::string originText(const CloudOrigin& origin);

// Where a request goes: the absolute URL, and the host and path its cookies
// are chosen by.
struct Target {
    std::string url;
    std::string host;
    std::string path;
};

// `path` (with its query) resolved against the origin; none unless the
// result is a URL (see base/Url.h for its characters) with the scheme
// "https" exactly and the origin's host and port.
std::optional<Target> resolveOnOrigin(const CloudOrigin& origin, std::string_view path);
// The same, with the origin's `originText` worked out once by the caller.
std::optional<Target> resolveOnOrigin(const CloudOrigin& origin, std::string_view originText, std::string_view path);

// The items of a query ("a=1&b&c=%20"), in order, names and values with
// their percent escapes decoded ("+" stays "+"); an item without "=" has no
// value. None when an escape is malformed or decodes to text that is not
// UTF-8.
std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> queryItems(std::string_view query);

}  // namespace velmora::account_url
