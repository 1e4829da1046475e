/*
 * Checks cookie handling with tables of cases, from the header a server sends to the header a
 * request carries. Parsing gets the request's host and path and the current time as arguments, so
 * a fixed time makes each expiry exact. Date reading is tested by itself as well, and so is the
 * choice of whether a stored cookie goes with a given host and path. A domain with a leading dot
 * stands for a host and its subdomains, one without for that single host; the parsing and the
 * choosing tests both rely on this.
 */
#include "base/Cookies.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora {
namespace {

// 2024-01-01T00:00:00Z.
constexpr double kCookieNow = 1704067200000.0;

TEST(SetCookie, ReadsTheAttributesAsTheStandardSays) {
    struct Case {
        std::string header;
        std::string path;  // of the request
        std::optional<cookies::Cookie> expected;
    };
    // Sets just the four text fields; a row that expects a flag or an expiry adds it through the
    // helper below, and the rest keep the defaults of Cookie.
    auto cookie = [](std::string name, std::string value, std::string domain, std::string path) {
        cookies::Cookie c;
        c.name = std::move(name);
        c.value = std::move(value);
        c.domain = std::move(domain);
        c.path = std::move(path);
        return c;
    };
    // Takes the cookie by value, so the change is made to a copy and the result can stand inside
    // the table's initialiser.
    auto with = [](cookies::Cookie c, auto change) {
        change(c);
        return c;
    };
    // Without a usable Path the request's path is cut at its last slash: /api/v1/session gives
    // /api/v1, and /one gives /. The last Path counts even when it is relative, so /x is not kept.
    // Domain must match the host at a label border, which is why ccount.example is refused for
    // account.example. Max-Age wins over Expires, and zero or less gives expiry 0, long past; an
    // unreadable value leaves a session cookie. A NUL or line break refuses the whole header,
    // while a tab stays in the value.
    const std::vector<Case> cases = {
        {"a=1", "/api/v1/session", cookie("a", "1", "account.example", "/api/v1")},
        {" a = 1 ", "/", cookie("a", "1", "account.example", "/")},
        {"a=1; Path=/x; Path=rel", "/one", cookie("a", "1", "account.example", "/")},
        {"a=1; path=/p/", "/", cookie("a", "1", "account.example", "/p/")},
        {"a=1; Domain=.EXAMPLE", "/", cookie("a", "1", ".example", "/")},
        {"a=1; Domain=account.example", "/", cookie("a", "1", ".account.example", "/")},
        {"a=1; Domain=other.example", "/", std::nullopt},
        {"a=1; Domain=ccount.example", "/", std::nullopt},
        {"a=1; Domain=", "/", cookie("a", "1", "account.example", "/")},
        {"__Host-velmora_session=t; Secure; HttpOnly; Path=/; SameSite=lax", "/",
         with(cookie("__Host-velmora_session", "t", "account.example", "/"),
              [](auto& c) { c.secure = c.httpOnly = true, c.sameSite = "Lax"; })},
        {"a=1; Max-Age=60", "/", with(cookie("a", "1", "account.example", "/"), [](auto& c) { c.expiresMillis = kCookieNow + 60000; })},
        {"a=1; Max-Age=0", "/", with(cookie("a", "1", "account.example", "/"), [](auto& c) { c.expiresMillis = 0; })},
        {"a=1; Max-Age=-5", "/", with(cookie("a", "1", "account.example", "/"), [](auto& c) { c.expiresMillis = 0; })},
        {"a=1; Max-Age=1x", "/", cookie("a", "1", "account.example", "/")},
        {"a=1; Max-Age=60; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "/",
         with(cookie("a", "1", "account.example", "/"), [](auto& c) { c.expiresMillis = kCookieNow + 60000; })},
        {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "/",
         with(cookie("a", "1", "account.example", "/"), [](auto& c) { c.expiresMillis = 1445412480000.0; })},
        {"a=1; Expires=not a date", "/", cookie("a", "1", "account.example", "/")},
        {"a=", "/", cookie("a", "", "account.example", "/")},
        {"=1", "/", std::nullopt},
        {"novalue", "/", std::nullopt},
        {"a=1\r\nInjected: x", "/", std::nullopt},
        {std::string("a=1\0b", 5), "/", std::nullopt},
        {"a=x\ty", "/", cookie("a", "x\ty", "account.example", "/")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cookies::parseSetCookie(c.header, "account.example", c.path, kCookieNow), c.expected) << c.header;
    }
}

TEST(SetCookie, ReadsTheDatesOfTheStandard) {
    struct Case {
        std::string text;
        std::optional<double> millis;
    };
    // The first three rows are one moment in three notations, the second with a two-digit year: 94
    // becomes 1994. The refused rows have an impossible day, hour 24, the year 1600, no time of
    // day, or nothing at all.
    const std::vector<Case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777000.0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777000.0},
        {"Sun Nov  6 08:49:37 1994", 784111777000.0},
        {"6 nov 2069 08:49:37", 3150953377000.0},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800000.0},
        {"Fri, 30 Feb 2024 00:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1600 08:49:37 GMT", std::nullopt},
        {"06 Nov 1994", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cookies::parseCookieDate(c.text), c.millis) << c.text;
}

TEST(CookieChoice, DomainPathAndExpiryDecideWhatARequestCarries) {
    struct Case {
        std::string domain;
        std::string cookiePath;
        std::optional<double> expires;
        std::string host;
        std::string path;
        bool sent;
    };
    // A path matches whole segments: /api covers /api and /api/v1 but not /apiv1, and /api/ does
    // not cover /api. Hosts compare without regard to case or a trailing dot. A cookie whose
    // expiry equals the current time is already expired; one millisecond later it is still sent.
    const std::vector<Case> cases = {
        {"account.example", "/", std::nullopt, "account.example", "/api/v1/session", true},
        {"Account.Example", "/", std::nullopt, "account.EXAMPLE", "/", true},
        {".account.example", "/", std::nullopt, "account.example", "/", true},
        {".example", "/", std::nullopt, "account.example", "/", true},
        {"example", "/", std::nullopt, "account.example", "/", false},  // host-only for another host
        {".example", "/", std::nullopt, "badexample", "/", false},
        {"account.example.", "/", std::nullopt, "account.example", "/", true},
        {"account.example", "/api", std::nullopt, "account.example", "/api", true},
        {"account.example", "/api", std::nullopt, "account.example", "/api/v1", true},
        {"account.example", "/api", std::nullopt, "account.example", "/apiv1", false},
        {"account.example", "/api/", std::nullopt, "account.example", "/api/v1", true},
        {"account.example", "/api/", std::nullopt, "account.example", "/api", false},
        {"account.example", "/", kCookieNow + 1, "account.example", "/", true},
        {"account.example", "/", kCookieNow, "account.example", "/", false},
    };
    for (const Case& c : cases) {
        cookies::Cookie cookie;
        cookie.name = "a";
        cookie.domain = c.domain;
        cookie.path = c.cookiePath;
        cookie.expiresMillis = c.expires;
        EXPECT_EQ(cookies::isSentWith(cookie, c.host, c.path, kCookieNow), c.sent)
            << c.domain << " " << c.cookiePath << " -> " << c.host << c.path;
    }
    cookies::Cookie a, b;
    // The second value holds an equals sign itself, which must reach the header unchanged.
    a.name = "a", a.value = "1", b.name = "b", b.value = "x=y";
    EXPECT_EQ(cookies::requestHeader({a, b}), "a=1; b=x=y");
    EXPECT_EQ(cookies::requestHeader({}), "");
}

}  // namespace
}  // namespace velmora
