/*
 * Builds a test bundle's Info.plist and the page that signs in, both as plain strings, and hands
 * them to `runPage`. The fixture's fields are read at the moment the strings are built, so a test
 * sets `originPort`, `publicBuild` and the `more...` fields before it asks for the bundle files or
 * calls `runSignedIn`. Origin and network mapping both use `originPort`, which keeps them in step.
 */
#include "SignedInApp.h"

namespace velmora::e2e {

AppTest::Files SignedInAppTest::accountBundleFiles() const {
    const std::string info =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>app.velmora.desktop</string>"
        "<key>CFBundleDisplayName</key><string>Velmora</string>"
        "<key>CFBundleExecutable</key><string>velmora-desktop</string>"
        "<key>CFBundleShortVersionString</key><string>" + shortVersion + "</string>"
        "<key>CFBundleVersion</key><string>1</string>"
        "<key>ProductWindowTitle</key><string>Velmora</string>"
        "<key>ProductUserAgent</key><string>VelmoraDesktop/0.1.0</string>"
        "<key>ProductApplicationSupportDirectory</key><string>Velmora</string>"
        "<key>VelmoraUseRemoteUI</key><false/>"
        "<key>VelmoraDesktopDev</key><false/>"
        "<key>VelmoraPublicV1</key>" + std::string(publicBuild ? "<true/>" : "<false/>") +
        "<key>VelmoraCloudOrigin</key><string>" + cloudOrigin() + "</string>" + testNetworkEntries() +
        "</dict></plist>\n";
    return {{"Info.plist", info}, {kCertificateAuthorityFile, certificateAuthorities()}};
}

std::string SignedInAppTest::testNetworkEntries() const {
    std::string connectTo = "<string>" + std::string(testing::StandInAccountService::kTestHost) + ":" +
                            std::to_string(originPort) + ":127.0.0.1:" + std::to_string(account.port()) + "</string>";
    if (!moreConnectTo.empty()) {
        connectTo = "<array>" + connectTo;
        for (const std::string& entry : moreConnectTo) connectTo += "<string>" + entry + "</string>";
        connectTo += "</array>";
    }
    // `moreInfoEntries` lands directly in the dictionary, so it must hold whole key and value
    // pairs.
    return "<key>VelmoraTestCertificateAuthority</key><string>" + std::string(kCertificateAuthorityFile) +
           "</string><key>VelmoraTestConnectTo</key>" + connectTo + moreInfoEntries;
}

std::string SignedInAppTest::certificateAuthorities() const {
    return readFile(account.caFile()) + moreCertificateAuthorities;
}

std::string SignedInAppTest::cloudOrigin() const {
    const std::string origin = testing::StandInAccountService::testOrigin();
    // 443 is the default for https and is left out, as browsers do in an Origin header.
    return originPort == 443 ? origin : origin + ":" + std::to_string(originPort);
}

std::string SignedInAppTest::signInScript() const {
    const Json credentials = {{"email", account.account().email}, {"password", account.account().password}};
    // The dumped JSON is pasted as a JavaScript object literal, with quotes already escaped;
    // `JSON.stringify` makes it the body text at run time.
    return "const api = window.velmoraDesktopAgent;\n"
           "const signIn = () => api.accountRequest({ path: '/api/v1/auth/password/login', method: 'POST', "
           "body: JSON.stringify(" + credentials.dump() + ") });\n";
}

std::string SignedInAppTest::signedInPage(const std::string& script) const {
    // The newline after `script` keeps a trailing `//` comment there from swallowing the report
    // call.
    return page(signInScript() +
                "run(async () => {\n"
                "  const out = {};\n"
                "  out.signIn = await signIn();\n" +
                script +
                "\n  await report(out);\n"
                "});\n");
}

Json SignedInAppTest::runSignedIn(const std::string& script, const Files& moreWebFiles) {
    Files web = moreWebFiles;
    // Replaces any "index.html" among `moreWebFiles`.
    web["index.html"] = signedInPage(script);
    return runPage(web, accountBundleFiles());
}

}  // namespace velmora::e2e
