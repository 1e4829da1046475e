// Which frames may call the bridge, and the cloud origin they are judged by.
#include "host/HostTestSupport.h"

namespace velmora::testing {
namespace {

// Asks the host whether a script message from a given frame is to be trusted, and which cloud
// origin the bundle configures. A packaged page is judged by where its file URL really leads,
// after unescaping and following links; a cloud page by its protocol, host and port. Both need the
// main frame. The answers depend on the bundle's info and location, so a test changes those first
// and then calls makeHost again.
class TrustedSenderTest : public BareBundleHostTest {
protected:
    bool trusted(const platform::FrameInfo& frame) const {
        // Name and body are fixed, so the frame alone decides the answer.
        return host->isTrustedScriptMessage(platform::ScriptMessage{"velmoraDesktopAgentNative", "{}", frame});
    }
    // Does no escaping, so a path given here must already be written as it should stand in the
    // URL, as in "sub%20dir". Parts like ".." are kept as well.
    std::string fileUrl(const fs::path& path) const { return "file://" + path.string(); }
};

TEST_F(TrustedSenderTest, PackagedPagesMustLieInsideTheWebFolder) {
    makeHost();
    const fs::path web = bundle().web();
    // The files outside the web folder really exist, so a refusal comes from where they lie and
    // not from their being missing.
    writeFile(bundle().resources() / "webby" / "index.html", "x");
    writeFile(bundle().resources() / "other.html", "x");
    writeFile(web / "sub dir" / "page.html", "x");
    writeFile(bundle().base() / "outside" / "secret.html", "x");
    // Two links in opposite directions: one lies outside and leads into the web folder, the other
    // lies inside and leads out. Judged by where they lead, the first is accepted and the second
    // refused.
    fs::create_directory_symlink(web, bundle().base() / "link-to-web");
    fs::create_directory_symlink(bundle().base() / "outside", web / "escape");

    struct Case {
        std::string url;
        std::string protocol;
        bool mainFrame;
        bool expected;
    };
    // The place counts, not the file: a missing page under the web folder is accepted, but the
    // folder itself is not. "%2E%2E" is unescaped to ".." before the check, so it climbs out to
    // other.html and is refused. The host may be absent or "localhost" and nothing else, and the
    // scheme may be in capitals. An escaped zero byte is refused.
    const Case cases[] = {
        {fileUrl(web / "index.html"), "file", true, true},
        {fileUrl(web / "index.html") + "?q=1#frag", "file", true, true},
        {fileUrl(web / "sub%20dir" / "page.html"), "file", true, true},
        {fileUrl(web / "missing" / "page.html"), "file", true, true},
        {"file://localhost" + (web / "index.html").string(), "file", true, true},
        {"FILE://" + (web / "index.html").string(), "file", true, true},
        // The opaque origin of a file document is judged by its URL.
        {fileUrl(web / "index.html"), "null", true, true},
        {fileUrl(web / "index.html"), "", true, true},
        {fileUrl(bundle().base() / "link-to-web" / "index.html"), "file", true, true},
        {fileUrl(web / "index.html"), "file", false, false},
        {fileUrl(bundle().resources() / "webby" / "index.html"), "file", true, false},
        {fileUrl(bundle().resources() / "other.html"), "file", true, false},
        {fileUrl(web / ".." / "other.html"), "file", true, false},
        {fileUrl(web / "%2E%2E" / "other.html"), "file", true, false},
        {fileUrl(web / "escape" / "secret.html"), "file", true, false},
        // Behind a missing folder's "..", the link still leads out.
        {fileUrl(web / "missing" / ".." / "escape" / "secret.html"), "file", true, false},
        {fileUrl(web), "file", true, false},
        {"file://evil.example" + (web / "index.html").string(), "file", true, false},
        {fileUrl(web / "a%00b.html"), "file", true, false},
        {"", "file", true, false},
        {"https://cloud.example/index.html", "file", true, false},
    };
    // Twice, the second time backwards: a page found inside before must not
    // vouch for another URL, nor a refused one become trusted on asking again.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            // With 21 cases the second pass runs from index 20 down to 0, on the same host, so
            // anything it remembers from the first pass is put to the test. The index page, for
            // one, is trusted in a main frame and refused in a subframe with the same URL.
            const Case& c = cases[pass == 0 ? i : std::size(cases) - 1 - i];
            EXPECT_EQ(trusted({c.mainFrame, c.url, c.protocol, "", 0}), c.expected)
                << c.url << " protocol=" << c.protocol << " main=" << c.mainFrame << " pass=" << pass;
        }
    }
}

TEST_F(TrustedSenderTest, PackagedPagesNeedABundleWithResources) {
    makeHost();
    // The frame is built once and keeps pointing at an existing page, so the refusals below come
    // from the change of bundle alone.
    platform::FrameInfo frame{true, fileUrl(bundle().web() / "index.html"), "file", "", 0};
    EXPECT_TRUE(trusted(frame));
    Bundle::overrideMain(Bundle::at(supportRoot()).value());  // a folder without Resources
    // A new host is needed after each override for it to be judged by the new bundle.
    makeHost();
    EXPECT_FALSE(trusted(frame));
    Bundle::overrideMain(std::nullopt);  // the test program is in no bundle
    makeHost();
    EXPECT_FALSE(trusted(frame));
}

