// Which bundles may change where the account requests go.
#include <gtest/gtest.h>

#include "account/DesktopAccountNetwork.h"
#include "support/TempDir.h"

namespace velmora {
namespace {

// Each row becomes an Info.plist in a bundle of its own, which is opened and handed to
// accountNetworkConfiguration; the answer is then compared with the CA file and address list the
// row expects.
TEST(AccountNetworkSettings, OnlyATestBundleOnAReservedTestNameChangesTrustAndAddresses) {
    struct Case {
        std::string name;
        std::string info;  // Info.plist entries
        std::optional<std::string> caFile;  // relative to the bundle
        std::vector<std::string> connectTo;
    };
    // Shared by the first three rows, so only the origin differs between them. The second address
    // entry names a host outside .test, and the first row expects it to be dropped while its
    // neighbour stays.
    const std::string testSettings =
        "<key>VelmoraTestCertificateAuthority</key><string>Resources/test-ca.pem</string>"
        "<key>VelmoraTestConnectTo</key><array><string>account.velmora.test:443:127.0.0.1:4443</string>"
        "<string>evil.example:443:127.0.0.1:4443</string></array>";
    // The last row pairs a CA path that climbs out of the bundle with a good address: the path is
    // dropped, the address kept. It also gives the address as a plain string, which must read as a
    // list of one.
    const std::vector<Case> cases = {
        {"test bundle", "<key>VelmoraCloudOrigin</key><string>https://account.velmora.test</string>" + testSettings,
         "Resources/test-ca.pem", {"account.velmora.test:443:127.0.0.1:4443"}},
        {"release origin", "<key>VelmoraCloudOrigin</key><string>https://account.velmora.example</string>" + testSettings,
         std::nullopt, {}},
        {"no origin", testSettings, std::nullopt, {}},
        {"test origin, nothing asked", "<key>VelmoraCloudOrigin</key><string>https://account.velmora.test</string>",
         std::nullopt, {}},
        {"a file outside the bundle",
         "<key>VelmoraCloudOrigin</key><string>https://account.velmora.test</string>"
         "<key>VelmoraTestCertificateAuthority</key><string>../../etc/ca.pem</string>"
         "<key>VelmoraTestConnectTo</key><string>api.velmora.test:443:127.0.0.1:1</string>",
         std::nullopt, {"api.velmora.test:443:127.0.0.1:1"}},
    };
    for (const Case& c : cases) {
        testing::TempDir temp;
        temp.write("Velmora.app/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>app.velmora.desktop</string>" + c.info + "</dict></plist>");
        const auto bundle = Bundle::at(temp / "Velmora.app");
        ASSERT_TRUE(bundle.ok()) << c.name;
        const auto settings = accountNetworkConfiguration(*bundle);
        // When nothing is granted the result has to be empty, not a configuration with empty
        // fields.
        if (!c.caFile && c.connectTo.empty()) {
            EXPECT_FALSE(settings) << c.name;
            continue;
        }
        ASSERT_TRUE(settings) << c.name;
        EXPECT_EQ(settings->caFile, c.caFile ? std::optional(bundle->root() / *c.caFile) : std::nullopt) << c.name;
        EXPECT_EQ(settings->connectTo, c.connectTo) << c.name;
    }
}

}  // namespace
}  // namespace velmora
