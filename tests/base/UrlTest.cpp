// URLs: the strict parser's origins, the path behind a file URL, and the
// configured cloud origin.
#include <gtest/gtest.h>

#include "base/CloudOrigin.h"
#include "base/Url.h"

namespace velmora {
namespace {

TEST(CloudOrigin, ValidatedOriginAndItsCanonicalForm) {
    struct Case {
        const char* configured;
        std::optional<std::string> exact;  // canonical form, scheme written exactly "https"
        std::optional<std::string> any;    // canonical form, scheme in any letter case
    };
    const Case cases[] = {
        {"https://cloud.example.com", "https://cloud.example.com", "https://cloud.example.com"},
        {"https://cloud.example.com/", "https://cloud.example.com", "https://cloud.example.com"},
        {"https://Cloud.EXAMPLE.com:443", "https://cloud.example.com", "https://cloud.example.com"},
        {"https://cloud.example.com:8443/", "https://cloud.example.com:8443", "https://cloud.example.com:8443"},
        {"https://[::1]:9000", "https://[::1]:9000", "https://[::1]:9000"},
        {"HTTPS://cloud.example.com", std::nullopt, "https://cloud.example.com"},
        // refused either way
        {"", std::nullopt, std::nullopt},
        {"http://cloud.example.com", std::nullopt, std::nullopt},
        {"https://cloud.example.com/app", std::nullopt, std::nullopt},
        {"https://cloud.example.com/?q=1", std::nullopt, std::nullopt},
        {"https://cloud.example.com#top", std::nullopt, std::nullopt},
        {"https://user@cloud.example.com", std::nullopt, std::nullopt},
        {"https://user:secret@cloud.example.com", std::nullopt, std::nullopt},
        {"https://", std::nullopt, std::nullopt},
        {"https:///", std::nullopt, std::nullopt},
        {"https:cloud.example.com", std::nullopt, std::nullopt},
        {"https://cloud example.com", std::nullopt, std::nullopt},
        {" https://cloud.example.com", std::nullopt, std::nullopt},
        {"https://cloud.example.com/%zz", std::nullopt, std::nullopt},
        {"https://cloud.example.com:99999", std::nullopt, std::nullopt},
        {"https://cloud.example.com:44a3", std::nullopt, std::nullopt},
        {"cloud.example.com", std::nullopt, std::nullopt},
    };
    auto canonical = [](const char* text, CloudOrigin::SchemeCase schemeCase) -> std::optional<std::string> {
        auto origin = CloudOrigin::parse(text, schemeCase);
        return origin ? std::optional<std::string>(origin->canonical()) : std::nullopt;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(canonical(c.configured, CloudOrigin::SchemeCase::exact), c.exact);
        EXPECT_EQ(canonical(c.configured, CloudOrigin::SchemeCase::any), c.any);
    }
    auto withPort = CloudOrigin::parse("https://Cloud.example:8443/", CloudOrigin::SchemeCase::any);
    ASSERT_TRUE(withPort);
    EXPECT_EQ(withPort->host, "Cloud.example");
    EXPECT_EQ(withPort->effectivePort(), 8443);
    EXPECT_EQ(CloudOrigin::parse("https://cloud.example", CloudOrigin::SchemeCase::any)->effectivePort(), 443);
}

TEST(Url, CanonicalOriginKeepsSchemeHostAndOtherPortsOnly) {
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
        EXPECT_EQ(Url::canonicalOrigin(std::string_view(c.url)), c.expected);
    }
}

TEST(Url, FilePathDecodesAndNormalisesOrRefuses) {
    struct Case {
        const char* url;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///srv/app/web/index.html", "/srv/app/web/index.html"},
        {"FILE:///srv/app/web/index.html", "/srv/app/web/index.html"},
        {"file://localhost/srv/a%20b.html", "/srv/a b.html"},
        {"FILE://LocalHost/a", "/a"},
        {"file:/srv/a", "/srv/a"},
        {"file:///srv/app/web/index.html?x=1#top", "/srv/app/web/index.html"},
        {"file:///srv/app/web/../../../etc/passwd", "/etc/passwd"},
        {"file:///srv/app/web/%2e%2e/secret", "/srv/app/secret"},
        {"file:///a/missing/../b/./c", "/a/b/c"},
        {"file:///srv/%E4%B8%AD.html", "/srv/\xE4\xB8\xAD.html"},
        {"file:///srv/app/web/a%2Fb", std::nullopt},  // an encoded slash
        {"file:///srv/a%00b", std::nullopt},
        {"file:///srv/a%zz", std::nullopt},
        {"file:///srv/a b", std::nullopt},
        {"file://server/share/file", std::nullopt},  // a remote host
        {"file://user@localhost/a", std::nullopt},
        {"file://localhost:8080/a", std::nullopt},
        {"https://example.com/index.html", std::nullopt},
        {"file:relative", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto path = Url::filePath(std::string_view(c.url));
        EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path);
    }
}

TEST(Url, FileUrlOfAPathReadsBackAsThatPath) {
    for (const char* path : {"/srv/a b/index.html", "/srv/%41/x#y?z", "/srv/\xE4\xB8\xAD/\x01\x7f"}) {
        SCOPED_TRACE(path);
        const std::string url = Url::fileUrl(path);
        ASSERT_TRUE(Url::parse(url));
        EXPECT_EQ(Url::filePath(std::string_view(url)), std::filesystem::path(path));
    }
}

TEST(Url, PercentEscapesRoundTripAndMalformedOnesAreRefused) {
    EXPECT_EQ(Url::percentEncoded("a b/c?d=é~"), "a%20b%2Fc%3Fd%3D%C3%A9~");
    EXPECT_EQ(Url::percentEncoded("a b/c", "/"), "a%20b/c");
    EXPECT_EQ(Url::percentDecoded("a%20b%2Fc%3fd+e"), "a b/c?d+e");
    EXPECT_EQ(Url::percentDecoded(Url::percentEncoded(std::string("\0\xff\x01", 3))), std::string("\0\xff\x01", 3));
    for (const char* bad : {"%", "%2", "%zz", "a%g0"}) EXPECT_EQ(Url::percentDecoded(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace velmora
