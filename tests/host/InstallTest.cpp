// Installing the bridge into the web view configuration.
#include "host/HostTestSupport.h"

namespace velmora::testing {
namespace {

// These tests check what installing a host adds to a web view configuration: one named message
// handler, the bridge script with its markers filled in, and, for one bundle identifier, a second
// script ahead of it. installFresh sets the plist values first, then builds the host and installs
// it, and returns the configuration for the test to inspect. The last test needs no host: it
// composes the bridge script directly, so it can try account and storage values that stay fixed
// across installs in one process.
class InstallTest : public BareBundleHostTest {
protected:
    FakeWebViewConfiguration installFresh(const Info& plist) {
        bundle().setInfo(plist);
        makeHost(false);
        // A new configuration for each call, so handlers and scripts from an earlier call in the
        // same test cannot add to the counts.
        FakeWebViewConfiguration configuration;
        host->install(configuration);
        return configuration;
    }
};

TEST_F(InstallTest, AddsTheHandlerAndTheBridgeScript) {
    auto configuration = installFresh({});
    ASSERT_EQ(configuration.handlers.size(), 1u);
    ASSERT_TRUE(configuration.handlers.count("velmoraDesktopAgentNative"));
    // Must stop the test on failure, because the next line indexes the first script.
    ASSERT_EQ(configuration.userScripts.size(), 1u);
    const auto& script = configuration.userScripts[0];
    EXPECT_TRUE(script.atDocumentStart);
    EXPECT_TRUE(script.mainFrameOnly);
    EXPECT_EQ(script.source.find("__VELMORA_PUBLIC_V1__"), std::string::npos);
    EXPECT_EQ(script.source.find("__VELMORA_DESKTOP_DEV__"), std::string::npos);
    EXPECT_EQ(script.source.find("__VELMORA_ACCOUNT_CONFIGURED__"), std::string::npos);
    EXPECT_EQ(script.source.find("__VELMORA_CREDENTIAL_STORAGE__"), std::string::npos);

    // The handler reaches the dispatcher of this host.
    host->attach(webView, window);
    configuration.handlers["velmoraDesktopAgentNative"](platform::ScriptMessage{
        "velmoraDesktopAgentNative", R"({"id":"x","method":"runtimeStatus","args":[]})", packagedFrame()});
    // The reply is read only after the main queue is drained; anything the handler queued there
    // would otherwise still be pending.
    dispatch::drainMain();
    EXPECT_EQ(lastReply()["ok"], true);
}

// Only a real boolean true switches a value on. A missing key and the string "true" both give
// false, and the last row sets the two keys apart so that a mix-up between them would show.
TEST_F(InstallTest, BootConfigurationFollowsBooleanKeysOnly) {
    struct Case {
        Info info;
        std::string publicV1;
        std::string desktopDev;
    };
    const Case cases[] = {
        {{}, "false", "false"},
        {{{"VelmoraPublicV1", true}, {"VelmoraDesktopDev", true}}, "true", "true"},
        {{{"VelmoraPublicV1", std::string("true")}, {"VelmoraDesktopDev", std::string("true")}}, "false", "false"},
        {{{"VelmoraPublicV1", false}, {"VelmoraDesktopDev", true}}, "false", "true"},
    };
    for (const auto& c : cases) {
        // The bridge script is the last one whether or not the owner marker script is installed,
        // so back() finds it in both cases.
        auto source = installFresh(c.info).userScripts.back().source;
        EXPECT_NE(source.find("publicV1: " + c.publicV1 + ","), std::string::npos) << c.publicV1;
        EXPECT_NE(source.find("desktopDev: " + c.desktopDev + ","), std::string::npos) << c.desktopDev;
    }
}

// The marker script needs both the validation identifier and the exact value "draft-final-v1". The
// other two rows each break one of these conditions and leave the bridge script alone.
TEST_F(InstallTest, OwnerFinalizationMarkerOnlyInTheValidationBuild) {
    struct Case {
        Info info;
        bool marker;
    };
    const std::string validation(DesktopAgentHost::kValidationBundleIdentifier);
    const Case cases[] = {
        {{{"CFBundleIdentifier", validation}, {"VelmoraOwnerFinalization", std::string("draft-final-v1")}}, true},
        {{{"CFBundleIdentifier", validation}, {"VelmoraOwnerFinalization", std::string("draft")}}, false},
        {{{"CFBundleIdentifier", std::string("app.velmora.desktop")},
          {"VelmoraOwnerFinalization", std::string("draft-final-v1")}},
         false},
    };
    for (const auto& c : cases) {
        auto scripts = installFresh(c.info).userScripts;
        ASSERT_EQ(scripts.size(), c.marker ? 2u : 1u);
        if (c.marker) {
            // The marker comes at index 0, ahead of the bridge script. A property defined with
            // only a value is neither writable nor configurable, so page code cannot reassign or
            // delete it.
            EXPECT_EQ(scripts[0].source,
                      "Object.defineProperty(window,'__VELMORA_OWNER_FINALIZATION__',{value:'draft-final-v1'});");
            EXPECT_TRUE(scripts[0].atDocumentStart && scripts[0].mainFrameOnly);
        }
    }
}

// The second plist is empty, yet both scripts must agree. The test compares them with each other
// and names no expected value, so it does not depend on which test in the process ran first.
TEST_F(InstallTest, AccountAndStorageValuesAreFixedForTheProcess) {
    auto first = installFresh({{"VelmoraCloudOrigin", std::string("https://cloud.example")},
                               {"VelmoraCredentialStorage", std::string("private-file")}});
    auto second = installFresh({});
    // Cuts from the name up to the next comma, so "accountConfigured: false," gives
    // "accountConfigured: false". If the name is missing, substr throws on the npos position, and
    // the test fails instead of comparing two empty strings.
    auto member = [](const std::string& source, const std::string& name) {
        auto at = source.find(name + ": ");
        return source.substr(at, source.find(',', at) - at);
    };
    const std::string& a = first.userScripts.back().source;
    const std::string& b = second.userScripts.back().source;
    EXPECT_EQ(member(a, "accountConfigured"), member(b, "accountConfigured"));
    EXPECT_EQ(member(a, "credentialStorage"), member(b, "credentialStorage"));
}

TEST(ComposeBridgeScriptTest, FillsTheTwoValuesBetweenThreePieces) {
    struct Case {
        bool account;
        const char* storage;
        const char* expectedStorage;
    };
    // The third storage value contains a quote that would end the JavaScript string literal, and
    // the script is expected to carry "keychain" in its place.
    const Case cases[] = {
        {true, "private-file", "private-file"},
        {false, "keychain", "keychain"},
        {false, "'); alert(1); ('", "keychain"},
    };
    for (const auto& c : cases) {
        std::string script = DesktopAgentHost::composeBridgeScript(c.account, c.storage);
        EXPECT_NE(script.find(std::string("accountConfigured: ") + (c.account ? "true" : "false") + ","),
                  std::string::npos);
        EXPECT_NE(script.find(std::string("credentialStorage: '") + c.expectedStorage + "',"), std::string::npos);
        // The boot markers are left for install.
        EXPECT_NE(script.find("__VELMORA_PUBLIC_V1__"), std::string::npos);
        // The exact length shows that both markers went and nothing else changed. Each marker has
        // 30 characters, so false with "keychain" gives the source size - 60 + 5 + 8, which is 47
        // less.
        EXPECT_EQ(script.size(), std::string(DesktopAgentHost::bridgeScriptSource()).size() -
                                     std::string("__VELMORA_ACCOUNT_CONFIGURED__").size() -
                                     std::string("__VELMORA_CREDENTIAL_STORAGE__").size() +
                                     (c.account ? 4 : 5) + std::string(c.expectedStorage).size());
    }
}

}  // namespace
}  // namespace velmora::testing
