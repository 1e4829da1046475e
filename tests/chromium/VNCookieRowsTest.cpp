// The row checks of a cookie import and the cookies they turn into.
#include <gtest/gtest.h>

#include "chromium/VNCookieRows.h"

namespace velmora::chromium {
namespace {

// Feeds lists of cookie rows, as JSON text, to checkCookieRows and checks its two outcomes: a
// refusal message or the cookies to set. Rows start from a valid one with chosen fields
// overridden; one helper then unwraps the refusal, another the single accepted cookie. The tests
// go from refused rows through the limits on the list to the fields of accepted cookies. Unless a
// test passes another site, the expected results hang on the host and address below.
constexpr char kSite[] = "https://app.example.com/account/settings";

// An accepted list gives an empty string, so a row that wrongly passes shows up as a mismatch with
// the expected message.
std::string refusal(const Json& rows, const std::string& site = kSite) {
    auto checked = checkCookieRows(json::write(rows).value_or(""), site);
    auto* message = std::get_if<std::string>(&checked);
    return message ? *message : std::string();
}

// Wraps one row in a list and returns the cookie it became.
Json only(const Json& row, const std::string& site = kSite) {
    auto checked = checkCookieRows(json::write(Json::array({row})).value_or(""), site);
    auto* cookies = std::get_if<std::vector<Json>>(&checked);
    if (!cookies || cookies->size() != 1) {
        // ASSERT macros need a void function, so this records the failure and hands back an empty
        // object, letting the caller's remaining checks run.
        ADD_FAILURE() << "refused: " << std::get<std::string>(checked);
        return Json::object();
    }
    return cookies->front();
}

Json row(Json extra = Json::object()) {
    Json base{{"name", "sid"}, {"value", "abc"}};
    // Overrides win over the defaults: {"name", "c5"} replaces "sid" and leaves the value "abc".
    for (auto& [key, value] : extra.items()) base[key] = value;
    return base;
}

// Each list carries one fault in otherwise valid rows, so the message shows which check refused
// it. The last case puts the bad row third of four: good neighbours neither hide it nor get
// through without it.
TEST(VNCookieRowsTest, RefusalsInTheirOrder) {
    struct Case {
        const char* label;
        Json rows;
        const char* message;
    } cases[] = {
        {"not a list", Json::object(), "Invalid cookies or account browser"},
        {"row not an object", Json::array({"x"}), "Invalid cookie row"},
        {"name missing", Json::array({Json{{"value", "v"}}}), "Invalid cookie row"},
        {"value a number", Json::array({Json{{"name", "n"}, {"value", 1}}}), "Invalid cookie row"},
        {"partitioned false", Json::array({row({{"partitioned", false}})}),
         "Partitioned cookies and conflicting session expiry are unsupported"},
        {"partition key", Json::array({row({{"partitionKey", "https://x.example"}})}),
         "Partitioned cookies and conflicting session expiry are unsupported"},
        {"session with expiry", Json::array({row({{"session", true}, {"expirationDate", 2000000000}})}),
         "Partitioned cookies and conflicting session expiry are unsupported"},
        {"flag as text", Json::array({row({{"secure", "yes"}})}), "Invalid cookie flag"},
        {"domain as number", Json::array({row({{"domain", 5}})}), "Invalid cookie domain or path"},
        {"relative path", Json::array({row({{"path", "a/b"}})}), "Invalid cookie domain or path"},
        {"parent without dot is host-only", Json::array({row({{"domain", "example.com"}})}),
         "Host-only cookie must exactly match the chosen site"},
        {"bare top-level label", Json::array({row({{"domain", ".com"}})}),
         "Cookie domain does not belong to the chosen site"},
        {"another site", Json::array({row({{"domain", ".other.org"}})}),
         "Cookie domain does not belong to the chosen site"},
        {"same site not a text", Json::array({row({{"sameSite", 1}})}), "Invalid SameSite attribute"},
        {"none without secure", Json::array({row({{"sameSite", "None"}})}), "SameSite=None requires Secure"},
        {"unknown same site", Json::array({row({{"sameSite", "sometimes"}})}), "Unsupported SameSite attribute"},
        {"expiry as text", Json::array({row({{"expirationDate", "soon"}})}), "Invalid cookie expiry"},
        {"persistent without expiry", Json::array({row({{"session", false}})}),
         "Persistent cookie requires an expiry"},
        {"expiry zero", Json::array({row({{"expirationDate", 0}})}), "Invalid cookie expiry"},
        {"expiry negative", Json::array({row({{"expirationDate", -5}})}), "Invalid cookie expiry"},
        {"expiry after 9999", Json::array({row({{"expirationDate", 253402300800.0}})}), "Invalid cookie expiry"},
        {"one bad row among good ones", Json::array({row(), row(), Json{{"name", "x"}}, row()}), "Invalid cookie row"},
    };
    // EXPECT rather than ASSERT, so one wrong message doesn't stop the later cases; the label
    // tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.rows), c.message) << c.label;
}

TEST(VNCookieRowsTest, ListLimits) {
    Json rows = Json::array();
    // Distinct names c0 to c199, so the 200 rows are 200 different cookies.
    for (int i = 0; i < 200; ++i) rows.push_back(row({{"name", "c" + std::to_string(i)}}));
    auto accepted = checkCookieRows(json::write(rows).value_or(""), kSite);
    ASSERT_TRUE(std::holds_alternative<std::vector<Json>>(accepted));
    EXPECT_EQ(std::get<std::vector<Json>>(accepted).size(), 200u);
    // The 201st row is valid in itself, so the refusal comes from the count.
    rows.push_back(row());
    EXPECT_EQ(refusal(rows), "Invalid cookies or account browser");

    // An empty list is no error: it yields no cookies.
    auto empty = checkCookieRows("[]", kSite);
    ASSERT_TRUE(std::holds_alternative<std::vector<Json>>(empty));
    EXPECT_TRUE(std::get<std::vector<Json>>(empty).empty());

    // Spaces inside the brackets are legal JSON, so this is an empty list two bytes over the
    // limit, refused for its size alone.
    std::string huge = "[" + std::string(kMaxCookieJSONBytes, ' ') + "]";
    EXPECT_EQ(std::get<std::string>(checkCookieRows(huge, kSite)), "Invalid cookies or account browser");
    // The empty list passed above with the https site, so here the ftp address is what gets
    // refused.
    EXPECT_EQ(refusal(Json::array(), "ftp://app.example.com/"), "Invalid cookies or account browser");
}

TEST(VNCookieRowsTest, CookiesAsChromiumIsAskedToSetThem) {
    // Host-only: the site's own address, and always a path (Chromium would
    // otherwise take the site's folder, here "/account").
    Json hostOnly = only(row());
    EXPECT_EQ(json::string(hostOnly, "url"), kSite);
    // A cookie carries either a url (host-only) or a domain, not both; the parent-domain case
    // below is the reverse.
    EXPECT_EQ(json::member(hostOnly, "domain"), nullptr);
    EXPECT_EQ(json::string(hostOnly, "path"), "/");
    // False although the site is https: the flag comes from the row, not from the site's scheme.
    EXPECT_EQ(json::boolean(hostOnly, "secure"), false);
    EXPECT_EQ(json::member(hostOnly, "sameSite"), nullptr);
    EXPECT_EQ(json::member(hostOnly, "expires"), nullptr);

    Json parent = only(row({{"domain", ".example.com"}, {"path", "/app"}, {"httpOnly", true}}));
    EXPECT_EQ(json::string(parent, "domain"), ".example.com");
    EXPECT_EQ(json::member(parent, "url"), nullptr);
    EXPECT_EQ(json::string(parent, "path"), "/app");
    EXPECT_EQ(json::boolean(parent, "httpOnly"), true);

    // An undotted parent domain is refused in the table above; an explicit hostOnly of false lets
    // it through, lowercased and with no dot added.
    Json lowered = only(row({{"domain", "Example.COM"}, {"hostOnly", false}}));
    EXPECT_EQ(json::string(lowered, "domain"), "example.com");

    // Without a dot or a hostOnly flag the domain must equal the site's host, and letter case
    // doesn't count.
    Json sameHost = only(row({{"domain", "APP.example.com"}}));
    EXPECT_EQ(json::string(sameHost, "url"), kSite) << "host-only for the site itself";

    Json none = only(row({{"sameSite", "None"}, {"secure", true}}));
    EXPECT_EQ(json::string(none, "sameSite"), "None");
    // Two spellings at once: "no_restriction" stands for None, and the number 1 passes as a true
    // flag where the text "yes" is refused.
    EXPECT_EQ(json::string(only(row({{"sameSite", "no_restriction"}, {"secure", 1}})), "sameSite"), "None");
    EXPECT_EQ(json::string(only(row({{"sameSite", "LAX"}})), "sameSite"), "Lax");
    EXPECT_EQ(json::string(only(row({{"sameSite", "strict"}})), "sameSite"), "Strict");
    // Accepted, but left out of the cookie, just as when the row has no sameSite.
    EXPECT_EQ(json::member(only(row({{"sameSite", "Unspecified"}})), "sameSite"), nullptr);

    // The last accepted second; one more, 253402300800, is refused above.
    EXPECT_EQ(json::number(only(row({{"expirationDate", 253402300799.0}})), "expires"), 253402300799.0);
    // The fraction survives, and session false passes here because an expiry comes with it.
    EXPECT_EQ(json::number(only(row({{"expirationDate", 1700000000.5}, {"session", false}})), "expires"),
              1700000000.5);
}

}  // namespace
}  // namespace velmora::chromium
