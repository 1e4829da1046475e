/*
 * Turns Set-Cookie text into `Cookie` records and records back into a Cookie header, with no state
 * kept between calls. `parseSetCookie` collects attributes in a loop and settles expiry, domain
 * and path only after it, when their precedence and defaults can be applied; Expires text goes
 * through `parseCookieDate`. The leading "." it puts on a domain is what `isSentWith` later reads
 * to tell a domain cookie from a host-only one. `requestHeader` writes whatever it is given, so
 * the choice of cookies has to come first.
 */
#include "base/Cookies.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/CivilDate.h"
#include "base/Unicode.h"

namespace velmora::cookies {
namespace {

std::string_view trimmedWhiteSpace(std::string_view text) { return unicode::trimAscii(text, " \t"); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The ranges leave out digits, letters and ":", so "08:49:37" stays one token while "06-Nov-94"
// splits into three.
bool isDateDelimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// 1 to `most` leading digits, then the end or a non-digit; their value.
std::optional<int> leadingNumber(std::string_view token, std::size_t least, std::size_t most, std::size_t* used) {
    std::size_t n = 0;
    int value = 0;
    while (n < token.size() && isDigit(token[n])) {
        // One digit too many refuses the token instead of cutting it short: with `most` 2, "1994"
        // gives nothing, so a year is not mistaken for a day.
        if (n == most) return std::nullopt;
        value = value * 10 + (token[n] - '0');
        ++n;
    }
    if (n < least) return std::nullopt;
    if (used) *used = n;
    return value;
}

bool isIpAddress(std::string_view host) {
    if (host.starts_with("[")) return true;
    if (host.empty()) return false;
    for (char c : host) {
        if (!isDigit(c) && c != '.') return false;
    }
    return true;
}

// RFC 6265, section 5.1.3.
bool domainMatches(std::string_view host, std::string_view domain) {
    // Equality comes first so that an IP address can still match itself; the suffix rule below is
    // for names only.
    if (host == domain) return true;
    // For "a.example.com" and "example.com" the character tested is at 13 - 11 - 1 = 1, a ".";
    // "badexample.com" has a "d" there and fails. The size test must come first, or the index
    // would wrap below zero.
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.' &&
           !isIpAddress(host);
}

// RFC 6265, section 5.1.4.
std::string defaultPath(std::string_view requestPath) {
    if (requestPath.empty() || requestPath.front() != '/') return "/";
    const std::size_t last = requestPath.rfind('/');
    if (last == 0) return "/";
    return std::string(requestPath.substr(0, last));
}

}  // namespace

// Each token fills the first field still unset that it fits, tried in the order time, day, month,
// year; tokens that fit none are skipped. "Sun, 06 Nov 1994 08:49:37 GMT" passes over "Sun", takes
// 6, 11, 1994 and the time, passes over "GMT", and yields 784111777000.
std::optional<double> parseCookieDate(std::string_view text) {
    std::optional<int> hour, minute, second, dayOfMonth, month, year;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && isDateDelimiter(static_cast<unsigned char>(text[at]))) ++at;
        const std::size_t start = at;
        while (at < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[at]))) ++at;
        const std::string_view token = text.substr(start, at - start);
        if (token.empty()) continue;

        if (!hour) {
            // hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT, then anything after a non-digit
            std::size_t used = 0;
            std::string_view rest = token;
            auto h = leadingNumber(rest, 1, 2, &used);
            if (h && used < rest.size() && rest[used] == ':') {
                rest.remove_prefix(used + 1);
                auto m = leadingNumber(rest, 1, 2, &used);
                if (m && used < rest.size() && rest[used] == ':') {
                    rest.remove_prefix(used + 1);
                    if (auto s = leadingNumber(rest, 1, 2, &used)) {
                        hour = h;
                        minute = m;
                        second = s;
                        continue;
                    }
                }
            }
        }
        // A token that failed as a time is tried here too, so "08:49" counts as day 8. Day is
        // tried before year, so a two-digit year is read as a year only after the day is known.
        if (!dayOfMonth) {
            if (auto day = leadingNumber(token, 1, 2, nullptr)) {
                dayOfMonth = day;
                continue;
            }
        }
        if (!month && token.size() >= 3) {
            static constexpr std::array<std::string_view, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                        "jul", "aug", "sep", "oct", "nov", "dec"};
            // Only the first three letters count: "Nov" and "november" both give 11.
            const std::string prefix = unicode::toLowerAscii(token.substr(0, 3));
            bool found = false;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (prefix == names[i]) {
                    month = static_cast<int>(i) + 1;
                    found = true;
                    break;
                }
            }
            if (found) continue;
        }
        if (!year) {
            if (auto y = leadingNumber(token, 2, 4, nullptr)) {
                year = y;
                continue;
            }
        }
    }
    // Minute and second need no test, as they are set together with the hour.
    if (!hour || !dayOfMonth || !month || !year) return std::nullopt;
    int fullYear = *year;
    // Two-digit years: 94 becomes 1994 and 24 becomes 2024. A year such as 123 stays as it is and
    // fails the 1601 limit below.
    if (fullYear >= 70 && fullYear <= 99) fullYear += 1900;
    if (fullYear >= 0 && fullYear <= 69) fullYear += 2000;
    if (*dayOfMonth < 1 || *dayOfMonth > 31 || fullYear < 1601 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // Refuses 31 February instead of letting it roll into March. The month is 1 to 12 by
    // construction, which `daysInMonth` needs for its table index.
    if (*dayOfMonth > civil_date::daysInMonth(fullYear, *month)) return std::nullopt;
    const std::int64_t days =
        civil_date::daysFromCivil(fullYear, static_cast<unsigned>(*month), static_cast<unsigned>(*dayOfMonth));
    const double seconds = static_cast<double>(days) * 86400.0 + *hour * 3600.0 + *minute * 60.0 + *second;
    return seconds * 1000.0;
}

