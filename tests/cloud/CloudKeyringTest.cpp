// The device id and proof on the real Secret Service (the private keyring of
// tests/support/with-test-session), under the service names of normal builds.
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/Uuid.h"
#include "cloud/DesktopCloudBridge.h"
#include "platform/linux/LibsecretSecretStore.h"

namespace velmora {
namespace {

// Runs the bridge's static keyring helpers against a live Secret Service, and skips when no
// session bus address is set. One random origin serves as the account for both entries. The device
// id is created by the first call and read back by the second, while the proof is stored by the
// test itself, since asking for a missing one yields an error.
bool sessionBusPresent() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && address[0];
}

TEST(CloudKeyring, DeviceIdIsCreatedOnceAndProofIsReadOnly) {
    if (!sessionBusPresent()) GTEST_SKIP() << "no session bus";
    auto secrets = std::make_shared<platform::LibsecretSecretStore>();
    // An origin nobody else uses.
    const std::string origin = "https://" + uuid::make() + ".test";
    DesktopCloudBridge::Identity identity;
    identity.secrets = secrets;
    ASSERT_EQ(DesktopCloudBridge::deviceService(identity), "app.velmora.desktop.device-id");
    ASSERT_EQ(DesktopCloudBridge::proofService(identity), "app.velmora.desktop.device-proof");

    auto first = DesktopCloudBridge::stableDeviceId(identity, origin);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(uuid::isValid(*first));
    auto again = DesktopCloudBridge::stableDeviceId(identity, origin);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(secrets->read("app.velmora.desktop.device-id", origin, false).value, *first);

    auto proof = DesktopCloudBridge::keychainSecret(secrets.get(), "app.velmora.desktop.device-proof", origin);
    ASSERT_FALSE(proof);
    EXPECT_EQ(proof.error().code, "DESKTOP_DEVICE_PROOF_REQUIRED");
    // The length matters: CloudLoopsTest shows that 42 characters, or 43 plus signs, are refused
    // as a proof.
    const std::string stored(43, 'q');
    ASSERT_EQ(secrets->store("app.velmora.desktop.device-proof", origin, stored), platform::SecretStatus::Ok);
    EXPECT_EQ(*DesktopCloudBridge::keychainSecret(secrets.get(), "app.velmora.desktop.device-proof", origin), stored);

    // Keyring entries outlive the process, so both are removed under the service and origin they
    // were stored with.
    secrets->remove("app.velmora.desktop.device-id", origin);
    secrets->remove("app.velmora.desktop.device-proof", origin);
}

}  // namespace
}  // namespace velmora
