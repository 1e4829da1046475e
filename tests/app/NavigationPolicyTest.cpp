/*
 * Checks how a navigation request is answered (allow, cancel or download) and when its URL is
 * handed to the browser instead. A table runs each request through decide twice, once for the
 * packaged and once for the cloud interface, with the same cloud origin. Further tests cover a
 * context without a cloud origin, and newWindowLink, which yields a URL to open or nothing. The
 * policy is called through static functions with the whole context passed in, so the cases don't
 * depend on each other.
 */
#include <gtest/gtest.h>

#include "app/NavigationPolicy.h"

namespace velmora::app {
namespace {

using platform::NavigationDecision;
constexpr auto Allow = NavigationDecision::Allow;
constexpr auto Cancel = NavigationDecision::Cancel;
constexpr auto Download = NavigationDecision::Download;

struct Case {
    const char* name;
    std::optional<std::string> url;
    bool link = false;
    bool download = false;
    NavigationDecision packaged;  // packaged interface, cloud origin configured
    NavigationDecision cloud;     // cloud interface
    // Expected for both interfaces alike; a request opened in the browser is still answered with
    // Cancel in the view itself.
    bool opensBrowser = false;
};

TEST(NavigationPolicy, DecisionsForThePackagedAndTheCloudInterface) {
    const Case cases[] = {
        {"no URL", std::nullopt, false, false, Cancel, Cancel},
        {"no scheme", "//cloud.example.com/x", false, false, Cancel, Cancel},
        {"clicked outside link", "https://example.org/page", true, false, Cancel, Cancel, true},
        {"clicked http link", "http://example.org/", true, false, Cancel, Cancel, true},
        {"clicked link to the cloud origin", "https://cloud.example.com/app", true, false, Cancel, Cancel, true},
        {"clicked link with user info on the cloud origin", "https://u:p@cloud.example.com/", true, false, Allow,
         Allow},
        {"clicked mailto link", "mailto:a@example.org", true, false, Cancel, Cancel},
        {"download link to data", "data:text/plain,hi", true, true, Download, Cancel},
        {"download link to blob", "blob:file:///1234", true, true, Download, Cancel},
        {"download link to https goes to the browser", "https://example.org/f.zip", true, true, Cancel, Cancel,
         true},
        {"script navigation to the cloud origin", "https://cloud.example.com/next", false, false, Allow, Allow},
        {"cloud origin with explicit 443", "https://CLOUD.example.com:443/", false, false, Allow, Allow},
        {"cloud origin on another port", "https://cloud.example.com:8443/", false, false, Cancel, Cancel},
        {"http to the cloud host", "http://cloud.example.com/", false, false, Cancel, Cancel},
        {"font API host", "https://fonts.googleapis.com/css2?family=x", false, false, Allow, Allow},
        {"font CDN host any port", "https://FONTS.gstatic.com:8443/s/x.woff2", false, false, Allow, Allow},
        {"font host with user info", "https://u@fonts.gstatic.com/x", false, false, Cancel, Cancel},
        {"font host over http", "http://fonts.gstatic.com/x", false, false, Cancel, Cancel},
        {"file page", "file:///opt/app/web/index.html", false, false, Allow, Cancel},
        {"about:blank", "about:blank", false, false, Allow, Cancel},
        {"capitalised scheme", "ABOUT:blank", false, false, Allow, Cancel},
        {"data frame", "data:text/html,x", false, false, Allow, Cancel},
        {"other https page", "https://example.org/", false, false, Cancel, Cancel},
        {"other scheme", "ftp://example.org/", false, false, Cancel, Cancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Request takes download before link, the reverse of Case. Both are bool, so a swap would
        // compile and quietly test the wrong thing.
        NavigationPolicy::Request request{c.url, c.download, c.link};
        // The flag in the context says whether the packaged interface is in use; false with an
        // origin stands for the cloud interface.
        auto packaged = NavigationPolicy::decide(request, {true, "https://cloud.example.com"});
        auto cloud = NavigationPolicy::decide(request, {false, "https://cloud.example.com"});
        EXPECT_EQ(packaged.answer, c.packaged);
        EXPECT_EQ(cloud.answer, c.cloud);
        EXPECT_EQ(packaged.openExternally.has_value(), c.opensBrowser);
        EXPECT_EQ(cloud.openExternally.has_value(), c.opensBrowser);
        if (c.opensBrowser) {
            // The browser gets the URL text unchanged, not a normalised form.
            EXPECT_EQ(packaged.openExternally, c.url);
        }
    }
}

TEST(NavigationPolicy, WithoutACloudOriginNoHttpsPageLoadsExceptFonts) {
    // With no origin configured, the cloud host is an ordinary https page and is cancelled, while
    // fonts and local files still load.
    NavigationPolicy::Context packagedOnly{true, std::nullopt};
    EXPECT_EQ(NavigationPolicy::decide({"https://cloud.example.com/", false, false}, packagedOnly).answer, Cancel);
    EXPECT_EQ(NavigationPolicy::decide({"https://fonts.gstatic.com/a", false, false}, packagedOnly).answer, Allow);
    EXPECT_EQ(NavigationPolicy::decide({"file:///x/index.html", false, false}, packagedOnly).answer, Allow);
    // Before the packaged interface is known, local loads are refused too.
    EXPECT_EQ(NavigationPolicy::decide({"file:///x/index.html", false, false}, {false, std::nullopt}).answer, Cancel);
}

TEST(NavigationPolicy, NewWindowRequestsOpenOnlyClickedOutsideLinks) {
    // The last field marks a clicked link. With it false, the same URL yields nothing.
    EXPECT_EQ(NavigationPolicy::newWindowLink({"https://example.org/", false, true}), "https://example.org/");
    EXPECT_EQ(NavigationPolicy::newWindowLink({"https://example.org/", false, false}), std::nullopt);  // window.open
    EXPECT_EQ(NavigationPolicy::newWindowLink({"javascript:alert(1)", false, true}), std::nullopt);
    // User info disqualifies a link here just as it keeps a clicked link from the browser in
    // decide.
    EXPECT_EQ(NavigationPolicy::newWindowLink({"https://u:p@example.org/", false, true}), std::nullopt);
    EXPECT_EQ(NavigationPolicy::newWindowLink({std::nullopt, false, true}), std::nullopt);
}

}  // namespace
}  // namespace velmora::app
