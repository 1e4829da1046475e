#include <gtest/gtest.h>

#include "app/CloudOrigin.h"
#include "app/ShellUrl.h"

namespace velmora::app {
namespace {

TEST(CloudOrigin, ValidatedOriginIsTheCanonicalBareOrigin) {
    struct Case {
        const char* configured;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"https://cloud.example.com", "https://cloud.example.com"},
        {"https://cloud.example.com/", "https://cloud.example.com"},
        {"https://Cloud.EXAMPLE.com:443", "https://cloud.example.com"},
        {"https://cloud.example.com:8443/", "https://cloud.example.com:8443"},
        {"https://[::1]:9000", "https://[::1]:9000"},
        // refused
        {"", std::nullopt},
        {"HTTPS://cloud.example.com", std::nullopt},
        {"http://cloud.example.com", std::nullopt},
        {"https://cloud.example.com/app", std::nullopt},
        {"https://cloud.example.com/?q=1", std::nullopt},
        {"https://cloud.example.com#top", std::nullopt},
        {"https://user@cloud.example.com", std::nullopt},
        {"https://user:secret@cloud.example.com", std::nullopt},
        {"https://", std::nullopt},
        {"https:///", std::nullopt},
        {"https://cloud example.com", std::nullopt},
        {"https://cloud.example.com:99999", std::nullopt},
        {"https://cloud.example.com:44a3", std::nullopt},
        {"cloud.example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(validatedCloudURL(c.configured), c.expected);
    }
}

TEST(CloudOrigin, CanonicalOriginKeepsSchemeHostAndOtherPortsOnly) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"https://A.example.com:443/path?q#f", "https://a.example.com"},
        {"HTTPS://a.example.com/", "https://a.example.com"},
        {"http://a.example.com:443/", "http://a.example.com"},  // 443 is dropped whatever the scheme
        {"http://a.example.com:80/", "http://a.example.com:80"},
        {"https://user:pw@a.example.com/x", "https://a.example.com"},
        {"file:///tmp/web/index.html", "file://"},
        {"about:blank", "about:"},
        {"not a url", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(canonicalOrigin(std::string_view(c.url)), c.expected);
    }
}

TEST(ShellUrl, FilePathDecodesEscapesAndRefusesOtherHosts) {
    auto path = [](const char* text) -> std::optional<std::string> {
        auto url = ShellUrl::parse(text);
        if (!url) return std::nullopt;
        auto p = filePath(*url);
        return p ? std::optional<std::string>(p->string()) : std::nullopt;
    };
    EXPECT_EQ(path("file:///a/b%20c/index.html#x"), "/a/b c/index.html");
    EXPECT_EQ(path("FILE://localhost/a"), "/a");
    EXPECT_EQ(path("file:///a/missing/../b/./c"), "/a/b/c");
    EXPECT_EQ(path("file://server/a"), std::nullopt);
    EXPECT_EQ(path("file:///a%00b"), std::nullopt);
    EXPECT_EQ(path("file:///a%zz"), std::nullopt);
    EXPECT_EQ(path("https://a/b"), std::nullopt);
}

}  // namespace
}  // namespace velmora::app
