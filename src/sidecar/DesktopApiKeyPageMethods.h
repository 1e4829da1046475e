// The bodies of the page methods for the user's provider keys:
// "providerCredentialStatus", "storeUserApiKey", "deleteUserApiKey" and
// "revealUserApiKey".
//
// The agent host's dispatcher calls them after its own checks (handler name,
// trusted sender, account session, packaged local interface) with the call's
// argument object, and answers the page with what they return. Every failure
// is already the {code, message} pair the page must see: the credential
// store's own codes pass through, file-system and JSON failures become
// "DESKTOP_AGENT_FAILED".
//
// Threads: the three key methods call the keyring without letting it ask the
// user and run on the main thread. A reveal may make the keyring ask the user
// and waits for the answer, so the host runs `revealUserApiKey` on the owner
// configuration queue (the queue every reader and writer of connection
// records uses), never on the main thread; `revealRequest` is cheap and may be
// called anywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

class DesktopApiKeyPageMethods {
public:
    DesktopApiKeyPageMethods() = delete;

    // Each answers the provider's status object
    // {"provider", "configured", "status", "service"}. `arguments` is the
    // call's argument object; members that are missing or not strings count
    // as absent ("provider" as "", "account" as "local", "secret" as "").
    static Result<Json> providerCredentialStatus(const Json& arguments);
    static Result<Json> storeUserApiKey(const Json& arguments);
    static Result<Json> deleteUserApiKey(const Json& arguments);
    // Routes one of the three names above; any other name is refused with
    // "METHOD_DENIED".
    static Result<Json> handleProviderCredential(std::string_view method, const Json& arguments);

    // What a reveal call asked for, read from its argument object.
    struct RevealRequest {
        std::optional<std::string> connectionId;  // as given; absent means "owner"
        std::string provider;                     // "providerId", else "provider"; trimmed
        std::optional<std::string> reference;     // trimmed
        std::optional<std::string> storage;       // trimmed, lower-cased
        std::optional<std::string> baseUrl;       // trimmed
        std::optional<std::string> modelId;       // trimmed
    };
    static RevealRequest revealRequest(const Json& arguments);

    // Checks the saved connection record in `authorityDirectory` (the
    // "desktop-agent" folder of the private Application Support folder)
    // against the request and answers {"apiKey", "credentialRef",
    // "credentialStorage"}. May ask the user (keyring unlock); see Threads.
    static Result<Json> revealUserApiKey(const RevealRequest& request,
                                         const std::filesystem::path& authorityDirectory);
};

}  // namespace velmora
