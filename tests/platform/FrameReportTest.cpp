// What the web process reports about a sending frame becomes FrameInfo.
#include "platform/linux/FrameReport.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(FrameInfoFromReport, ReadsTheSerialisedOrigin) {
    struct Case {
        const char* url;
        const char* origin;
        const char* protocol;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"https://app.example.com/x", "https://app.example.com", "https", "app.example.com", 0},
        {"https://app.example.com:8443/x", "https://app.example.com:8443", "https", "app.example.com", 8443},
        {"http://127.0.0.1:5000/frame", "http://127.0.0.1:5000", "http", "127.0.0.1", 5000},
        {"http://[::1]:8080/", "http://[::1]:8080", "http", "[::1]", 8080},
        {"HTTPS://APP.example.com/", "HTTPS://APP.EXAMPLE.COM", "https", "app.example.com", 0},
        // File documents serialise as "null" and are judged by their URL.
        {"file:///srv/web/index.html", "null", "file", "", 0},
        // An opaque origin of anything else has no protocol at all.
        {"about:srcdoc", "null", "", "", 0},
        {"data:text/html,x", "null", "", "", 0},
        // What does not parse as an origin gives none.
        {"https://a.example/", "", "", "", 0},
        {"https://a.example/", "https://a.example:99999", "", "", 0},
        {"https://a.example/", "https://a.example:8x", "", "", 0},
        {"https://a.example/", "https://user@a.example", "", "", 0},
        {"https://a.example/", "https://a.example/path", "", "", 0},
        {"https://a.example/", "https://", "", "", 0},
        {"https://a.example/", "1https://a.example", "", "", 0},
        // A port is written in full, and only a host's end may carry one.
        {"https://a.example/", "https://a.example:", "", "", 0},
        {"https://a.example/", "https://a.example:0443", "", "", 0},
        {"https://a.example/", "https://a.example:443:443", "", "", 0},
        {"http://[::1]/", "http://[::1]:", "", "", 0},
        // Brackets enclose an IPv6 literal and nothing else.
        {"https://a.example/", "https://a.ex[ample]", "", "", 0},
        {"http://[::1]/", "http://[:_[::1]:8080", "", "", 0},
    };
    for (const auto& c : cases) {
        const FrameInfo info = frameInfoFromReport(false, c.url, c.origin);
        EXPECT_EQ(info.originProtocol, c.protocol) << c.origin;
        EXPECT_EQ(info.originHost, c.host) << c.origin;
        EXPECT_EQ(info.originPort, c.port) << c.origin;
        EXPECT_EQ(info.requestUrl, c.url);
    }
}

TEST(FrameInfoFromReport, KeepsTheFrameKind) {
    EXPECT_TRUE(frameInfoFromReport(true, "https://a.example/", "https://a.example").isMainFrame);
    EXPECT_FALSE(frameInfoFromReport(false, "https://a.example/", "https://a.example").isMainFrame);
}

}  // namespace
}  // namespace velmora::platform
