// Cookie import into a view's profile, and favicons, on the real Chromium.
#include <gtest/gtest.h>

#include <ctime>

#include "ChromiumTestSupport.h"
#include "base/Crypto.h"
#include "platform/ImagePreview.h"

namespace velmora::testing {
namespace {

// Decodes nothing: the "image" bytes are the decimal size of the PNG to
// hand back, so a page can ask for a PNG of any size.
class SizedPngs final : public platform::ImagePreviewer {
public:
    std::unique_ptr<platform::Thumbnail> thumbnail(const std::filesystem::path&, int) override { return nullptr; }
    // Reads the bytes as decimal digits: "100" goes 1, 10, 100 and gives a 100-byte picture. Empty
    // bytes skip the loop and give a picture of size 0, not null.
    std::unique_ptr<platform::Thumbnail> thumbnailFromBytes(std::string_view bytes, int maxSide) override {
        EXPECT_EQ(maxSide, 32);
        std::size_t size = 0;
        for (char c : bytes) {
            // A non-digit stands for an image that cannot be decoded. The favicon test uses this
            // with the body "nothing".
            if (c < '0' || c > '9') return nullptr;
            size = size * 10 + static_cast<std::size_t>(c - '0');
        }
        return std::make_unique<Sized>(size);
    }

private:
    class Sized final : public platform::Thumbnail {
    public:
        explicit Sized(std::size_t size) : size_(size) {}
        int width() const override { return 32; }
        int height() const override { return 32; }
        std::optional<std::string> jpeg(double) const override { return std::nullopt; }
        // Filler, not a real PNG: the tests look only at the length.
        std::optional<std::string> png() const override { return std::string(size_, 'p'); }

    private:
        std::size_t size_;
    };
};

// The helpers turn calls that answer through a callback into plain ones that wait, so a test reads
// from top to bottom.
class VNCookieFaviconTest : public ChromiumTest {
protected:
    // The defaults are what `import` hands back when no answer came in time: not ok, and a null
    // result that equals none of the expected objects.
    struct Import {
        bool ok = false;
        Json result;
    };
    Import import(VNBrowserView& view, const Json& rows, const std::string& site) {
        std::optional<Import> done;
        int calls = 0;
        view.importCookiesJSON(json::write(rows).value_or(""), site, [&](bool ok, const std::string& text) {
            ++calls;
            // Text that is not JSON becomes an empty object, so the caller's comparison fails and
            // shows it.
            done = Import{ok, json::parse(text).value_or(Json::object())};
        });
        EXPECT_TRUE(eventually([&] { return done.has_value(); }));
        // The wait ends at the first answer; the count shows that it had not been given twice by
        // then.
        EXPECT_EQ(calls, 1);
        return done.value_or(Import{});
    }

    Json cookiesOf(VNBrowserView& view) {
        Json cookies = Json::array();
        bool done = false;
        // Asks for the cookies of the whole browser context, so those of sites that no page has
        // opened are listed too.
        runtime().call("Storage.getCookies", Json{{"browserContextId", view.context()->id}}, {},
                       [&](chromium::VNDevToolsClient::Reply reply) {
                           done = true;
                           // A failed reply still ends the wait and leaves the array empty.
                           if (const Json* list = reply.ok() ? json::array(reply.result, "cookies") : nullptr) cookies = *list;
                       });
        EXPECT_TRUE(eventually([&] { return done; }));
        return cookies;
    }

    // The pointer goes into `cookies`, so the array must outlive it. Gives the first match,
    // whatever its domain or path, or null if there is none.
    static const Json* named(const Json& cookies, const std::string& name) {
        for (const auto& cookie : cookies) {
            if (json::string(cookie, "name") == name) return &cookie;
        }
        return nullptr;
    }

