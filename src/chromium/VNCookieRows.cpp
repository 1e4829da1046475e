/*
 * Turns the text of an exported cookie list into cookie objects for one site, or a refusal text.
 * The entry point bounds and parses the list, takes the host from the site address once, then
 * passes each row with that host through a row check, which validates the fields and builds a new
 * object from the accepted ones. The import is all or nothing: the first refused row ends it, and
 * cookies built from earlier rows are dropped. An empty list gives an empty result, not a refusal.
 */
#include "chromium/VNCookieRows.h"

#include <cmath>
#include <optional>

#include "base/Unicode.h"
#include "chromium/VNPagePolicy.h"

namespace velmora::chromium {
namespace {

constexpr double kLatestExpiry = 253402300799.0;  // 9999-12-31 23:59:59 UTC

// The flags of an exported row are booleans, but a peer may write them as
// numbers: both count, by their truth value.
std::optional<bool> flagValue(const Json& value) {
    // A JSON 0 reads as false and 1 or 0.5 as true; a string such as "true" has no truth value
    // here.
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    return std::nullopt;
}

// A type of its own keeps a refusal text apart from a cookie in the variant, where a Json could
// hold a string too.
struct RowRefusal {
    std::string message;
};

// The order of the checks matters: later steps dereference what earlier ones have proved present
// or readable.
std::variant<Json, RowRefusal> checkRow(const Json& row, const std::string& host, std::string_view site) {
    auto refuse = [](const char* message) { return RowRefusal{message}; };
    if (!row.is_object()) return refuse("Invalid cookie row");
    auto name = json::string(row, "name");
    auto value = json::string(row, "value");
    if (!name || !value) return refuse("Invalid cookie row");

    const Json* session = json::member(row, "session");
    const Json* expiration = json::member(row, "expirationDate");
    // The presence of either partition member refuses the row, even with the value false. An
    // unreadable session flag passes as false here because the flag loop below refuses it.
    if (json::member(row, "partitionKey") || json::member(row, "partitioned") ||
        (session && flagValue(*session).value_or(false) && expiration)) {
        return refuse("Partitioned cookies and conflicting session expiry are unsupported");
    }
    // The later dereferences of flagValue rely on this loop: past it, a flag that is present has a
    // truth value.
    for (const char* key : {"secure", "httpOnly", "hostOnly", "session"}) {
        const Json* flag = json::member(row, key);
        if (flag && !flagValue(*flag)) return refuse("Invalid cookie flag");
    }
    const Json* domainValue = json::member(row, "domain");
    const Json* pathValue = json::member(row, "path");
    if ((domainValue && !domainValue->is_string()) ||
        (pathValue && (!pathValue->is_string() || !pathValue->get<std::string>().starts_with("/")))) {
        return refuse("Invalid cookie domain or path");
    }
    const std::string domain = domainValue ? unicode::toLowerAscii(domainValue->get<std::string>()) : std::string();
    // One leading dot is dropped for comparing: ".Example.com" gives the domain ".example.com" and
    // the bare name "example.com".
    const std::string bare = domain.starts_with(".") ? domain.substr(1) : domain;

    const Json* hostOnlyValue = json::member(row, "hostOnly");
    // Without the flag, the leading dot decides: "example.com" is host-only, ".example.com" is
    // not. A row with no domain counts as host-only too, and its empty bare name skips the exact
    // match.
    const bool hostOnly = hostOnlyValue ? *flagValue(*hostOnlyValue) : !domain.starts_with(".");
    if (hostOnly && !bare.empty() && bare != host) {
        return refuse("Host-only cookie must exactly match the chosen site");
    }
    if (!bare.empty() && bare != host) {
        const std::string suffix = "." + bare;
        const bool parent = bare.find('.') != std::string::npos && host.size() > suffix.size() &&
                            host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (!parent) return refuse("Cookie domain does not belong to the chosen site");
    }

    const Json* secureValue = json::member(row, "secure");
    const Json* httpOnlyValue = json::member(row, "httpOnly");
    const bool secure = secureValue ? *flagValue(*secureValue) : false;
    const bool httpOnly = httpOnlyValue ? *flagValue(*httpOnlyValue) : false;

    // Stays empty for a missing or "unspecified" attribute, and the cookie then carries no
    // sameSite member.
    std::string sameSite;
    if (const Json* sameSiteValue = json::member(row, "sameSite")) {
        if (!sameSiteValue->is_string()) return refuse("Invalid SameSite attribute");
        const std::string lowered = unicode::toLowerAscii(sameSiteValue->get<std::string>());
        if (lowered == "lax") {
            sameSite = "Lax";
        } else if (lowered == "strict") {
            sameSite = "Strict";
        } else if (lowered == "none" || lowered == "no_restriction") {
            if (!secure) return refuse("SameSite=None requires Secure");
            sameSite = "None";
        } else if (lowered != "unspecified") {
            return refuse("Unsupported SameSite attribute");
        }
    }

    if (expiration && !(expiration->is_number())) return refuse("Invalid cookie expiry");
    // An explicit session=false needs a date. With neither flag nor date the row passes and
    // becomes a cookie without an expiry.
    if (session && !*flagValue(*session) && !expiration) return refuse("Persistent cookie requires an expiry");
    std::optional<double> expires;
    if (expiration) {
        const double seconds = expiration->get<double>();
        // Seconds since 1970; the upper bound itself is accepted, while zero and negative times
        // are refused rather than taken as a deletion.
        if (!std::isfinite(seconds) || seconds <= 0 || seconds > kLatestExpiry) return refuse("Invalid cookie expiry");
        expires = seconds;
    }

    Json cookie = Json::object();
    cookie["name"] = *name;
    cookie["value"] = *value;
    if (hostOnly) {
        // The site's own address makes a host-only cookie; Chromium would take
        // the path from it too, so the path is always given.
        cookie["url"] = std::string(site);
    } else {
        // The lowercased domain goes out with its leading dot, if it had one.
        cookie["domain"] = domain;
    }
    cookie["path"] = pathValue ? pathValue->get<std::string>() : std::string("/");
    cookie["secure"] = secure;
    cookie["httpOnly"] = httpOnly;
    if (!sameSite.empty()) cookie["sameSite"] = sameSite;
    if (expires) cookie["expires"] = *expires;
    return cookie;
}

}  // namespace

std::variant<std::vector<Json>, std::string> checkCookieRows(std::string_view cookiesJSON,
                                                             std::string_view siteAddress) {
    // The size is checked before parsing, so an oversized text costs no parse.
    if (cookiesJSON.size() > kMaxCookieJSONBytes) return std::string(kInvalidCookiesMessage);
    auto parsed = json::parse(cookiesJSON);
    if (!parsed || !parsed->is_array() || parsed->size() > kMaxCookieRows) return std::string(kInvalidCookiesMessage);
    const std::string host = httpHost(siteAddress);
    if (host.empty()) return std::string(kInvalidCookiesMessage);
    std::vector<Json> cookies;
    cookies.reserve(parsed->size());
    for (const Json& row : *parsed) {
        auto checked = checkRow(row, host, siteAddress);
        if (auto* refusal = std::get_if<RowRefusal>(&checked)) return std::move(refusal->message);
        cookies.push_back(std::move(std::get<Json>(checked)));
    }
    return cookies;
}

}  // namespace velmora::chromium
