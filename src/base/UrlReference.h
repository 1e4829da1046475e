// Resolving a URL reference against a base URL (RFC 3986, section 5.2), the
// way a browser turns a link into the address it loads. Text in, text out:
// nothing is decoded or otherwise normalised, and percent-encoded dots are
// not dot segments. The result may still need checking (its characters, its
// host) by whoever loads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::url_reference {

// The target URI of `reference` against the absolute `base`; none when
// `base` has no scheme.
std::optional<std::string> resolve(std::string_view base, std::string_view reference);

// Removes "." and ".." segments from a path (RFC 3986, section 5.2.4).
std::string removeDotSegments(std::string_view path);

}  // namespace velmora::url_reference
