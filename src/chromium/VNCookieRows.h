// The checks of a cookie import: every row of an exported cookie list against
// the site the user chose, turned into the cookies Chromium is asked to set.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Json.h"

namespace velmora::chromium {

inline constexpr std::size_t kMaxCookieJSONBytes = 262144;
inline constexpr std::size_t kMaxCookieRows = 200;
inline constexpr char kInvalidCookiesMessage[] = "Invalid cookies or account browser";

// The cookies to set (DevTools `CookieParam` objects, in row order), or the
// message of the first refusal. `siteAddress` must already be an HTTP
// address; the list text is the import's whole first argument.
std::variant<std::vector<Json>, std::string> checkCookieRows(std::string_view cookiesJSON,
                                                             std::string_view siteAddress);

}  // namespace velmora::chromium
