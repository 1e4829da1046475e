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
        ASSERT_TRUE(bus_.start()) << bus_.error();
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
  const within = (promise, ms) => Promise.race([
    promise.then(() => 'answered', (error) => 'refused: ' + error.code),
    new Promise((resolve) => setTimeout(() => resolve('no answer'), ms)),
  ]);
  let key = 'pending';
  api.providerCredentialStatus('openai').then(() => { key = 'answered'; }, (e) => { key = 'refused: ' + e.code; });
  // The test serves this page once the host's key call has reached the keyring.
  for (let i = 0; i < 1200; i++) {
    if ((await fetch(ORIGIN + '/keyring-reached')).ok) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  out.status = await within(api.runtimeStatus(), 30000);
  out.clipboard = await within(api.writeClipboardText('still here'), 30000);
  document.body.style.background = '#3a6ea5';
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  out.key = key;
)JS")}},
          accountBundleFiles());
    ASSERT_TRUE(eventually([&] { return keyring_->droppedCalls() > 0; }, kWaitBound))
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
        kWaitBound);
    ASSERT_TRUE(shot) << "import could not capture the screen";
    EXPECT_GE(shot->count(kPaintedColour), 500000u) << "the window stopped painting";
}

}  // namespace
}  // namespace velmora::e2e