std::optional<Cookie> parseSetCookie(std::string_view value, std::string_view requestHost, std::string_view requestPath,
                                     double nowMillis) {
    // Control characters other than tab void the whole value (RFC 6265bis,
    // section 5.6): nothing of them may reach a later request's headers.
    for (char c : value) {
        // Where `char` is signed, bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F) return std::nullopt;
    }
    const std::size_t semicolon = value.find(';');
    const std::string_view pair = value.substr(0, semicolon);
    // Only the first "=" separates: "a=b=c" has the name "a" and the value "b=c".
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    Cookie cookie;
    cookie.name = std::string(trimmedWhiteSpace(pair.substr(0, equals)));
    cookie.value = std::string(trimmedWhiteSpace(pair.substr(equals + 1)));
    if (cookie.name.empty()) return std::nullopt;

    // Kept apart until the loop ends, because Max-Age outranks Expires whichever comes first.
    std::optional<double> expires;
    std::optional<double> maxAgeExpiry;
    std::optional<std::string> domainAttribute;
    std::optional<std::string> pathAttribute;
    std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
    while (!rest.empty()) {
        const std::size_t next = rest.find(';');
        const std::string_view attribute = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        const std::size_t attributeEquals = attribute.find('=');
        const std::string name = unicode::toLowerAscii(trimmedWhiteSpace(attribute.substr(0, attributeEquals)));
        const std::string_view attributeValue = attributeEquals == std::string_view::npos
                                                    ? std::string_view()
                                                    : trimmedWhiteSpace(attribute.substr(attributeEquals + 1));
        if (name == "expires") {
            // An unreadable date leaves an earlier Expires standing.
            if (auto date = parseCookieDate(attributeValue)) expires = date;
        } else if (name == "max-age") {
            // A malformed Max-Age, such as "+5" or "1.5", is skipped as if absent, so an earlier
            // Max-Age or an Expires still applies.
            if (attributeValue.empty() || !(isDigit(attributeValue.front()) || attributeValue.front() == '-')) continue;
            bool digits = true;
            for (std::size_t i = 1; i < attributeValue.size(); ++i) digits = digits && isDigit(attributeValue[i]);
            if (!digits || attributeValue == "-") continue;
            // Large values saturate rather than overflow.
            double seconds = 0;
            for (char c : attributeValue.substr(attributeValue.front() == '-' ? 1 : 0)) seconds = seconds * 10 + (c - '0');
            // Any minus sign means expired, "-0" included. Infinity is a marker that is replaced
            // by 0 after the loop.
            if (attributeValue.front() == '-' || seconds <= 0) {
                maxAgeExpiry = -std::numeric_limits<double>::infinity();
            } else {
                // With `nowMillis` 1000, "60" gives 61000. The cap keeps the result finite even
                // when the digits have run up to infinity.
                maxAgeExpiry = nowMillis + std::min(seconds, 1e13) * 1000.0;
            }
        } else if (name == "domain") {
            // An empty Domain is skipped and an earlier one stands, but "." becomes an empty
            // string that replaces it and makes the cookie host-only.
            if (attributeValue.empty()) continue;
            std::string_view domain = attributeValue;
            if (domain.front() == '.') domain.remove_prefix(1);
            domainAttribute = unicode::toLowerAscii(domain);
        } else if (name == "path") {
            if (attributeValue.empty() || attributeValue.front() != '/') {
                // Unlike Domain, a bad Path cancels an earlier good one: "Path=/a; Path=b" ends
                // with the default path.
                pathAttribute = std::nullopt;
            } else {
                pathAttribute = std::string(attributeValue);
            }
        } else if (name == "secure") {
            cookie.secure = true;
        } else if (name == "httponly") {
            cookie.httpOnly = true;
        } else if (name == "samesite") {
            const std::string sameSite = unicode::toLowerAscii(attributeValue);
            // An unknown value matches none of the three and leaves the field as it was.
            if (sameSite == "strict") cookie.sameSite = "Strict";
            if (sameSite == "lax") cookie.sameSite = "Lax";
            if (sameSite == "none") cookie.sameSite = "None";
        }
    }

    if (maxAgeExpiry) {
        // The earliest representable time, kept finite for stores that need a date.
        cookie.expiresMillis = std::isinf(*maxAgeExpiry) ? 0.0 : *maxAgeExpiry;
    } else if (expires) {
        cookie.expiresMillis = *expires;
    }
    const std::string host = unicode::toLowerAscii(requestHost);
    if (domainAttribute && !domainAttribute->empty()) {
        // The whole cookie is dropped, not just the attribute. For host "a.example.com", Domain
        // "example.com" is stored as ".example.com", while "b.example.com" yields no cookie.
        if (!domainMatches(host, *domainAttribute)) return std::nullopt;
        cookie.domain = "." + *domainAttribute;
    } else {
        cookie.domain = host;
    }
    cookie.path = pathAttribute ? *pathAttribute : defaultPath(requestPath);
    return cookie;
}

