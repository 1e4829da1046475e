// The update driver as the application wires it: its framework checks the
// feed through the application's HTTP client, and only a test bundle with a
// feed on a test name brings its own certificate authority and addresses.
#include <mutex>

#include "host/HostTestSupport.h"
#include "host/wiring/HostWiring.h"
#include "platform/linux/LinuxHttpClient.h"
#include "support/HttpsFixtureServer.h"
#include "updates/UpdatesTestSupport.h"

namespace velmora::testing {
namespace {

class UpdateWiringTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        const std::string manifest =
            documentOf(signedManifest(testPayload("1.2.0", "https://updates.velmora.test/Velmora-1.2.0.zip")));
        https_.server().Get("/feed.json", [this, manifest](const httplib::Request&, httplib::Response& response) {
            std::lock_guard<std::mutex> guard(mutex_);
            ++feedRequests_;
            response.set_content(manifest, "application/json");
        });
        https_.start();
        fs::copy_file(https_.caFile(), bundle().root() / "test-ca.pem");
    }

    // The bundle's Info.plist: a strict update configuration for `feed`,
    // with the test settings for updates.velmora.test.
    void configure(const std::string& feed) {
        writeFile(bundle().root() / "Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>app.velmora.desktop</string>"
                  "<key>CFBundleShortVersionString</key><string>1.1.0</string>"
                  "<key>VelmoraUpdateFeedURL</key><string>" + feed + "</string>"
                  "<key>VelmoraUpdateEd25519PublicKey</key><string>" + std::string(kReleasePublicKey) + "</string>"
                  "<key>VelmoraUpdateTeamIdentifier</key><string>" + std::string(kTeam) + "</string>"
                  "<key>VelmoraUpdateRequireSignedFeed</key><true/>"
                  "<key>VelmoraUpdateSignatureGraceInterval</key><integer>0</integer>"
                  "<key>VelmoraUpdateVerifyBeforeExtraction</key><true/>"
                  "<key>VelmoraTestCertificateAuthority</key><string>test-ca.pem</string>"
                  "<key>VelmoraTestConnectTo</key><string>updates.velmora.test:443:127.0.0.1:" +
                      std::to_string(https_.port()) + "</string>"
                  "</dict></plist>");
        auto made = Bundle::at(bundle().root());
        ASSERT_TRUE(made.ok());
        Bundle::overrideMain(std::move(*made));
    }

    // The application's ports, with an HTTP client factory that records
    // what it is asked for. A client without test addresses would go to the
    // internet: none is made for it, so its requests fail at once.
    ApplicationPorts ports() {
        ApplicationPorts ports;
        ports.makeHttpClient = [this](const platform::HttpSessionConfiguration& configuration)
            -> std::shared_ptr<platform::HttpClient> {
            std::lock_guard<std::mutex> guard(mutex_);
            asked_.push_back(configuration);
            if (configuration.connectTo.empty()) return nullptr;
            return platform::makeLinuxHttpClient(configuration);
        };
        return ports;
    }

    HttpsFixtureServer https_{{"updates.velmora.test"}};
    std::mutex mutex_;
    int feedRequests_ = 0;
    std::vector<platform::HttpSessionConfiguration> asked_;
};

TEST_F(UpdateWiringTest, TheDriverChecksTheFeedThroughTheApplicationsClient) {
    struct Case {
        std::string what;
        std::string feed;
        bool testSettings;  // the client gets the bundle's authority and address
        std::string state;
    };
    const Case cases[] = {
        {"a feed on a test name", "https://updates.velmora.test/feed.json", true, "available"},
        {"a release feed", "https://updates.velmora.example/feed.json", false, "failed"},
    };
    for (const Case& c : cases) {
        configure(c.feed);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            asked_.clear();
            feedRequests_ = 0;
        }
        // The account client is made first, as the host does.
        auto components = applicationHostComponents(ports());
        ASSERT_TRUE(components.accountBridge && components.updriftUpdater) << c.what;
        auto driver = components.updriftUpdater();
        driver->start();
        driver->check();
        runUntil([&] { return driver->state() == "available" || driver->state() == "failed"; }, 30);
        EXPECT_EQ(driver->state(), c.state) << c.what << ": " << driver->snapshot().dump();

        std::lock_guard<std::mutex> guard(mutex_);
        ASSERT_EQ(asked_.size(), 1u) << c.what;
        if (c.testSettings) {
            EXPECT_EQ(asked_[0].caFile, bundle().root() / "test-ca.pem") << c.what;
            EXPECT_EQ(asked_[0].connectTo,
                      std::vector<std::string>{"updates.velmora.test:443:127.0.0.1:" + std::to_string(https_.port())});
            EXPECT_GE(feedRequests_, 1) << c.what;
            EXPECT_EQ(driver->snapshot()["availableVersion"], "1.2.0 (120)");
        } else {
            EXPECT_FALSE(asked_[0].caFile) << c.what;
            EXPECT_TRUE(asked_[0].connectTo.empty()) << c.what;
            EXPECT_EQ(feedRequests_, 0) << c.what;
            EXPECT_EQ(driver->snapshot()["code"], "UPDATE_NETWORK_UNAVAILABLE") << c.what;
        }
    }
}

}  // namespace
}  // namespace velmora::testing
