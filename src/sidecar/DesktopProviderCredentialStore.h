// The user's own model-provider API keys.
//
// A key lives in one of three places:
// - the keyring (the secret store port: one generic-password item per
//   service and account), the default;
// - an owner-only private file (DesktopPrivateCredentialFiles), when the
//   bundle's Info.plist sets "VelmoraCredentialStorage" to "private-file";
// - process memory only ("session" keys), at most 128 of them, whose bytes are
//   overwritten with zeros when they are removed.
//
// Records and the page refer to a key by its credential reference; the key
// itself leaves this store only through the read and reveal operations. No
// key is ever logged or put into an error.
//
// Reads never let the keyring ask the user, except `revealUserApiKey` and
// `readUserApiKey` when the caller passes `allowInteraction` (only the
// explicit reveal of a saved key does, and never on the main thread).
//
// Thread safety: every operation is static and synchronous and may be called
// from any thread. Session-key operations hold one process-wide lock for
// their whole body, so they never interleave; keyring and file calls run on
// the caller's thread without a lock of their own.
//
// Returned keys are plain strings: callers should wipe them
// (crypto::wipe) once they have handed them on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/Json.h"
#include "base/Result.h"
#include "sidecar/DesktopPrivateCredentialFiles.h"

namespace velmora {

namespace platform {
class SecretStore;
}

enum class DesktopUserApiProvider { openai, anthropic, openaiCompatible };
// "openai", "anthropic", "openai-compatible".
std::string_view rawValue(DesktopUserApiProvider provider);

// What the page learns about a stored key instead of the key.
struct DesktopProviderCredentialPublicStatus {
    std::string provider;
    bool configured = false;
    std::string status;   // "present" or "reauth_required"
    std::string service;  // keyring service of the provider, also in private-file mode

    bool operator==(const DesktopProviderCredentialPublicStatus&) const = default;
    // {"provider", "configured", "status", "service"}.
    Json dictionary() const;
};

struct DesktopProviderCredentialError {
    std::string code;
    std::string message;

    bool operator==(const DesktopProviderCredentialError&) const = default;
};

// A failure of the store: its own error, or an error of the private
// credential files passed through unchanged.
using DesktopCredentialStoreError = std::variant<DesktopProviderCredentialError, DesktopPrivateCredentialFilesError>;
template <class T>
using CredentialResult = Result<T, DesktopCredentialStoreError>;

// The {code, message} pair the page receives for a store failure: the
// store's own code and message, or "DESKTOP_AGENT_FAILED" for anything else.
DesktopBridgeError pageError(const DesktopCredentialStoreError& error);

class DesktopProviderCredentialStore {
public:
    DesktopProviderCredentialStore() = delete;

    static constexpr std::string_view defaultAccount = "local";
    static constexpr std::string_view persistentCredentialReferencePrefix = "config-";
    static constexpr std::string_view sessionCredentialReferencePrefix = "session-config-";
    static constexpr std::string_view keychainCredentialStorage = "keychain";
    static constexpr std::string_view sessionCredentialStorage = "session";
    static constexpr std::string_view privateFileCredentialStorage = "private-file";
    static constexpr std::size_t sessionCredentialCapacity = 128;

    // "app.velmora.provider.", or in an isolated validation build (Info.plist
    // "VelmoraIsolatedValidation" true) the bundle identifier (else
    // "app.velmora.validation") followed by ".provider.". Fixed on first use.
    static std::string servicePrefix();
    // servicePrefix() + the provider's raw value.
    static std::string service(DesktopUserApiProvider provider);
    // "private-file" when private files are enabled, else "keychain"; read
    // from the bundle on every call.
    static std::string persistentCredentialStorage();

    // The keyring every keychain operation uses. Until one is installed,
    // keychain reads, writes and deletes fail.
    static void installSecretStore(std::shared_ptr<platform::SecretStore> store);

    // Provider name to case: "openai_compatible" is read as
    // "openai-compatible"; "chatgpt" and "claude" are refused with
    // "SUBSCRIPTION_UNAVAILABLE", anything else with "INVALID_PROVIDER".
    static CredentialResult<DesktopUserApiProvider> userApiProvider(std::string_view name);

    static CredentialResult<void> storeUserApiKey(std::string_view provider, std::string_view account,
                                                  std::string_view secret);
    static CredentialResult<DesktopProviderCredentialPublicStatus> deleteUserApiKey(std::string_view provider,
                                                                                   std::string_view account);
    // Fails only for a bad provider name.
    static CredentialResult<DesktopProviderCredentialPublicStatus> publicStatus(std::string_view provider,
                                                                               std::string_view account);
    // Never fails: every read error counts as not configured.
    static DesktopProviderCredentialPublicStatus publicStatus(DesktopUserApiProvider provider,
                                                              std::string_view account);
    // No stored key fails with "REAUTH_REQUIRED".
    static CredentialResult<std::string> readUserApiKey(std::string_view provider, std::string_view account,
                                                        bool allowInteraction);
    static CredentialResult<std::string> revealUserApiKey(std::string_view provider, std::string_view reference,
                                                          std::string_view storage, bool allowInteraction);

    // The trimmed reference when it is a valid persistent or session
    // reference, else "REAUTH_REQUIRED".
    static CredentialResult<std::string> immutableCredentialReference(std::string_view reference);
    // "session-config-" + UUID, not trimmed.
    static bool isSessionCredentialReference(std::string_view reference);
    // "config-" + UUID, not trimmed.
    static bool isPersistentCredentialReference(std::string_view reference);

    static CredentialResult<void> storeSessionUserApiKey(std::string_view reference, std::string_view secret);
    static CredentialResult<std::string> readSessionUserApiKey(std::string_view reference);
    static void deleteSessionUserApiKey(std::string_view reference);
    static void retainSessionUserApiKey(std::string_view reference);
    // Removes the key behind a reference that a connection no longer uses.
    static CredentialResult<void> retireUserApiKey(std::string_view reference);
    static void clearSessionUserApiKeys();

    // Tests only. Called with every buffer right after it was overwritten
    // with zeros (session entries as they are removed, the bytes of a session
    // store, the temporary copy of a session read); nullptr removes it.
    using WipeObserver = void (*)(const unsigned char* data, std::size_t size);
    static void setWipeObserverForTesting(WipeObserver observer);
    // Tests only: forgets the service prefix and every session key.
    static void resetForTesting();
};

}  // namespace velmora
