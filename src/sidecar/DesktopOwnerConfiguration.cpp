/*
 * Ties each saved connection to the key behind it through an opaque reference. A save stores the
 * key under a fresh reference, commits a record naming it, and then retires the old key, so a
 * failed step leaves the earlier record with its key. Later the reference leads back to the key,
 * which is placed in a copy of the record for the sidecar. The reference also decides the storage
 * mode, and a rename without a key is held to that mode and to the stored endpoint, model,
 * protocol and provider.
 */
#include "sidecar/DesktopOwnerConfiguration.h"

#include <array>
#include <memory>

#include "base/Crypto.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"
#include "base/PrivateFiles.h"
#include "base/Uuid.h"
#include "sidecar/DesktopPrivateCredentialFiles.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

using Keys = DesktopProviderCredentialStore;

constexpr std::array<std::string_view, 7> kBindingKeys = {"connectionId", "credentialRef", "credentialStorage",
                                                          "baseUrl",      "protocol",      "providerId",
                                                          "modelId"};
// A rename may not change these, since the stored key was entered for them. Storage is checked
// separately, against the mode derived from the reference.
constexpr std::array<std::string_view, 4> kRenameGuardedKeys = {"baseUrl", "modelId", "protocol", "providerId"};

bool isConnectionNameCharacter(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

dispatch::Queue& DesktopOwnerConfiguration::queue() {
    // Never destroyed: work may still be queued on it while the process exits.
    static const auto* const shared = new std::shared_ptr<dispatch::Queue>(dispatch::makeSerial(std::string(queueLabel)));
    return **shared;
}

Result<fs::path> DesktopOwnerConfiguration::metadataURL(const fs::path& folder, std::string_view connectionId) {
    if (connectionId == ownerConnectionId) return folder / std::string(ownerFileName);
    // The file name is built from the parsed value, not from the caller's text, so an id such as
    // "../x" cannot alter the path.
    auto parsed = uuid::parse(connectionId);
    if (!parsed) return fail("INVALID_REQUEST", "Invalid connection identity.");
    return folder / (std::string(connectionFilePrefix) + *parsed + ".json");
}

bool DesktopOwnerConfiguration::isConnectionFileName(std::string_view name) {
    if (name == ownerFileName) return true;
    constexpr std::string_view suffix = ".json";
    // The lengths are 24 + 36 + 5, so a matching name has exactly 65 characters. Checking this
    // first also keeps the substr below within the name.
    if (name.size() != connectionFilePrefix.size() + 36 + suffix.size()) return false;
    if (!name.starts_with(connectionFilePrefix) || !name.ends_with(suffix)) return false;
    for (char c : name.substr(connectionFilePrefix.size(), 36)) {
        if (!isConnectionNameCharacter(c)) return false;
    }
    return true;
}

std::string DesktopOwnerConfiguration::connectionId(const Json& request) {
    return json::string(request, "connectionId").value_or(std::string(ownerConnectionId));
}

std::optional<Json> DesktopOwnerConfiguration::readRecord(const fs::path& file) {
    auto bytes = files::readBounded(file, maxRecordBytes);
    if (!bytes) return std::nullopt;
    auto value = json::parse(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

bool DesktopOwnerConfiguration::sameCredentialBinding(const Json& a, const Json& b) {
    for (std::string_view key : kBindingKeys) {
        // Compares optionals: two missing members are equal, but a missing one differs from "".
        if (json::string(a, key) != json::string(b, key)) return false;
    }
    return true;
}

bool DesktopOwnerConfiguration::isSessionCredentialReference(std::string_view reference) {
    return Keys::isSessionCredentialReference(reference);
}

std::string DesktopOwnerConfiguration::storageMode(std::string_view reference) {
    if (isSessionCredentialReference(reference)) return std::string(Keys::sessionCredentialStorage);
    return DesktopPrivateCredentialFiles::enabled() ? std::string(Keys::privateFileCredentialStorage)
                                                    : std::string(Keys::keychainCredentialStorage);
}

Status DesktopOwnerConfiguration::validateRename(const Json& request, const Json* metadata) {
    auto storedReference = metadata ? json::string(*metadata, "credentialRef") : std::nullopt;
    if (!storedReference) {
        return fail("USER_MODEL_NOT_CONFIGURED", "Save a connection with its own key before renaming it.");
    }
    // Worked out from the stored reference, so the record's own "credentialStorage" is not
    // consulted.
    const std::string expectedStorage = storageMode(*storedReference);
    for (std::string_view key : kRenameGuardedKeys) {
        auto requested = json::string(request, key);
        // Absent or empty means unchanged: with "a" stored as modelId, a request with "" passes
        // and one with "b" is refused.
        if (!requested || requested->empty()) continue;
        if (*requested != json::string(*metadata, key).value_or("")) {
            return fail("CREDENTIAL_BINDING_MISMATCH", "Enter the key to change connection configuration.");
        }
    }
    // Unlike the members above, an empty string is not skipped here and counts as a mismatch.
    if (auto storage = json::string(request, "credentialStorage"); storage && *storage != expectedStorage) {
        return fail("CREDENTIAL_STORAGE_MISMATCH", "Enter the key to change its storage mode.");
    }
    return {};
}

Result<Json> DesktopOwnerConfiguration::put(const Json& request, const Store& store, const Commit& commit,
                                            std::string_view referencePrefix,
                                            const std::optional<std::string>& previousReference,
                                            const Retire& retire) {
    // A string "token" wins even when empty; "apiKey" is used when "token" is missing or not a
    // string.
    std::string secret = json::string(request, "token").value_or(json::string(request, "apiKey").value_or(""));
    const bool session = referencePrefix == sessionCredentialReferencePrefix;
    if (!session && referencePrefix != persistentCredentialReferencePrefix) {
        crypto::wipe(secret);
        return fail("INVALID_CREDENTIAL_STORAGE", "The credential storage mode is invalid.");
    }

    const std::string reference = std::string(referencePrefix) + uuid::make();
    // The key is stored before the record is committed, so a committed record does not name a key
    // that was still to be written.
    Status stored = store(reference, secret);
    crypto::wipe(secret);
    if (!stored) return Failure<DesktopBridgeError>{stored.error()};

    // The copy still carries the request's key members, so `commit` receives the key along with
    // the new reference.
    Json record = request;
    record["credentialRef"] = reference;
    record["credentialStorage"] = storageMode(reference);
    auto committed = commit(record);
    // Done before the result is examined, so both outcomes clear the key from this copy.
    wipeKeys(record);
    if (!committed) {
        if (!DesktopAgentSidecarSupervisorSeam::isTransportFailure(committed.error().code)) (void)retire(reference);
        return committed;
    }

    // The old key goes last, because until the commit succeeds the earlier record still depends on
    // it. A previous reference in neither known form is left alone and does not fail the save.
    if (previousReference && *previousReference != reference &&
        (Keys::isPersistentCredentialReference(*previousReference) ||
         Keys::isSessionCredentialReference(*previousReference))) {
        if (!retire(*previousReference)) {
            return fail("CREDENTIAL_CLEANUP_REQUIRED",
                        "The connection was saved, but its previous credential could not be removed from native "
                        "storage.");
        }
    }
    return committed;
}

CredentialResult<Json> DesktopOwnerConfiguration::hydrate(Json record, const Read& read) {
    auto reference = json::string(record, "credentialRef");
    // Checked before `read` is called, so a malformed reference does not reach the store.
    if (!reference ||
        !(Keys::isPersistentCredentialReference(*reference) || Keys::isSessionCredentialReference(*reference))) {
        return Failure<DesktopCredentialStoreError>{DesktopProviderCredentialError{
            "REAUTH_REQUIRED", "Re-enter the key to bind this connection to its endpoint."}};
    }
    auto key = read(*reference);
    if (!key) return Failure<DesktopCredentialStoreError>{key.error()};
    // `record` was taken by value, so the key is added to this copy and not to an object the
    // caller passed as an lvalue.
    record["token"] = std::move(*key);
    return record;
}

CredentialResult<std::string> DesktopOwnerConfiguration::readKey(const std::string& reference,
                                                                 bool allowInteraction) {
    // Session keys are read without a provider or the interaction flag, so `allowInteraction` has
    // no effect on them.
    if (isSessionCredentialReference(reference)) return Keys::readSessionUserApiKey(reference);
    return Keys::readUserApiKey(keyProvider, reference, allowInteraction);
}

void DesktopOwnerConfiguration::wipeKeys(Json& record) {
    if (!record.is_object()) return;
    for (const char* key : {"token", "apiKey"}) {
        auto it = record.find(key);
        // get_ref yields the string inside the record, so the wipe happens in place; get would
        // return a copy and leave the original intact. The type test comes first because get_ref
        // requires a string.
        if (it != record.end() && it->is_string()) crypto::wipe(it->get_ref<std::string&>());
    }
}

}  // namespace velmora
