// The secret store port on the freedesktop Secret Service (gnome-keyring and
// friends), through libsecret.
//
// Items carry the schema "app.velmora.GenericPassword" with the string
// attributes "service" and "account", and live in one collection: the
// keyring's default collection (alias "default"), or an explicit collection
// given by its D-Bus object path. Reads, replaces and removals look only at
// items of that collection.
//
// A locked collection is never unlocked here except by a read that allows
// interaction, which lets the keyring ask the user for its password. Thread
// safety: every method may be called from any thread at the same time.
#pragma once

#include <string>

#include "platform/SecretStore.h"

namespace velmora::platform {

class LibsecretSecretStore final : public SecretStore {
public:
    // Items in the default collection.
    LibsecretSecretStore() = default;
    // Items in the collection at `collectionPath`
    // ("/org/freedesktop/secrets/collection/...").
    explicit LibsecretSecretStore(std::string collectionPath) : collectionPath_(std::move(collectionPath)) {}

    SecretRead read(std::string_view service, std::string_view account, bool allowInteraction) override;
    SecretStatus store(std::string_view service, std::string_view account, std::string_view value) override;
    SecretStatus remove(std::string_view service, std::string_view account) override;

private:
    std::string collectionPath_;
};

}  // namespace velmora::platform
