// What the agent host asks of the provider credential store: the name of the
// persistent storage it publishes to the page, the page methods for the
// user's provider keys, and forgetting the keys held only in memory.
//
// Thread safety: every operation may be called from any thread. Both key
// operations may block on the keyring, so the host runs them on its
// owner-configuration queue, never on the main thread.
// `handleProviderCredential` never lets the keyring ask the user;
// `revealUserApiKey` may ask the user and wait for the answer.
// Failures are already the {code, message} pair the page must see.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/Bundle.h"
#include "base/Json.h"
#include "interfaces/HostError.h"

namespace velmora {

class DesktopProviderCredentialStoreSeam {
public:
    virtual ~DesktopProviderCredentialStoreSeam() = default;
    // "keychain" or "private-file".
    virtual std::string persistentCredentialStorage() const = 0;
    // "providerCredentialStatus", "storeUserApiKey" or "deleteUserApiKey"
    // with the call's argument object: the provider's status object.
    virtual HostResult<Json> handleProviderCredential(std::string_view method, const Json& arguments) = 0;
    // "revealUserApiKey" with the call's argument object, checked against the
    // saved connection record in `authorityDirectory`:
    // {"apiKey", "credentialRef", "credentialStorage"}.
    virtual HostResult<Json> revealUserApiKey(const Json& arguments, const std::filesystem::path& authorityDirectory) = 0;
    // Forgets (and wipes) every session-only key.
    virtual void clearSessionUserApiKeys() = 0;
};

// The bundle's choice, read on every call: "private-file" when Info.plist
// "VelmoraCredentialStorage" is exactly that string, else "keychain". Keeps no
// keys: the key methods are not available.
class BundleCredentialStorage final : public DesktopProviderCredentialStoreSeam {
public:
    std::string persistentCredentialStorage() const override {
        auto bundle = Bundle::main();
        if (bundle && bundle->info().string("VelmoraCredentialStorage") == std::string("private-file")) {
            return "private-file";
        }
        return "keychain";
    }
    HostResult<Json> handleProviderCredential(std::string_view method, const Json&) override {
        return Failure<DesktopBridgeError>{notAvailableError(method)};
    }
    HostResult<Json> revealUserApiKey(const Json&, const std::filesystem::path&) override {
        return Failure<DesktopBridgeError>{notAvailableError("revealUserApiKey")};
    }
    void clearSessionUserApiKeys() override {}
};

}  // namespace velmora
