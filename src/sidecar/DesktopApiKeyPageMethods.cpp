/*
 * Turns a page call's JSON arguments into credential store calls, and the results into the JSON or
 * error the page gets. Status, store and delete read provider and account the same way and end in
 * one shared conversion. A reveal takes two steps: the arguments are first normalised into a
 * request, which is then compared with the saved connection record. The store is asked for the key
 * after file, provider, model, endpoint, reference and storage have passed, so a mismatch ends the
 * call before the keyring is touched. Nothing is kept between calls.
 */
#include "sidecar/DesktopApiKeyPageMethods.h"

#include <cstdint>

#include "base/Crypto.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "sidecar/DesktopAgentFailure.h"
#include "sidecar/DesktopOwnerConfiguration.h"
#include "sidecar/DesktopProviderCredentialStore.h"

namespace velmora {

namespace {

using Store = DesktopProviderCredentialStore;

// The shortest JSON object, {}, takes 2 bytes, so a file of 0 or 1 bytes cannot hold a record.
// Both limits are inclusive: 1048576 bytes pass, 1048577 do not.
constexpr std::size_t kMinRecordBytes = 2;
constexpr std::size_t kMaxRecordBytes = DesktopOwnerConfiguration::maxRecordBytes;
// Both the saved and the requested provider name are looked up here, by exact spelling and case.
constexpr std::string_view kRevealableProviders[] = {"openai_compatible", "velmora-owner-openai-compatible"};

Failure<DesktopBridgeError> generic() { return {desktopAgentFailure()}; }
Failure<DesktopBridgeError> bindingMismatch(const char* message) { return fail("CREDENTIAL_BINDING_MISMATCH", message); }
// Keeps the store's own error, converted by pageError, instead of folding it into the generic
// failure.
Failure<DesktopBridgeError> storeFailure(const DesktopCredentialStoreError& error) {
    return Failure<DesktopBridgeError>{pageError(error)};
}

// The "provider" ("" when absent) and "account" ("local" when absent) of a
// key method's arguments.
struct ProviderAndAccount {
    std::string provider;
    std::string account;
};
ProviderAndAccount providerAndAccount(const Json& arguments) {
    return {json::string(arguments, "provider").value_or(""),
            json::string(arguments, "account").value_or(std::string(Store::defaultAccount))};
}

// Keeps absent apart from blank: nullopt stays nullopt, while a string of spaces becomes "". The
// reveal relies on the difference, since a blank model or endpoint is skipped but a blank storage
// is still compared.
std::optional<std::string> trimmed(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    return unicode::trim(*value);
}

bool isRevealableProvider(std::string_view provider) {
    for (auto p : kRevealableProviders) {
        if (provider == p) return true;
    }
    return false;
}

// A string member of the record; missing or another type counts as "".
std::string recordString(const Json& record, std::string_view key) { return json::string(record, key).value_or(""); }

Result<Json> statusAnswer(const CredentialResult<DesktopProviderCredentialPublicStatus>& status) {
    if (!status) return storeFailure(status.error());
    return status->dictionary();
}

}  // namespace

Result<Json> DesktopApiKeyPageMethods::providerCredentialStatus(const Json& arguments) {
    auto [provider, account] = providerAndAccount(arguments);
    return statusAnswer(Store::publicStatus(provider, account));
}

Result<Json> DesktopApiKeyPageMethods::storeUserApiKey(const Json& arguments) {
    auto [provider, account] = providerAndAccount(arguments);
    std::string secret = json::string(arguments, "secret").value_or("");
    auto stored = Store::storeUserApiKey(provider, account, secret);
    // Wiped before the result is looked at, so this local copy is cleared on failure as well as on
    // success.
    crypto::wipe(secret);
    if (!stored) return storeFailure(stored.error());
    // Status comes from a second store call, so an error returned here can follow a key that was
    // stored successfully.
    return statusAnswer(Store::publicStatus(provider, account));
}

Result<Json> DesktopApiKeyPageMethods::deleteUserApiKey(const Json& arguments) {
    auto [provider, account] = providerAndAccount(arguments);
    // Deleting yields the new status itself, so no second call is needed as after storing.
    return statusAnswer(Store::deleteUserApiKey(provider, account));
}

Result<Json> DesktopApiKeyPageMethods::handleProviderCredential(std::string_view method, const Json& arguments) {
    if (method == "providerCredentialStatus") return providerCredentialStatus(arguments);
    if (method == "storeUserApiKey") return storeUserApiKey(arguments);
    if (method == "deleteUserApiKey") return deleteUserApiKey(arguments);
    // "revealUserApiKey" is refused here too: it needs the authority directory, which this
    // signature does not carry, so the host has to call it directly.
    return fail("METHOD_DENIED", "Desktop bridge method denied.");
}

DesktopApiKeyPageMethods::RevealRequest DesktopApiKeyPageMethods::revealRequest(const Json& arguments) {
    RevealRequest request;
    request.connectionId = json::string(arguments, "connectionId");
    auto provider = json::string(arguments, "providerId");
    // The fallback depends on "providerId" being absent or not a string, not on its being empty:
    // {"providerId": "", "provider": "x"} gives "", which the reveal treats as no provider named.
    if (!provider) provider = json::string(arguments, "provider");
    request.provider = trimmed(provider).value_or("");
    request.reference = trimmed(json::string(arguments, "reference"));
    // Lower-cased because the reveal compares it exactly with the expected mode: " Session "
    // becomes "session" and matches.
    if (auto storage = trimmed(json::string(arguments, "storage"))) request.storage = unicode::toLowerAscii(*storage);
    request.baseUrl = trimmed(json::string(arguments, "baseUrl"));
    request.modelId = trimmed(json::string(arguments, "modelId"));
    return request;
}

Result<Json> DesktopApiKeyPageMethods::revealUserApiKey(const RevealRequest& request,
                                                        const std::filesystem::path& authorityDirectory) {
    // An absent id selects the "owner" record; an empty string is not replaced and has to pass as
    // a UUID.
    auto file = DesktopOwnerConfiguration::metadataURL(
        authorityDirectory, request.connectionId.value_or(std::string(DesktopOwnerConfiguration::ownerConnectionId)));
    if (!file) return Failure<DesktopBridgeError>{file.error()};

    // The record's own attributes, without following a link: none fails;
    // anything but a private regular file of this user of a plausible size
    // makes the binding unavailable.
    std::uint64_t size = 0;
    if (Status owned = files::checkOwnerOnly(*file, files::Kind::File, &size); !owned) {
        // This code means the file was inspected and turned down, which the page sees as a binding
        // problem; other inspection errors stay generic.
        if (owned.error().code != "FILE_NOT_PRIVATE") return generic();
        return bindingMismatch("The saved model binding is unavailable.");
    }
    if (size < kMinRecordBytes || size > kMaxRecordBytes) {
        return bindingMismatch("The saved model binding is unavailable.");
    }
    // Read again without following a link, with the same owner-only checks,
    // in case the file was swapped since it was inspected.
    auto text = files::readBounded(*file, kMaxRecordBytes, true);
    if (!text) return generic();
    auto record = json::parse(*text);
    if (!record) return generic();
    // Valid JSON such as [] passes the size and parse steps, so the type is checked before members
    // are looked up.
    if (!record->is_object()) return bindingMismatch("The saved model binding is invalid.");

    auto savedProvider = json::string(*record, "providerId");
    if (!savedProvider || !isRevealableProvider(*savedProvider)) {
        return bindingMismatch("The saved model provider does not match this connection.");
    }
    // The two names need not be equal, just both revealable: a request for "openai_compatible" is
    // accepted for a record saved as "velmora-owner-openai-compatible".
    if (!request.provider.empty() && !isRevealableProvider(request.provider)) {
        return bindingMismatch("The requested provider does not match this connection.");
    }
    // An absent or empty model leaves the check out. A record without a string "modelId" counts as
    // "", so a request that names a model then fails. The endpoint below follows the same rule.
    if (request.modelId && !request.modelId->empty() && *request.modelId != recordString(*record, "modelId")) {
        return bindingMismatch("The requested model does not match the saved connection.");
    }
    if (request.baseUrl && !request.baseUrl->empty() && *request.baseUrl != recordString(*record, "baseUrl")) {
        return bindingMismatch("The requested endpoint does not match the saved connection.");
    }

    auto savedRefText = json::string(*record, "credentialRef");
    if (!savedRefText) return fail("REAUTH_REQUIRED", "Re-enter the key to bind this connection to its endpoint.");
    // The saved reference is validated even when the request names none, because the storage mode
    // and the key lookup are both derived from it.
    auto savedRef = Store::immutableCredentialReference(*savedRefText);
    if (!savedRef) return storeFailure(savedRef.error());
    if (request.reference) {
        auto requested = Store::immutableCredentialReference(*request.reference);
        if (!requested) return storeFailure(requested.error());
        // Both sides went through the same validation, so its results are compared, not the texts
        // as given. A page holding the reference of a replaced key is stopped here.
        if (*requested != *savedRef) {
            return bindingMismatch("The requested credential version does not match the saved connection.");
        }
    }

    // Derived from the reference, not from the record's "credentialStorage", so that the page's
    // claim and the record's claim can each be checked against it.
    const std::string expectedStorage = Store::isSessionCredentialReference(*savedRef)
                                            ? std::string(Store::sessionCredentialStorage)
                                            : Store::persistentCredentialStorage();
    if (request.storage && *request.storage != expectedStorage) {
        return fail("CREDENTIAL_STORAGE_MISMATCH", "The credential storage does not match the saved connection.");
    }
    // A record without this member is accepted; one that names a mode must agree after trimming
    // and lower-casing.
    if (auto savedStorage = json::string(*record, "credentialStorage")) {
        if (unicode::toLowerAscii(unicode::trim(*savedStorage)) != expectedStorage) {
            return fail("CREDENTIAL_STORAGE_MISMATCH", "The saved credential storage is invalid.");
        }
    }

    // The lookup uses this fixed provider and the validated reference; the names in the record and
    // the request served for the checks above and do not choose the key.
    auto key = Store::revealUserApiKey(rawValue(DesktopUserApiProvider::openaiCompatible), *savedRef, expectedStorage,
                                       true);
    if (!key) return storeFailure(key.error());
    Json answer = Json::object();
    answer["apiKey"] = std::move(key.value());
    answer["credentialRef"] = *savedRef;
    answer["credentialStorage"] = expectedStorage;
    return answer;
}

}  // namespace velmora
