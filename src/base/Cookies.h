// HTTP cookies as the application keeps them: reading a reply's Set-Cookie
// header (RFC 6265, section 5.2 and the storage rules of 5.3), choosing the
// cookies a request carries, and writing its Cookie header.
//
// Times are wall-clock milliseconds since 1970 (dispatch::nowMillis). Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cookies {

struct Cookie {
    std::string name;
    std::string value;
    // A host-only cookie holds its host; a cookie set with a Domain
    // attribute holds that domain with a leading ".".
    std::string domain;
    std::string path;
    bool secure = false;
    bool httpOnly = false;
    // Absent for a session cookie.
    std::optional<double> expiresMillis;
    std::string sameSite;  // "Strict", "Lax", "None" or empty

    bool operator==(const Cookie&) const = default;
};

// The cookie a Set-Cookie value sets for a reply from `requestHost` (lower
// case) and `requestPath` (the URL's path, without its query). None when the
// value sets nothing: no "=" in its first part, an empty name, a control
// character other than tab anywhere, or a Domain attribute that
// `requestHost` is not inside. A Max-Age of zero or less, or a
// past Expires, yields a cookie that has already expired (storing it removes
// the one it names).
std::optional<Cookie> parseSetCookie(std::string_view value, std::string_view requestHost, std::string_view requestPath,
                                     double nowMillis);

// Whether a request to `host` and `path` carries the cookie: its domain with
// the dots at either end removed equals the host (letter case ignored), or
// the domain begins with "." and the host ends with "." and that domain; the
// path equals the cookie's path or continues it after a "/"; and it expires
// later than `nowMillis` (a session cookie never does).
bool isSentWith(const Cookie& cookie, std::string_view host, std::string_view path, double nowMillis);

// "name=value" pairs joined by "; "; empty for no cookies.
std::string requestHeader(const std::vector<Cookie>& cookies);

// The date of an Expires attribute (RFC 6265, section 5.1.1), in
// milliseconds since 1970; none when it is not a date.
std::optional<double> parseCookieDate(std::string_view text);

}  // namespace velmora::cookies