    using VNBrowserView = chromium::VNBrowserView;
};

TEST_F(VNCookieFaviconTest, ImportedCookiesReachTheProfilesPages) {
    server().page("/echo", "echo");
    StateLog log, otherLog;
    auto view = makeView("import/default", log);
    // The same profile name as `view`: cookies imported through one must show up in the other.
    auto sibling = makeView("import/default", otherLog);
    ASSERT_TRUE(view && sibling);

    // The whole import is refused at the first bad row.
    Import refused = import(*view, Json::array({Json{{"name", "a"}, {"value", "1"}}, Json{{"name", "b"}}}),
                            server().url("/"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.result, (Json{{"error", "Invalid cookie row"}}));
    // The site is checked even when there are no rows to import.
    EXPECT_EQ(import(*view, Json::array(), "ftp://127.0.0.1/").result,
              (Json{{"error", "Invalid cookies or account browser"}}));
    Import empty = import(*view, Json::array(), server().url("/"));
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.result, (Json{{"imported", 0}, {"requested", 0}}));
    // Row "a" was valid, but came with the bad row "b": it must not have been set either.
    EXPECT_EQ(cookiesOf(*view).size(), 0u);

    // A site address with a path: the cookie's path is still "/".
    Import local = import(*view, Json::array({Json{{"name", "sid"}, {"value", "s1"}},
                                              Json{{"name", "pref"}, {"value", "p"}, {"path", "/echo"}}}),
                          server().url("/deep/page?x=1"));
    EXPECT_TRUE(local.ok) << json::write(local.result).value_or("");
    EXPECT_EQ(local.result, (Json{{"imported", 2}, {"requested", 2}}));

    // Chromium keeps no cookie longer than 400 days: a day ahead is kept as is.
    const double tomorrow = static_cast<double>(std::time(nullptr)) + 86400.5;
    // Unlike a malformed row, a cookie that Chromium itself refuses does not undo the others: ";"
    // cannot be part of a name, so 2 of the 3 rows stay.
    Import remote = import(*view,
                           Json::array({Json{{"name", "dom"}, {"value", "d"}, {"domain", ".Example.com"}},
                                        Json{{"name", "lax"}, {"value", "l"}, {"sameSite", "lax"},
                                             {"expirationDate", tomorrow}},
                                        Json{{"name", "bad;name"}, {"value", "x"}}}),
                           "https://app.example.com/account/settings");
    EXPECT_FALSE(remote.ok) << "Chromium refused one";
    EXPECT_EQ(remote.result, (Json{{"imported", 2}, {"requested", 3}}));

    Json cookies = cookiesOf(*view);
    const Json* sid = named(cookies, "sid");
    ASSERT_TRUE(sid);
    EXPECT_EQ(json::string(*sid, "path"), "/");
    // The row named no domain, so the cookie takes the host of the site address, without its port.
    EXPECT_EQ(json::string(*sid, "domain"), "127.0.0.1");
    // Without an expirationDate the cookie lasts only for the session.
    EXPECT_EQ(json::boolean(*sid, "session"), true);
    const Json* dom = named(cookies, "dom");
    ASSERT_TRUE(dom);
    // A given domain keeps its leading dot and comes back in lower case.
    EXPECT_EQ(json::string(*dom, "domain"), ".example.com");
    const Json* lax = named(cookies, "lax");
    ASSERT_TRUE(lax);
    EXPECT_EQ(json::string(*lax, "domain"), "app.example.com");
    EXPECT_EQ(json::string(*lax, "sameSite"), "Lax");
    EXPECT_EQ(json::boolean(*lax, "session"), false);
    // `tomorrow` has a fraction of half a second; the tolerance leaves room for rounding it. A
    // missing value counts as 0 and fails.
    EXPECT_NEAR(json::number(*lax, "expires").value_or(0), tomorrow, 1.0);

    // Every view of the profile sends them.
    ASSERT_TRUE(sibling->navigate(server().url("/echo")).ok());
    waitLoaded(otherLog, server().url("/echo"));
    std::string sent;
    for (const auto& request : server().requests()) {
        // Keeps the cookie header of the last request for the page.
        if (request.path == "/echo") sent = request.cookie;
    }
    EXPECT_NE(sent.find("sid=s1"), std::string::npos) << sent;
    // "pref" was set for the path /echo, so only a request there can show it.
    EXPECT_NE(sent.find("pref=p"), std::string::npos) << sent;

    // 200 rows.
    Json many = Json::array();
    for (int i = 0; i < 200; ++i) many.push_back(Json{{"name", "c" + std::to_string(i)}, {"value", "v"}});
    EXPECT_EQ(import(*view, many, server().url("/")).result, (Json{{"imported", 200}, {"requested", 200}}));
}

TEST_F(VNCookieFaviconTest, FaviconsUpToTheirLimit) {
    // From here the body of an icon's reply sets the size of the PNG made from it.
    environment().images = std::make_shared<SizedPngs>();
    auto icon = [](std::string size) {
        // `size` is captured by value because the server keeps the handler after `icon` has
        // returned.
        return [size](const RecordingServer::Request&) { return RecordingServer::Reply{200, "image/png", size, {}, 0}; };
    };
    // 24576 is 24 * 1024 bytes, which base64 turns into 32768 characters.
    server().on("/fits.png", icon("24576"));
    server().on("/big.png", icon("24577"));
    server().page("/fits", "<link rel=\"shortcut icon\" href=/fits.png>fits");
    server().page("/big", "<link rel=icon href=/big.png>big");
    server().page("/plain", "no icon link");
    server().on("/favicon.ico", icon("100"));

    StateLog log;
    auto view = makeView("icons/default", log);
    ASSERT_TRUE(view);
    // Reads the newest state at each call; a state without an icon gives "".
    auto favicon = [&] { return json::string(log.state(), "favicon").value_or(""); };

    ASSERT_TRUE(view->navigate(server().url("/fits")).ok());
    ASSERT_TRUE(eventually([&] { return !favicon().empty(); }));
    const std::string prefix = "data:image/png;base64,";
    // Must hold before the `substr` below, which throws when the text is shorter than the prefix.
    ASSERT_EQ(favicon().rfind(prefix, 0), 0u);
    EXPECT_EQ(crypto::base64Decode(favicon().substr(prefix.size()))->size(), 24576u);

    // One byte more is no icon: the old one goes.
    ASSERT_TRUE(view->navigate(server().url("/big")).ok());
    // Waits for the request first, so that the empty icon is looked for only once the page has
    // asked for the large one.
    ASSERT_TRUE(eventually([&] { return server().received("/big.png"); }));
    ASSERT_TRUE(eventually([&] { return favicon().empty(); }));

    // Without a link: the site's /favicon.ico.
    ASSERT_TRUE(view->navigate(server().url("/plain")).ok());
    // This wait means something only because the step before left the icon empty; an old icon
    // would end it at once.
    ASSERT_TRUE(eventually([&] { return !favicon().empty(); }));
    EXPECT_EQ(crypto::base64Decode(favicon().substr(prefix.size()))->size(), 100u);

    // Another host: the icon goes with the address, before the new one comes.
    server().on("/favicon.ico", icon("nothing"));
    ASSERT_TRUE(view->navigate(server().otherSiteURL("/plain")).ok());
    // Checked with no wait after `navigate`: the old icon must be gone by the time the call
    // returns.
    EXPECT_TRUE(favicon().empty());
    waitLoaded(log, server().otherSiteURL("/plain"));
    // Gives a late icon time to arrive. The reply "nothing" cannot be decoded, so an icon seen now
    // would be a stale one.
    settle(0.5);
    EXPECT_TRUE(favicon().empty());
}

}  // namespace
}  // namespace velmora::testing
