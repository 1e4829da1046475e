// The provider-key methods with a keyring daemon that has taken the Secret
// Service's name but never answers: the key call waits, while the window
// keeps painting and every other page call answers.
#include <chrono>
#include <memory>
#include <string>

#include "SignedInApp.h"
#include "support/BusPeer.h"
#include "support/PrivateBus.h"

namespace velmora::e2e {
namespace {

constexpr unsigned kPaintedColour = 0x3a6ea5;

class KeyringEndToEnd : public SignedInAppTest {
protected:
    void SetUp() override {
        SignedInAppTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(bus_.start(leftSeconds())) << bus_.error();
        keyring_ = std::make_unique<testing::BusPeer>(bus_.address());
        ASSERT_TRUE(keyring_->own("org.freedesktop.secrets"));
        keyring_->dropIncomingCalls();
        environment_["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    }

    testing::PrivateBus bus_;
    // A keyring daemon that has stalled: it holds the Secret Service's name
    // and answers nothing.
    std::unique_ptr<testing::BusPeer> keyring_;
};

TEST_F(KeyringEndToEnd, AStalledKeyringFreezesNothingButTheKeyCall) {
    start({{"index.html", signedInPage(R"JS(
  // A host that the stalled keyring froze never answers: the test's hang
  // guard ends the wait, and `progress` names the call it was.
  const answer = (what, promise) => {
    progress({ waitingFor: what });
    return promise.then(() => 'answered', (error) => 'refused: ' + error.code);
  };
  let key = 'pending';
  api.providerCredentialStatus('openai').then(() => { key = 'answered'; }, (e) => { key = 'refused: ' + e.code; });
  // The test serves this page once the host's key call has reached the keyring.
  await waitForTest('/keyring-reached');
  out.status = await answer('runtimeStatus', api.runtimeStatus());
  out.clipboard = await answer('writeClipboardText', api.writeClipboardText('still here'));
  document.body.style.background = '#3a6ea5';
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  out.key = key;
)JS")}},
          accountBundleFiles());
    ASSERT_TRUE(eventually([&] { return keyring_->droppedCalls() > 0; }, left()))
        << "nothing reached the stalled keyring\n" << app_->log();
    server_.addPage("/keyring-reached", "reached");
    const Json report = awaitReport();
    ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report.dump() << "\n" << app_->log();
    EXPECT_EQ(report["status"], "answered") << report.dump();
    EXPECT_EQ(report["clipboard"], "answered") << report.dump();
    EXPECT_EQ(report["key"], "pending") << "the keyring was expected to stall: " << report.dump();
    EXPECT_GT(keyring_->droppedCalls(), 0) << "nothing reached the stalled keyring";

    // The window shows what the page painted after the key call began.
    std::optional<Screenshot> shot;
    eventually(
        [&] {
            shot = captureScreen(temp_ / "screen.ppm");
            return shot && shot->count(kPaintedColour) >= 500000;
        },
        left());
    ASSERT_TRUE(shot) << "import could not capture the screen";
    EXPECT_GE(shot->count(kPaintedColour), 500000u) << "the window stopped painting";
}

}  // namespace
}  // namespace velmora::e2e
