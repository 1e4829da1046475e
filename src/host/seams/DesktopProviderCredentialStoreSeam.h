// What the agent host asks of the provider credential store: the name of the
// persistent storage it publishes to the page.
#pragma once

#include <string>

#include "base/Bundle.h"

namespace velmora {

class DesktopProviderCredentialStoreSeam {
public:
    virtual ~DesktopProviderCredentialStoreSeam() = default;
    // "keychain" or "private-file".
    virtual std::string persistentCredentialStorage() const = 0;
};

// The bundle's choice, read on every call: "private-file" when Info.plist
// "VelmoraCredentialStorage" is exactly that string, else "keychain".
class BundleCredentialStorage final : public DesktopProviderCredentialStoreSeam {
public:
    std::string persistentCredentialStorage() const override {
        auto bundle = Bundle::main();
        if (bundle && bundle->info().string("VelmoraCredentialStorage") == std::string("private-file")) {
            return "private-file";
        }
        return "keychain";
    }
};

}  // namespace velmora