bool isSentWith(const Cookie& cookie, std::string_view host, std::string_view path, double nowMillis) {
    std::string_view domain = cookie.domain;
    while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    // The host itself, or (for a domain cookie) a host that ends in "." and
    // the domain; letter case ignored.
    bool domainOk = unicode::equalsIgnoringAsciiCase(domain, host);
    // The leading "." is required here, so a host-only cookie never reaches a subdomain. The size
    // test keeps the index below from wrapping.
    if (!domainOk && cookie.domain.starts_with(".") && host.size() > domain.size()) {
        domainOk = host[host.size() - domain.size() - 1] == '.' &&
                   unicode::equalsIgnoringAsciiCase(domain, host.substr(host.size() - domain.size()));
    }
    if (!domainOk) return false;

    // A cookie path of "/docs" covers "/docs" and "/docs/a" but not "/docsx"; one that ends in "/"
    // needs no further separator.
    bool pathOk = path == cookie.path;
    if (!pathOk && path.starts_with(cookie.path)) {
        pathOk = cookie.path.ends_with("/") || (path.size() > cookie.path.size() && path[cookie.path.size()] == '/');
    }
    if (!pathOk) return false;
    // The comparison is strict: a cookie that expires exactly now is no longer sent.
    return !cookie.expiresMillis || *cookie.expiresMillis > nowMillis;
}

std::string requestHeader(const std::vector<Cookie>& cookies) {
    std::size_t length = 0;
    // The 3 covers "=" and "; ", so the header is built in one allocation, with two bytes to
    // spare.
    for (const Cookie& cookie : cookies) length += cookie.name.size() + cookie.value.size() + 3;
    std::string header;
    header.reserve(length);
    for (const Cookie& cookie : cookies) {
        if (!header.empty()) header += "; ";
        header += cookie.name;
        header += '=';
        header += cookie.value;
    }
    return header;
}

}  // namespace velmora::cookies
