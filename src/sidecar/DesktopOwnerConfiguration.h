// Connection records of the user's own OpenAI-compatible model endpoints
// ("user models") and the binding between a record and the key behind it.
//
// The sidecar writes one JSON record per connection into the "desktop-agent"
// folder of the private Application Support folder; the application only
// reads those files. What the application owns is the key: it lives in the
// provider credential store under an opaque credential reference that the
// record carries in "credentialRef", and reaches the sidecar only when the
// application hands it over ("user-model.hydrate").
//
// A record file is "owner-openai-compatible.json" for the connection "owner"
// and "owner-openai-compatible-<lower-case UUID>.json" for the others. The
// application relies on the string members connectionId, credentialRef,
// credentialStorage, baseUrl, protocol, providerId and modelId; everything
// else passes through unread.
//
// Contract
// - Every operation is static and stateless and may be called from any
//   thread. `put` and `hydrate` call the functions they are given on the
//   caller's thread.
// - `queue()` is the one serial queue on which every reader and writer of
//   connection records runs, and every key reveal: the start-up announcement
//   of a generation and the completion of each background key read, the
//   page's saves, renames, deletes and tests, and the API-key page methods.
//   Work on it may block it for a sidecar request (5 to 45 s). Code running on
//   it must never `sync` onto it again.
// - Errors are the {code, message} pairs the page may see: this component's
//   own codes (listed with each operation), the credential store's codes,
//   the sidecar's codes; file-system and JSON failures are
//   "DESKTOP_AGENT_FAILED".
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/Result.h"
#include "sidecar/DesktopProviderCredentialStore.h"

namespace velmora {

class DesktopOwnerConfiguration {
public:
    DesktopOwnerConfiguration() = delete;

    static constexpr std::string_view queueLabel = "app.velmora.owner-configuration";
    static constexpr std::string_view ownerConnectionId = "owner";
    static constexpr std::string_view ownerFileName = "owner-openai-compatible.json";
    static constexpr std::string_view connectionFilePrefix = "owner-openai-compatible-";
    // The provider under which persistent user-model keys are stored (the
    // reference is the account).
    static constexpr std::string_view keyProvider = "openai-compatible";
    static constexpr std::string_view persistentCredentialReferencePrefix =
        DesktopProviderCredentialStore::persistentCredentialReferencePrefix;
    static constexpr std::string_view sessionCredentialReferencePrefix =
        DesktopProviderCredentialStore::sessionCredentialReferencePrefix;
    // A record file larger than this is not a record.
    static constexpr std::size_t maxRecordBytes = 1048576;

    // The serial queue "app.velmora.owner-configuration", made on first use
    // and kept for the life of the process.
    static dispatch::Queue& queue();

    // The record file of a connection in `folder`: "owner" (exactly) or a UUID
    // in either case. Anything else: "INVALID_REQUEST" "Invalid connection
    // identity.".
    static Result<std::filesystem::path> metadataURL(const std::filesystem::path& folder,
                                                     std::string_view connectionId = ownerConnectionId);
    // True for "owner-openai-compatible.json" and for names matching
    // ^owner-openai-compatible-[a-f0-9-]{36}\.json$ (case-sensitive).
    static bool isConnectionFileName(std::string_view name);
    // The request's "connectionId" when it is a string, else "owner".
    static std::string connectionId(const Json& request);

    // The record in `file`, read without following a link, without blocking
    // on anything but a regular file, at most `maxRecordBytes`: nothing when
    // it cannot be read or is not a JSON object.
    static std::optional<Json> readRecord(const std::filesystem::path& file);

    // Same credential binding: for each of connectionId, credentialRef,
    // credentialStorage, baseUrl, protocol, providerId and modelId, both
    // records hold equal strings or neither holds a string.
    static bool sameCredentialBinding(const Json& a, const Json& b);

    // "session-config-" followed by a UUID.
    static bool isSessionCredentialReference(std::string_view reference);
    // "session" for a session reference, else "private-file" when private
    // credential files are enabled, else "keychain".
    static std::string storageMode(std::string_view reference);

    // Checks a save that carries no key against the stored record (nullptr:
    // none). Errors, in the order checked: "USER_MODEL_NOT_CONFIGURED" (no
    // stored record or no string credentialRef), "CREDENTIAL_BINDING_MISMATCH"
    // (a non-empty baseUrl, modelId, protocol or providerId of the request
    // differs from the stored one), "CREDENTIAL_STORAGE_MISMATCH" (a string
    // credentialStorage other than the stored reference's mode).
    static Status validateRename(const Json& request, const Json* metadata);

    // Stores a new key and commits the record that refers to it.
    //  1. The key is the request's string "token", else its string "apiKey",
    //     else "".
    //  2. `referencePrefix` must be "config-" or "session-config-"
    //     ("INVALID_CREDENTIAL_STORAGE" otherwise); the new reference is the
    //     prefix and a new lower-case UUID. `store` keeps the key under it;
    //     its error ends the save.
    //  3. The record is the request with "credentialRef" set to the new
    //     reference and "credentialStorage" to its storage mode; `commit`
    //     hands it on. When the receiver refused it (an error whose code does
    //     not begin with "IPC_"), the new key is retired again (a failure to
    //     do so is ignored) so that no key is left without a record; after a
    //     transport failure ("IPC_*") it is kept, since the record may have
    //     been written. The commit's error is returned.
    //  4. After a commit, a valid previous reference other than the new one is
    //     retired; a failure there is "CREDENTIAL_CLEANUP_REQUIRED" (the save
    //     itself stands). Otherwise the commit's value is returned.
    using Store = std::function<Status(const std::string& reference, const std::string& secret)>;
    using Commit = std::function<Result<Json>(const Json& record)>;
    using Retire = std::function<Status(const std::string& reference)>;
    static Result<Json> put(const Json& request, const Store& store, const Commit& commit,
                            std::string_view referencePrefix, const std::optional<std::string>& previousReference,
                            const Retire& retire);

    // The record with "token" set to the key behind its credentialRef, which
    // must be "config-" or "session-config-" followed by a UUID, else
    // "REAUTH_REQUIRED". The read's error is returned unchanged.
    using Read = std::function<CredentialResult<std::string>(const std::string& reference)>;
    static CredentialResult<Json> hydrate(Json record, const Read& read);

    // The key behind a reference from the credential store: session memory
    // for a session reference, else the persistent store under `keyProvider`,
    // letting the keyring ask the user only when `allowInteraction`.
    static CredentialResult<std::string> readKey(const std::string& reference, bool allowInteraction);

    // Overwrites the string members "token" and "apiKey" of `record` with
    // zeros, where present.
    static void wipeKeys(Json& record);
};

}  // namespace velmora
