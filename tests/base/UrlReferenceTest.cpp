#include "base/UrlReference.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// RFC 3986, sections 5.4.1 and 5.4.2, and the references the account
// client must keep on its origin.
TEST(UrlReference, ResolvesAsTheStandardsExamplesSay) {
    const std::string base = "http://a/b/c/d;p?q";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"g:h", "g:h"},           {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},           {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"}, {";x", "http://a/b/c/;x"},    {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},    {"./", "http://a/b/c/"},        {"..", "http://a/b/"},
        {"../", "http://a/b/"},    {"../g", "http://a/b/g"},       {"../..", "http://a/"},
        {"../../", "http://a/"},   {"../../g", "http://a/g"},      {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},    {"/../g", "http://a/g"},        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."},    {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"},  {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"http:g", "http:g"},
    };
    for (const auto& [reference, target] : cases) {
        EXPECT_EQ(url_reference::resolve(base, reference), target) << reference;
    }

    const std::string origin = "https://account.example:8443";
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"/api/v1/me/whoami", "https://account.example:8443/api/v1/me/whoami"},
        {"/api/v1/../../../x", "https://account.example:8443/x"},
        {"/api/v1/%2e%2e/x", "https://account.example:8443/api/v1/%2e%2e/x"},
        {"//evil.example/api/v1/session", "https://evil.example/api/v1/session"},
        {"https://evil.example/api", "https://evil.example/api"},
        {"api/v1/session", "https://account.example:8443/api/v1/session"},
        {"?a=/b", "https://account.example:8443?a=/b"},
    };
    for (const auto& [reference, target] : hostile) {
        EXPECT_EQ(url_reference::resolve(origin, reference), target) << reference;
    }
    EXPECT_EQ(url_reference::resolve("/relative", "x"), std::nullopt);
}

}  // namespace
}  // namespace velmora
