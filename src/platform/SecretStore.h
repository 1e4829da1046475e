// The secret store port: generic-password items of the user's keyring, each
// named by a service and an account.
//
// Components never see the keyring library; they talk to this interface,
// which src/platform/linux implements on the Secret Service (libsecret) and
// tests fake.
//
// Contract
// - Every method is synchronous, blocks its thread for one exchange with the
//   keyring, and is safe for concurrent use from any thread.
// - Nothing here ever asks the user unless a method says so: a keyring that
//   is locked answers `InteractionRequired` instead of showing a prompt.
// - Results are status values; no method throws. A value is a byte string;
//   the store never logs it and never puts it into an error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmora::platform {

enum class SecretStatus {
    Ok,
    NotFound,             // no item under (service, account)
    InteractionRequired,  // the item or its keyring needs the user (locked)
    Failed,               // anything else: no keyring service, a transport error, ...
};

struct SecretRead {
    SecretStatus status = SecretStatus::Failed;
    // The item's value when `status` is Ok (may be empty if the keyring holds
    // an empty value); empty otherwise.
    std::string value;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Reads the value of the item (service, account). With `allowInteraction`
    // a locked keyring may be unlocked, which can ask the user and wait for
    // the answer; without it a locked keyring gives `InteractionRequired`.
    virtual SecretRead read(std::string_view service, std::string_view account, bool allowInteraction) = 0;

    // Creates the item (service, account) or replaces its value. Never asks
    // the user: a locked keyring gives `InteractionRequired`.
    virtual SecretStatus store(std::string_view service, std::string_view account, std::string_view value) = 0;

    // Removes the item (service, account). `NotFound` when there was none.
    // Never asks the user: a locked keyring gives `InteractionRequired`.
    virtual SecretStatus remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace velmora::platform
