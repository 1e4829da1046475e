// What websites learn of the browser: the user agent of a Chromium with a
// window, from the page, its frames of other sites, its workers and Chromium
// itself (the page's icon), Chromium's own client hints beside it, and no
// sign of automation (navigator.webdriver as a windowed Chromium has it:
// false in documents, absent in workers).
#include <gtest/gtest.h>

#include "ChromiumTestSupport.h"
#include "support/FakeClock.h"

namespace velmora::testing {
namespace {

class VNBrowserUserAgentTest : public ChromiumTest {};

TEST_F(VNBrowserUserAgentTest, PagesFramesAndWorkersSendAWindowedChromiumsUserAgent) {
    server().page("/frame", "<title>F</title><script>fetch('/from-frame?webdriver=' + navigator.webdriver)</script>");
    server().on("/worker.js", [](const RecordingServer::Request&) {
        return RecordingServer::Reply{200, "text/javascript", "fetch('/from-worker?webdriver=' + navigator.webdriver)",
                                      {}, 0};
    });
    server().page("/page", "<title>P</title><iframe src='" + server().otherSiteURL("/frame") +
                               "'></iframe><script>new Worker('/worker.js')</script>");
    StateLog log;
    auto view = makeView("agent/default", log);
    ASSERT_TRUE(view->navigate(server().url("/page")).ok());
    waitLoaded(log, server().url("/page"));
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] {
            return server().received("/from-frame?webdriver=false") &&
                   server().received("/from-worker?webdriver=undefined");
        },
        kWaitBoundSeconds))
        << "what the frame and the worker saw is in the requests they sent";
    EXPECT_EQ(evaluate(*view, "String(navigator.webdriver)"), Json("false"));

    const auto pageAgent = evaluate(*view, "navigator.userAgent");
    ASSERT_TRUE(pageAgent && pageAgent->is_string());
    const std::string agent = pageAgent->get<std::string>();
    const std::string major = runtime().engineVersion().substr(0, runtime().engineVersion().find('.'));
    EXPECT_EQ(agent, "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + major +
                         ".0.0.0 Safari/537.36");
    for (const auto& request : server().requests()) {
        EXPECT_EQ(request.userAgent, agent) << request.path;
    }
    // The brands beside it are Chromium's own, as a page of this Chromium
    // outside the agent browser sends them.
    server().page("/plain", "<title>plain</title>");
    runtime().call("Target.createTarget", Json{{"url", server().url("/plain")}}, {});
    ASSERT_TRUE(dispatch::runMainUntil([&] { return server().received("/plain"); }, kWaitBoundSeconds));
    std::string ownBrands;
    for (const auto& request : server().requests()) {
        if (request.path == "/plain") ownBrands = request.brands;
    }
    ASSERT_FALSE(ownBrands.empty());
    EXPECT_NE(ownBrands.find("\"Chromium\""), std::string::npos) << ownBrands;
    for (const auto& request : server().requests()) {
        // The page and its frame (workers send no hints, in any Chromium).
        if (request.path == "/page" || request.path == "/frame" || request.path.rfind("/from-frame", 0) == 0) {
            EXPECT_EQ(request.brands, ownBrands) << request.path;
        }
    }
}

// A service worker runs as soon as it is registered, with the same user
// agent. (Its override is answered only once it runs: waiting for that
// answer held it until the call gave up. The clock stands still here, so
// nothing gives up.)
TEST_F(VNBrowserUserAgentTest, AServiceWorkerRunsAtOnceWithAWindowedChromiumsUserAgent) {
    ScopedFakeClock clock;
    server().on("/service/sw.js", [](const RecordingServer::Request&) {
        return RecordingServer::Reply{200, "text/javascript",
                                      "fetch('/from-service-worker?agent=' + encodeURIComponent(navigator.userAgent))",
                                      {}, 0};
    });
    server().page("/page", "<title>P</title><script>navigator.serviceWorker.register('/service/sw.js')</script>");
    StateLog log;
    auto view = makeView("agent/service", log);
    ASSERT_TRUE(view->navigate(server().url("/page")).ok());
    std::string seen;
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] {
            for (const auto& request : server().requests()) {
                if (request.path.rfind("/from-service-worker", 0) == 0) seen = request.userAgent;
            }
            return !seen.empty();
        },
        kWaitBoundSeconds))
        << "the service worker never ran";
    const auto pageAgent = evaluate(*view, "navigator.userAgent");
    ASSERT_TRUE(pageAgent && pageAgent->is_string());
    EXPECT_EQ(seen, pageAgent->get<std::string>());
    const std::string major = runtime().engineVersion().substr(0, runtime().engineVersion().find('.'));
    EXPECT_EQ(seen, "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + major +
                        ".0.0.0 Safari/537.36");
}

}  // namespace
}  // namespace velmora::testing
