// The real application, signed in: end-to-end tests of anything behind the
// page bridge's session gate (nearly every page method) start here.
//
// A SignedInAppTest runs the stand-in account service
// (tests/support/StandInAccountService.h) and starts the application from a
// test bundle that talks to it. The bundle's Info.plist names the cloud origin
// "https://account.velmora.test" (a reserved name that never resolves on the
// internet) and, for that name only, the stand-in's test certificate
// authority (copied into the bundle) and the mapping of the name onto the
// stand-in's port on 127.0.0.1 ("VelmoraTestCertificateAuthority",
// "VelmoraTestConnectTo"; see src/account/DesktopAccountNetwork.h). A release
// bundle has neither, and its account requests go where its origin says.
//
// The test page gets `signIn()`, which signs in through the page bridge the
// way the web interface does (accountRequest, POST
// /api/v1/auth/password/login with the stand-in's account) and resolves with
// the service's answer; after it every gated method answers.
//
//     TEST_F(SignedInAppTest, X) {
//         const Json report = runSignedIn(R"JS(
//           out.copied = await api.writeClipboardText('hello');
//         )JS");
//         EXPECT_EQ(report["copied"], Json{{"copied", true}});
//     }
//
// `runSignedIn(script)` runs `script` inside an async function after
// `signIn()` with `api` (window.velmoraDesktopAgent) and an `out` object,
// which is reported when the script ends (a thrown error is reported as
// {"error": ...}).
//
// Signing in a local build by hand: the bundle built by scripts/build has no
// cloud origin, so every account request answers "invalid_configuration".
// Start the application with the service's https origin,
//     VELMORA_CLOUD_ORIGIN=https://account.example.com scripts/run
// (the build writes it into build/VelmoraDesktop.app/Info.plist as
// "VelmoraCloudOrigin" whenever it is set; an edit of that file by hand is
// undone by the next build), and sign in from the page: with a password
// (accountRequest to /api/v1/auth/password/login) or in the browser
// (signInWithProvider; each start registers the application as the handler
// of the "velmora:" links that bring the browser's answer back). Against the
// stand-in instead, copy a test bundle as this helper does.
#pragma once

#include <string>
#include <vector>

#include "E2EFixture.h"
#include "support/StandInAccountService.h"

namespace velmora::e2e {

// Page script: `attempt(call)` resolves with {"ok": result} or
// {"code", "message"} of a bridge call.
inline constexpr char kAttempt[] = R"JS(
const attempt = async (call) => {
  try { return { ok: await call() }; } catch (error) { return { code: error.code, message: error.message }; }
};
)JS";

// Page script: `waitFor(list, wanted)` resolves with the first entry of
// `list` (an array an event listener pushes into) that `wanted` accepts, as
// soon as it is pushed; several waits on one list may be pending at once. It
// has no deadline of its own: what it waits for is an event the application
// sends, however busy the machine, and the test's bound on the page's report
// is the only one (a hang guard). While it waits it tells the test's server
// what it waits for and the last entry pushed (`progress`, E2EPages.h), which
// a test that waited in vain shows. It watches the list's pushes instead of
// polling on a timer: a page the application keeps hidden (behind the agent
// browser, say) has its timers throttled to seconds apart.
inline constexpr char kWaitFor[] = R"JS(
const listWaits = new WeakMap();
const waitFor = (list, wanted) => new Promise((resolve) => {
  const found = list.find(wanted);
  if (found) return resolve(found);
  let pending = listWaits.get(list);
  if (!pending) {
    pending = new Set();
    listWaits.set(list, pending);
    const push = list.push;
    list.push = (...items) => {
      const length = push.apply(list, items);
      for (const wait of [...pending]) {
        const pushed = items.find(wait.wanted);
        if (pushed) {
          pending.delete(wait);
          wait.resolve(pushed);
        } else {
          progress({ waitingFor: String(wait.wanted), last: items[items.length - 1] });
        }
      }
      return length;
    };
  }
  pending.add({ wanted, resolve });
  progress({ waitingFor: String(wanted), last: list[list.length - 1] });
});
)JS";

// Page script: `sleep(ms)`, for a page that paces what it does (waits use
// `waitUntil`, E2EPages.h).
inline constexpr char kSleep[] = R"JS(
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
)JS";

class SignedInAppTest : public AppTest {
protected:
    // The test bundle's files besides the web folder: its Info.plist and the
    // stand-in's certificate authority.
    Files accountBundleFiles() const;
    // The Info.plist entries (XML) that let a test bundle reach the stand-in:
    // its certificate authority (the file kCertificateAuthorityFile of
    // accountBundleFiles) and its place on 127.0.0.1, with moreInfoEntries.
    std::string testNetworkEntries() const;
    static constexpr const char* kCertificateAuthorityFile = "Resources/test-account-ca.pem";
    // The certificate authorities that file holds.
    std::string certificateAuthorities() const;

    // Page script that defines `api` and `signIn()`, for pages of their own.
    std::string signInScript() const;
    // The page that signs in, then runs `script` (see above).
    std::string signedInPage(const std::string& script) const;

    // Starts the signed-in page and returns its report.
    Json runSignedIn(const std::string& script, const Files& moreWebFiles = {});

    // The cloud origin of the bundle: testOrigin(), with ":<originPort>" when
    // that is not 443. A port of its own gives a test keyring items (they are
    // keyed by the origin) that no other test's application reads.
    std::string cloudOrigin() const;

    testing::StandInAccountService account;
    int originPort = 443;
    // Info.plist "VelmoraPublicV1": a public build also registers the device
    // (the stand-in answers it active).
    bool publicBuild = false;
    // Info.plist "CFBundleShortVersionString".
    std::string shortVersion = "0.1.0";
    // For tests with HTTPS services of their own (on names under ".test"):
    // further Info.plist entries (XML, at the end of the dictionary),
    // further "VelmoraTestConnectTo" entries, and certificate authorities
    // (PEM) trusted beside the stand-in's.
    std::string moreInfoEntries;
    std::vector<std::string> moreConnectTo;
    std::string moreCertificateAuthorities;
};

}  // namespace velmora::e2e