// The frame's protocol, host and port must all match the configured origin, and a configured
// origin can itself be unfit, in which case even a matching frame is refused.
TEST_F(TrustedSenderTest, CloudPagesMustMatchTheConfiguredOrigin) {
    struct Case {
        Info info;
        platform::FrameInfo frame;
        bool expected;
    };
    // Without a port in the origin, a frame's port 0 or 443 fits, since 443 is the default for
    // https, and 8443 does not. With 8443 configured, only 8443 fits.
    const Info plain = {{"VelmoraCloudOrigin", std::string("https://cloud.example")}};
    const Info withPort = {{"VelmoraCloudOrigin", std::string("https://cloud.example:8443/")}};
    const Case cases[] = {
        {plain, {true, "https://cloud.example/", "https", "cloud.example", 0}, true},
        {plain, {true, "https://cloud.example/", "HTTPS", "CLOUD.Example", 0}, true},
        {plain, {true, "https://cloud.example/", "https", "cloud.example", 443}, true},
        {plain, {true, "https://cloud.example:8443/", "https", "cloud.example", 8443}, false},
        {plain, {true, "http://cloud.example/", "http", "cloud.example", 0}, false},
        {plain, {true, "https://other.example/", "https", "other.example", 0}, false},
        {plain, {true, "https://cloud.example.evil/", "https", "cloud.example.evil", 0}, false},
        {plain, {false, "https://cloud.example/", "https", "cloud.example", 0}, false},
        {withPort, {true, "https://cloud.example:8443/", "https", "cloud.example", 8443}, true},
        {withPort, {true, "https://cloud.example/", "https", "cloud.example", 0}, false},
        {withPort, {true, "https://cloud.example:443/", "https", "cloud.example", 443}, false},
        {{{"VelmoraCloudOrigin", std::string("https://localhost")}},
         {true, "https://localhost/", "https", "localhost", 0}, false},
        {{{"VelmoraCloudOrigin", std::string("https://127.0.0.1:8443")}},
         {true, "https://127.0.0.1:8443/", "https", "127.0.0.1", 8443}, false},
        {{}, {true, "https://cloud.example/", "https", "cloud.example", 0}, false},
        {{{"VelmoraCloudOrigin", std::string("http://cloud.example")}},
         {true, "http://cloud.example/", "http", "cloud.example", 0}, false},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example")}, {"VelmoraIsolatedValidation", true}},
         {true, "https://cloud.example/", "https", "cloud.example", 0}, false},
    };
    for (const auto& c : cases) {
        // The info must be in place before makeHost, so that the new host sees this row's origin.
        bundle().setInfo(c.info);
        makeHost();
        EXPECT_EQ(trusted(c.frame), c.expected)
            << c.frame.originProtocol << "://" << c.frame.originHost << ":" << c.frame.originPort;
    }
}

TEST_F(TrustedSenderTest, ConfiguredCloudOriginFollowsTheBundle) {
    struct Case {
        Info info;
        std::optional<std::string> host;
        // Empty when the URL names no port, unlike a frame, where 0 says so.
        std::optional<int> port;
    };
    // Only a bare https origin with at most a closing slash is accepted. A surrounding space,
    // query, fragment, user name or longer path refuses the whole value instead of being cut off.
    // The port must be all digits and in range: 99999 is above 65535. An IPv6 host keeps its
    // brackets. The two validation flags count only as the boolean true: the text "true" neither
    // isolates the host nor enables the cloud for an isolated one.
    const Case cases[] = {
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example")}}, "cloud.example", std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("HTTPS://cloud.example/")}}, "cloud.example", std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example:8443/")}}, "cloud.example", 8443},
        {{{"VelmoraCloudOrigin", std::string("https://[::1]:9000")}}, "[::1]", 9000},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example ")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string(" https://cloud.example")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("http://cloud.example")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example/?q=1")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example/#top")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://user@cloud.example")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://user:pw@cloud.example")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example/app")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example:99999")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example:8a")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https:///path")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https:cloud.example")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://clo ud.example")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example/%zz")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("")}}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", true}}, std::nullopt, std::nullopt},
        {{}, std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example")}, {"VelmoraIsolatedValidation", true}},
         std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example")},
          {"VelmoraIsolatedValidation", true},
          {"VelmoraValidationCloudEnabled", true}},
         "cloud.example", std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example")},
          {"VelmoraIsolatedValidation", true},
          {"VelmoraValidationCloudEnabled", std::string("true")}},
         std::nullopt, std::nullopt},
        {{{"VelmoraCloudOrigin", std::string("https://cloud.example")},
          {"VelmoraIsolatedValidation", std::string("true")}},
         "cloud.example", std::nullopt},
    };
    for (const auto& c : cases) {
        bundle().setInfo(c.info);
        makeHost();
        const auto& origin = host->configuredCloudOrigin();
        // One row holds a boolean and one has no entry. Reading either as a string would throw, so
        // both are tested for first.
        std::string label = c.info.count("VelmoraCloudOrigin") &&
                                    std::holds_alternative<std::string>(c.info.at("VelmoraCloudOrigin"))
                                ? std::get<std::string>(c.info.at("VelmoraCloudOrigin"))
                                : "(no string origin)";
        // Stops the test on a mismatch, so that the expected host read below is known to have a
        // value.
        ASSERT_EQ(origin.has_value(), c.host.has_value()) << label;
        if (origin) {
            EXPECT_EQ(origin->host, *c.host) << label;
            EXPECT_EQ(origin->port, c.port) << label;
        }
    }
}

}  // namespace
}  // namespace velmora::testing
