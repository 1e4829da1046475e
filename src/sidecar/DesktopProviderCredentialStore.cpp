/*
 * Validates provider keys and routes them to one of three places: the installed keyring, private
 * files, or process memory for session keys. A provider name is parsed into a service, service and
 * account are checked, and then the storage chosen by configuration is read, written or cleared;
 * session references skip the service and go straight to the in-memory map. The cached service
 * prefix, the installed keyring and the session map are process-wide, each behind its own mutex. A
 * keyring must be installed before keyring operations can succeed. Intermediate key copies are
 * wiped as soon as they have served.
 */
#include "sidecar/DesktopProviderCredentialStore.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include <string.h>

#include "base/Bundle.h"
#include "base/Crypto.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "platform/SecretStore.h"
#include "sidecar/DesktopAgentFailure.h"

namespace velmora {

namespace {

using Store = DesktopProviderCredentialStore;
using Error = DesktopProviderCredentialError;
using platform::SecretStatus;

constexpr std::string_view kOrdinaryServicePrefix = "app.velmora.provider.";
constexpr std::string_view kValidationIdentifier = "app.velmora.validation";
constexpr std::size_t kMaxServiceCharacters = 80;
constexpr std::size_t kMaxAccountCharacters = 200;
constexpr std::size_t kMaxSecretBytes = 8192;
// Matched exactly and before the prefix test, which gives these services an error code of their
// own.
constexpr std::string_view kForbiddenServices[] = {"app.velmora.desktop.device-id",
                                                   "app.velmora.desktop.device-proof"};

Failure<Error> failWith(const char* code, const char* message) { return Failure<Error>{Error{code, message}}; }

Failure<Error> reauthReference() {
    return failWith("REAUTH_REQUIRED", "Re-enter the key to bind this connection to its endpoint.");
}
Failure<Error> sessionUnavailable() {
    return failWith("REAUTH_REQUIRED", "The temporary provider credential is unavailable.");
}
Failure<Error> invalidSecret() { return failWith("INVALID_SECRET", "The desktop provider credential is invalid."); }

// Carries the error of a failed result into a result of another value type. Call it after `r` has
// tested as failed, since it reads the error unconditionally.
template <class T>
Failure<DesktopCredentialStoreError> forward(const CredentialResult<T>& r) {
    return Failure<DesktopCredentialStoreError>{r.error()};
}

// ---- Wiping -----------------------------------------------------------------

std::atomic<Store::WipeObserver> wipeObserver{nullptr};

// explicit_bzero is used because a compiler may drop a plain memset on memory about to be freed.
// The observer runs after the clearing and therefore sees zeros; empty spans are not reported to
// it.
void zero(std::span<unsigned char> bytes) {
    if (bytes.empty()) return;
    explicit_bzero(bytes.data(), bytes.size());
    if (auto observer = wipeObserver.load()) observer(bytes.data(), bytes.size());
}

using Bytes = std::vector<unsigned char>;

// Makes a second copy of the text, which the caller has to wipe separately from the source.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---- Session memory ---------------------------------------------------------

// A session key's bytes; wiped when the entry is removed or replaced.
class SessionEntry {
public:
    // Takes the bytes by value: a caller that passes a named vector keeps its own copy and must
    // wipe it.
    explicit SessionEntry(Bytes bytes) : bytes_(std::move(bytes)) {}
    // Clearing the source leaves its destructor nothing to wipe, so a move is not reported to the
    // observer as a wipe.
    SessionEntry(SessionEntry&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    // The old key is zeroed before its buffer is released by the move. Without the self-test,
    // assigning an entry to itself would erase its own key.
    SessionEntry& operator=(SessionEntry&& other) noexcept {
        if (this != &other) {
            zero(bytes_);
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    // Copies are forbidden so that a key cannot be duplicated unnoticed, for example by a
    // container.
    SessionEntry(const SessionEntry&) = delete;
    SessionEntry& operator=(const SessionEntry&) = delete;
    ~SessionEntry() { zero(bytes_); }

    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

struct SessionMemory {
    std::mutex lock;
    // std::less<> allows lookups by string_view without building a std::string. The keys are
    // session references.
    std::map<std::string, SessionEntry, std::less<>> credentials;
    std::vector<std::string> order;  // oldest first, each reference once
};

// Created on first use, with initialization that the language makes thread-safe. Callers take
// `lock` before touching the members.
SessionMemory& sessionMemory() {
    static SessionMemory memory;
    return memory;
}

// The caller must hold the session lock. A reference that is not listed leaves the order
// unchanged.
void removeFromOrder(std::vector<std::string>& order, std::string_view reference) {
    order.erase(std::remove(order.begin(), order.end(), reference), order.end());
}

// ---- Configuration ----------------------------------------------------------

struct PrefixCache {
    std::mutex lock;
    // Empty until the first servicePrefix call, and again after resetForTesting.
    std::optional<std::string> prefix;
};
PrefixCache& prefixCache() {
    static PrefixCache cache;
    return cache;
}

// An isolated validation build gets its own prefix so that its keys stay apart from the ordinary
// ones. An empty bundle identifier gives "app.velmora.validation.provider.", to which service()
// appends the provider, as in "app.velmora.validation.provider.openai".
std::string computeServicePrefix() {
    auto bundle = Bundle::main();
    if (bundle && bundle->info().boolean("VelmoraIsolatedValidation").value_or(false)) {
        std::string identifier = bundle->identifier();
        if (identifier.empty()) identifier = kValidationIdentifier;
        return identifier + ".provider.";
    }
    return std::string(kOrdinaryServicePrefix);
}

struct SecretStoreSlot {
    std::mutex lock;
    std::shared_ptr<platform::SecretStore> store;
};
SecretStoreSlot& secretStoreSlot() {
    static SecretStoreSlot slot;
    return slot;
}
// Returns a shared owner rather than a reference: the keyring stays alive through the caller's
// operation even if another is installed meanwhile, and the slot's lock is not held during keyring
// calls.
std::shared_ptr<platform::SecretStore> secretStore() {
    auto& slot = secretStoreSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    return slot.store;
}

// ---- Validation -------------------------------------------------------------

CredentialResult<void> assertAllowedService(std::string_view service) {
    for (auto forbidden : kForbiddenServices) {
        if (service == forbidden) {
            return failWith("FORBIDDEN_KEYCHAIN_SERVICE",
                            "Device identity Keychain services cannot store provider credentials.");
        }
    }
    // The limit counts graphemes, so UTF-8 validity is tested first. The longest ordinary service,
    // "app.velmora.provider.openai-compatible", has 38 of the 80 characters allowed.
    if (!service.starts_with(Store::servicePrefix()) || !unicode::isValidUtf8(service) ||
        unicode::graphemeCount(service) > kMaxServiceCharacters) {
        return failWith("INVALID_KEYCHAIN_SERVICE", "Provider credentials must use an isolated Keychain service.");
    }
    return {};
}

// Returns the trimmed account, and callers must use that form for storage: " work:1 " is stored as
// "work:1", while "work 1" is refused for its inner space.
CredentialResult<std::string> normalizeAccount(std::string_view account) {
    std::string trimmed = unicode::isValidUtf8(account) ? unicode::trim(account) : std::string();
    // size() counts bytes, which equals characters here because the loop below accepts ASCII
    // alone.
    bool ok = !trimmed.empty() && trimmed.size() <= kMaxAccountCharacters;
    for (char c : trimmed) {
        ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-');
    }
    if (!ok) return failWith("INVALID_ACCOUNT", "The desktop credential account is invalid.");
    return trimmed;
}

// Line breaks as the platform's newline set counts them: LF, VT, FF, CR,
// NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
bool startsWithNewline(std::string_view s) {
    if (s.empty()) return false;
    unsigned char c = static_cast<unsigned char>(s[0]);
    // One range covers LF, VT, FF and CR, which are single bytes. The remaining breaks take two or
    // three bytes in UTF-8 and are compared whole.
    if (c >= 0x0A && c <= 0x0D) return true;
    return s.starts_with("\xC2\x85") || s.starts_with("\xE2\x80\xA8") || s.starts_with("\xE2\x80\xA9");
}
bool endsWithNewline(std::string_view s) {
    if (s.empty()) return false;
    unsigned char c = static_cast<unsigned char>(s.back());
    // Bytes inside a multi-byte character are 0x80 or higher, so this test cannot mistake one for
    // a line break. The whole-sequence comparison below matters too: "Å" is C3 85 and ends in the
    // same byte as NEL, yet it is accepted.
    if (c >= 0x0A && c <= 0x0D) return true;
    return s.ends_with("\xC2\x85") || s.ends_with("\xE2\x80\xA8") || s.ends_with("\xE2\x80\xA9");
}

// The secret's bytes: 1 to 8192 bytes of UTF-8 that neither begin nor end
// with a line break. Not trimmed otherwise.
CredentialResult<Bytes> normalizeSecret(std::string_view secret) {
    // "key\n" is refused rather than trimmed, while " key " is kept with its spaces. The 8192-byte
    // limit lies below that of the private files, so an accepted secret fits either storage.
    if (secret.empty() || secret.size() > kMaxSecretBytes || !unicode::isValidUtf8(secret) ||
        startsWithNewline(secret) || endsWithNewline(secret)) {
        return invalidSecret();
    }
    return bytesOf(secret);
}

bool isValidReference(std::string_view text, std::string_view prefix) {
    // substr cannot go out of range, because it is evaluated after starts_with has shown the text
    // to be at least as long as the prefix.
    return text.starts_with(prefix) && uuid::isValid(text.substr(prefix.size()));
}

std::optional<std::string> utf8Text(const std::string& bytes) {
    if (bytes.empty() || !unicode::isValidUtf8(bytes)) return std::nullopt;
    return bytes;
}

// ---- Persistent storage -----------------------------------------------------

// The key stored under (service, account), or nothing. `service` must have
// passed assertAllowedService and `account` normalizeAccount; `privateFiles`
// is DesktopPrivateCredentialFiles::enabled(), read once by the operation.
CredentialResult<std::optional<std::string>> readStored(bool privateFiles, std::string_view service,
                                                        std::string_view account, bool allowInteraction) {
    // `allowInteraction` has no effect on this branch; it applies to the keyring alone.
    if (privateFiles) {
        auto bytes = DesktopPrivateCredentialFiles().read(service, account);
        // The file error is passed on as its own kind of store error, which pageError later
        // replaces with a general one.
        if (!bytes) return Failure<DesktopCredentialStoreError>{bytes.error()};
        if (!bytes.value()) return std::optional<std::string>();
        auto text = utf8Text(*bytes.value());
        // Wiped before the result is tested, so the raw bytes are cleared on both outcomes.
        crypto::wipe(*bytes.value());
        if (!text) return failWith("LOCAL_CREDENTIAL_STORE_UNAVAILABLE", "本机凭据文件不可用。");
        return std::optional<std::string>(std::move(text));
    }

    auto keyring = secretStore();
    auto readFailed = [] { return failWith("KEYCHAIN_READ_FAILED", "The desktop provider credential could not be read."); };
    // Without an installed keyring the read fails instead of reporting an absent key, so a caller
    // does not take a missing backend for a missing key.
    if (!keyring) return readFailed();
    platform::SecretRead read = keyring->read(service, account, allowInteraction);
    switch (read.status) {
        // An absent key is a successful result holding nothing; requireKey or the caller decides
        // what that means.
        case SecretStatus::NotFound:
            return std::optional<std::string>();
        case SecretStatus::InteractionRequired:
            return failWith("KEYCHAIN_INTERACTION_REQUIRED", "Keychain access requires an explicit user action.");
        case SecretStatus::Ok: {
            auto text = utf8Text(read.value);
            crypto::wipe(read.value);
            if (!text) return readFailed();
            return std::optional<std::string>(std::move(text));
        }
        case SecretStatus::Failed:
            break;
    }
    // Reached on a failed status; whatever the keyring put in the value is cleared before the
    // error goes out.
    crypto::wipe(read.value);
    return readFailed();
}

// The account in stored form, once the service is allowed and the account
// passes its checks.
CredentialResult<std::string> checkedAccount(std::string_view service, std::string_view account) {
    auto allowed = assertAllowedService(service);
    if (!allowed) return forward(allowed);
    return normalizeAccount(account);
}

// The key stored under (service, account) after checking both, or nothing.
CredentialResult<std::optional<std::string>> copyMatching(bool privateFiles, std::string_view service,
                                                          std::string_view account, bool allowInteraction) {
    // The lookup uses the normalized account, so surrounding spaces do not lead to a different
    // entry.
    auto normalized = checkedAccount(service, account);
    if (!normalized) return forward(normalized);
    return readStored(privateFiles, service, *normalized, allowInteraction);
}

// The stored key; none fails with REAUTH_REQUIRED.
CredentialResult<std::string> requireKey(CredentialResult<std::optional<std::string>> read) {
    // The result is taken by value so that the key can be moved out of it instead of copied.
    if (!read) return forward(read);
    if (!read.value()) return failWith("REAUTH_REQUIRED", "The desktop provider credential is missing.");
    return std::move(*read.value());
}

// All inputs are validated before storage is touched. Then the present key is read, and the new
// one is written if that read succeeded. Every exit after `value` is filled wipes it.
CredentialResult<void> storePersistent(std::string_view service, std::string_view account, std::string_view secret) {
    auto normalized = checkedAccount(service, account);
    if (!normalized) return forward(normalized);
    auto bytes = normalizeSecret(secret);
    if (!bytes) return forward(bytes);
    std::string value(bytes->begin(), bytes->end());
    zero(*bytes);

    // An existing key that cannot be read blocks the write.
    const bool privateFiles = DesktopPrivateCredentialFiles::enabled();
    // Interaction is off, so an existing key that would need a prompt makes the store fail with
    // KEYCHAIN_INTERACTION_REQUIRED.
    auto existing = readStored(privateFiles, service, *normalized, false);
    if (!existing) {
        crypto::wipe(value);
        return forward(existing);
    }
    // On the keyring path this selects the wording of the failure: "updated" or "stored". The code
    // is the same for both.
    const bool replacing = existing.value().has_value();
    if (replacing) crypto::wipe(*existing.value());

    if (privateFiles) {
        auto written = DesktopPrivateCredentialFiles().write(service, *normalized, value);
        crypto::wipe(value);
        if (!written) return Failure<DesktopCredentialStoreError>{written.error()};
        return {};
    }

    auto keyring = secretStore();
    // A missing keyring is treated like a failed store, so `value` is still wiped on the next
    // line.
    SecretStatus status = keyring ? keyring->store(service, *normalized, value) : SecretStatus::Failed;
    crypto::wipe(value);
    if (status == SecretStatus::Ok) return {};
    if (replacing) return failWith("KEYCHAIN_STORE_FAILED", "The desktop provider credential could not be updated.");
    return failWith("KEYCHAIN_STORE_FAILED", "The desktop provider credential could not be stored.");
}

CredentialResult<void> deletePersistent(std::string_view service, std::string_view account) {
    auto normalized = checkedAccount(service, account);
    if (!normalized) return forward(normalized);
    if (DesktopPrivateCredentialFiles::enabled()) {
        auto cleared = DesktopPrivateCredentialFiles().clear(service, *normalized);
        if (!cleared) return Failure<DesktopCredentialStoreError>{cleared.error()};
        return {};
    }
    auto keyring = secretStore();
    SecretStatus status = keyring ? keyring->remove(service, *normalized) : SecretStatus::Failed;
    // Deleting an absent key succeeds, as it does with private files, so a deletion can be
    // repeated.
    if (status == SecretStatus::Ok || status == SecretStatus::NotFound) return {};
    return failWith("KEYCHAIN_DELETE_FAILED", "The desktop provider credential could not be deleted.");
}

// Gives the name that revealUserApiKey compares with the storage recorded for a reference.
std::string persistentStorage(bool privateFiles) {
    return std::string(privateFiles ? Store::privateFileCredentialStorage : Store::keychainCredentialStorage);
}

}  // namespace

// ---- Public values ----------------------------------------------------------

std::string_view rawValue(DesktopUserApiProvider provider) {
    switch (provider) {
        case DesktopUserApiProvider::openai:
            return "openai";
        case DesktopUserApiProvider::anthropic:
            return "anthropic";
        case DesktopUserApiProvider::openaiCompatible:
            return "openai-compatible";
    }
    // Reached for a value outside the enumeration, since the switch returns for each named
    // provider.
    return "openai";
}

Json DesktopProviderCredentialPublicStatus::dictionary() const {
    Json out = Json::object();
    out["provider"] = provider;
    out["configured"] = configured;
    out["status"] = status;
    out["service"] = service;
    return out;
}

// The store's own errors carry fixed codes and texts and go to the page as they are. A file error
// may hold a system message, so it is replaced by the general failure.
DesktopBridgeError pageError(const DesktopCredentialStoreError& error) {
    if (auto own = std::get_if<DesktopProviderCredentialError>(&error)) return DesktopBridgeError{own->code, own->message};
    return desktopAgentFailure();
}

// ---- Configuration ----------------------------------------------------------

std::string Store::servicePrefix() {
    auto& cache = prefixCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    // Computed under the lock and then kept, so the bundle is consulted once and later calls
    // return the same prefix.
    if (!cache.prefix) cache.prefix = computeServicePrefix();
    return *cache.prefix;
}

std::string Store::service(DesktopUserApiProvider provider) { return servicePrefix() + std::string(rawValue(provider)); }

std::string Store::persistentCredentialStorage() { return persistentStorage(DesktopPrivateCredentialFiles::enabled()); }

// An operation that has already fetched the previous keyring finishes with it. Passing null makes
// later keyring operations fail.
void Store::installSecretStore(std::shared_ptr<platform::SecretStore> store) {
    auto& slot = secretStoreSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.store = std::move(store);
}

// Matching is exact and case-sensitive. Both spellings of the compatible provider map to one
// value, and rawValue writes it with a hyphen, so they share a service.
CredentialResult<DesktopUserApiProvider> Store::userApiProvider(std::string_view name) {
    if (name == "chatgpt" || name == "claude") {
        return failWith("SUBSCRIPTION_UNAVAILABLE", "Official subscription OAuth is not available to third-party apps.");
    }
    if (name == "openai") return DesktopUserApiProvider::openai;
    if (name == "anthropic") return DesktopUserApiProvider::anthropic;
    if (name == "openai-compatible" || name == "openai_compatible") return DesktopUserApiProvider::openaiCompatible;
    return failWith("INVALID_PROVIDER", "Unknown desktop user API provider.");
}

// ---- Provider keys ----------------------------------------------------------

CredentialResult<void> Store::storeUserApiKey(std::string_view provider, std::string_view account,
                                              std::string_view secret) {
    auto parsed = userApiProvider(provider);
    if (!parsed) return forward(parsed);
    return storePersistent(service(*parsed), account, secret);
}

CredentialResult<DesktopProviderCredentialPublicStatus> Store::deleteUserApiKey(std::string_view provider,
                                                                               std::string_view account) {
    auto parsed = userApiProvider(provider);
    if (!parsed) return forward(parsed);
    auto deleted = deletePersistent(service(*parsed), account);
    if (!deleted) return forward(deleted);
    // The status is read back from storage after the deletion instead of being assumed.
    return publicStatus(*parsed, account);
}

CredentialResult<DesktopProviderCredentialPublicStatus> Store::publicStatus(std::string_view provider,
                                                                           std::string_view account) {
    auto parsed = userApiProvider(provider);
    if (!parsed) return forward(parsed);
    return publicStatus(*parsed, account);
}

// The key has to be read to learn whether it is there, and is wiped at once. A failed read, an
// invalid account and an absent key all report "reauth_required"; the read runs with interaction
// off.
DesktopProviderCredentialPublicStatus Store::publicStatus(DesktopUserApiProvider provider, std::string_view account) {
    std::string serviceName = service(provider);
    auto read = copyMatching(DesktopPrivateCredentialFiles::enabled(), serviceName, account, false);
    bool configured = read.ok() && read.value().has_value();
    if (configured) crypto::wipe(*read.value());
    return DesktopProviderCredentialPublicStatus{std::string(rawValue(provider)), configured,
                                                 configured ? "present" : "reauth_required", serviceName};
}

CredentialResult<std::string> Store::readUserApiKey(std::string_view provider, std::string_view account,
                                                    bool allowInteraction) {
    auto parsed = userApiProvider(provider);
    if (!parsed) return forward(parsed);
    return requireKey(
        copyMatching(DesktopPrivateCredentialFiles::enabled(), service(*parsed), account, allowInteraction));
}

// The form of the reference decides which storage name is acceptable, and a mismatch fails before
// any key is read. The storage name is compared after trimming and ASCII lower-casing, the
// reference after trimming alone.
CredentialResult<std::string> Store::revealUserApiKey(std::string_view provider, std::string_view reference,
                                                      std::string_view storage, bool allowInteraction) {
    auto parsed = userApiProvider(provider);
    if (!parsed) return forward(parsed);
    auto trimmed = immutableCredentialReference(reference);
    if (!trimmed) return forward(trimmed);
    std::string storageName = unicode::toLowerAscii(unicode::trim(storage));
    if (isSessionCredentialReference(*trimmed)) {
        if (storageName != sessionCredentialStorage) {
            return failWith("CREDENTIAL_STORAGE_MISMATCH", "The temporary credential reference requires session storage.");
        }
        // Session keys are found by reference alone; the provider has been validated but plays no
        // part in the lookup.
        return readSessionUserApiKey(*trimmed);
    }
    // One reading of the setting serves both the comparison and the lookup, so the storage that
    // was compared is the one that gets read.
    const bool privateFiles = DesktopPrivateCredentialFiles::enabled();
    if (storageName != persistentStorage(privateFiles)) {
        return failWith("CREDENTIAL_STORAGE_MISMATCH",
                        "The persistent credential reference requires the configured native storage.");
    }
    return requireKey(copyMatching(privateFiles, service(*parsed), *trimmed, allowInteraction));
}

// ---- References -------------------------------------------------------------

CredentialResult<std::string> Store::immutableCredentialReference(std::string_view reference) {
    // Callers must go on with the returned text: the two reference tests do not trim and would
    // reject the original with surrounding spaces.
    std::string trimmed = unicode::isValidUtf8(reference) ? unicode::trim(reference) : std::string();
    if (!isPersistentCredentialReference(trimmed) && !isSessionCredentialReference(trimmed)) return reauthReference();
    return trimmed;
}

bool Store::isSessionCredentialReference(std::string_view reference) {
    return isValidReference(reference, sessionCredentialReferencePrefix);
}

bool Store::isPersistentCredentialReference(std::string_view reference) {
    return isValidReference(reference, persistentCredentialReferencePrefix);
}

// ---- Session keys -----------------------------------------------------------

CredentialResult<void> Store::storeSessionUserApiKey(std::string_view reference, std::string_view secret) {
    if (!isSessionCredentialReference(reference)) {
        return failWith("INVALID_CREDENTIAL_STORAGE", "The temporary credential reference is invalid.");
    }
    auto normalized = normalizeSecret(secret);
    if (!normalized) return forward(normalized);
    Bytes& bytes = normalized.value();

    auto& memory = sessionMemory();
    std::lock_guard<std::mutex> guard(memory.lock);
    auto entry = memory.credentials.find(reference);
    // Capacity applies to new references: replacing the key of a known one still works when the
    // memory is full. Nothing is evicted to make room, and the count is taken under the same lock
    // as the insertion.
    if (entry == memory.credentials.end() && memory.credentials.size() >= sessionCredentialCapacity) {
        zero(bytes);
        return failWith("CREDENTIAL_LIMIT", "Temporary credential capacity reached. Existing connections are unchanged.");
    }
    // Removed first and appended again below, so a replaced key moves to the newest position and
    // stays listed once.
    removeFromOrder(memory.order, reference);
    if (entry == memory.credentials.end()) {
        memory.credentials.emplace(std::string(reference), SessionEntry(bytes));
    } else {
        // The move assignment wipes the previous key before taking over the new bytes.
        entry->second = SessionEntry(bytes);
    }
    memory.order.emplace_back(reference);
    // The entry holds its own copy, so this local one has to be cleared separately.
    zero(bytes);
    return {};
}

CredentialResult<std::string> Store::readSessionUserApiKey(std::string_view reference) {
    if (!isSessionCredentialReference(reference)) return sessionUnavailable();
    auto& memory = sessionMemory();
    std::lock_guard<std::mutex> guard(memory.lock);
    auto entry = memory.credentials.find(reference);
    if (entry == memory.credentials.end()) return sessionUnavailable();
    // Copied while the lock is held, because another thread could erase the entry afterwards. The
    // returned string is the caller's to wipe.
    Bytes copy = entry->second.bytes();
    std::string key(copy.begin(), copy.end());
    zero(copy);
    if (key.empty() || !unicode::isValidUtf8(key)) {
        crypto::wipe(key);
        return sessionUnavailable();
    }
    return key;
}

void Store::deleteSessionUserApiKey(std::string_view reference) {
    // A malformed reference is ignored, as is a well-formed one with no entry, so deletion can be
    // repeated without an error.
    if (!isSessionCredentialReference(reference)) return;
    auto& memory = sessionMemory();
    std::lock_guard<std::mutex> guard(memory.lock);
    removeFromOrder(memory.order, reference);
    auto entry = memory.credentials.find(reference);
    if (entry != memory.credentials.end()) memory.credentials.erase(entry);  // the entry wipes its bytes
}

void Store::retainSessionUserApiKey(std::string_view reference) {
    if (!isSessionCredentialReference(reference)) return;
    auto& memory = sessionMemory();
    std::lock_guard<std::mutex> guard(memory.lock);
    // Without this test an unknown reference would enter the order with no key behind it. A known
    // one becomes the newest; its bytes stay as they are.
    if (memory.credentials.find(reference) == memory.credentials.end()) return;
    removeFromOrder(memory.order, reference);
    memory.order.emplace_back(reference);
}

CredentialResult<void> Store::retireUserApiKey(std::string_view reference) {
    auto trimmed = immutableCredentialReference(reference);
    if (!trimmed) return forward(trimmed);
    if (isSessionCredentialReference(*trimmed)) {
        deleteSessionUserApiKey(*trimmed);
        return {};
    }
    // The reference names no provider, so the key is removed under the openai-compatible service;
    // an entry under another provider's service is not touched.
    return deletePersistent(service(DesktopUserApiProvider::openaiCompatible), *trimmed);
}

void Store::clearSessionUserApiKeys() {
    auto& memory = sessionMemory();
    std::lock_guard<std::mutex> guard(memory.lock);
    memory.credentials.clear();  // each entry wipes its bytes
    // Cleared under the same lock as the map, so other threads cannot see references without their
    // keys.
    memory.order.clear();
}

// ---- Tests ------------------------------------------------------------------

void Store::setWipeObserverForTesting(WipeObserver observer) { wipeObserver.store(observer); }

// The inner block releases the prefix lock before the session lock is taken, so the two are not
// nested. The installed keyring and the wipe observer stay in place.
void Store::resetForTesting() {
    {
        auto& cache = prefixCache();
        std::lock_guard<std::mutex> guard(cache.lock);
        cache.prefix.reset();
    }
    clearSessionUserApiKeys();
}

}  // namespace velmora
