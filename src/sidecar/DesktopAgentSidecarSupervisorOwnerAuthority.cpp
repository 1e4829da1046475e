// The supervisor's two owner-authority operations: announcing the saved
// user-model connections to a new generation (and handing their keys over in
// the background), and removing a connection.
#include "sidecar/DesktopAgentSidecarSupervisor.h"

#include <system_error>
#include <utility>

#include "base/Crypto.h"
#include "sidecar/DesktopOwnerConfiguration.h"
#include "sidecar/DesktopProviderCredentialStore.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using Owner = DesktopOwnerConfiguration;
using Store = DesktopProviderCredentialStore;

constexpr double kOwnerRequestTimeout = 5;
constexpr const char* kRecoveryFailed = "CREDENTIAL_RECOVERY_FAILED";

// The code a failed key read is reported with: the credential store's own
// code, anything else as a failed recovery.
std::string recoveryCode(const DesktopCredentialStoreError& error) {
    if (auto own = std::get_if<DesktopProviderCredentialError>(&error)) return own->code;
    return kRecoveryFailed;
}

}  // namespace

std::string DesktopAgentSidecarSupervisor::prepareOwnerAuthority(std::optional<std::int64_t> generationOverride) {
    bool announced = false;
    Owner::queue().sync([&] {
        const std::int64_t target = generationOverride ? *generationOverride : generation();
        std::error_code ec;
        fs::directory_iterator it(authorityDirectoryURL_, ec);
        if (ec) return;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) return;
            const fs::path file = it->path();
            const std::string name = file.filename().string();
            if (!Owner::isConnectionFileName(name)) continue;
            auto record = Owner::readRecord(file);
            if (!record) continue;
            // A record must sit in the file that its own identity names.
            auto named = Owner::metadataURL(authorityDirectoryURL_, Owner::connectionId(*record));
            if (!named || named->filename() != name) continue;
            if (!request("user-model.unavailable", *record, kOwnerRequestTimeout, target)) continue;
            submitHydration(target, file, *record);
            announced = true;
        }
    });
    return announced ? "unconfirmed" : "unconfigured";
}

void DesktopAgentSidecarSupervisor::submitHydration(std::int64_t target, const fs::path& file, const Json& announced) {
    const std::string identity = std::to_string(target) + ":" + file.filename().string() + ":" +
                                 json::string(announced, "credentialRef").value_or("");
    auto read = [announced]() -> DesktopCredentialHydration::Outcome {
        auto hydrated = Owner::hydrate(announced, [](const std::string& reference) {
            return Owner::readKey(reference, /*allowInteraction=*/false);
        });
        if (!hydrated) return Failure<DesktopCredentialStoreError>{hydrated.error()};
        std::string key = json::string(*hydrated, "token").value_or("");
        Owner::wipeKeys(*hydrated);
        return key;
    };
    std::weak_ptr<DesktopAgentSidecarSupervisor> weakSelf = weak_from_this();
    auto complete = [weakSelf, target, file, announced](DesktopCredentialHydration::Outcome outcome) {
        if (auto self = weakSelf.lock()) {
            Owner::queue().sync([&] { self->completeHydration(target, file, announced, outcome); });
        }
        // Whatever path was taken (a generation gone, a record changed, no
        // supervisor), the key read goes no further than here.
        if (outcome) crypto::wipe(*outcome);
    };
    // A refusal for an identity already pending is the same read on its way;
    // a full queue loses this one, and the user must hear of it.
    auto submitted = credentialHydration_.submit(identity, std::move(read), std::move(complete));
    if (submitted.kind == DesktopCredentialHydration::Submission::full) raiseRecoveryFailure(target, kRecoveryFailed);
}

void DesktopAgentSidecarSupervisor::completeHydration(std::int64_t target, const fs::path& file, const Json& announced,
                                                      DesktopCredentialHydration::Outcome& outcome) {
    if (generation() != target) return;
    auto current = Owner::readRecord(file);
    if (!current || !Owner::sameCredentialBinding(*current, announced)) return;
    if (!outcome) {
        raiseRecoveryFailure(target, recoveryCode(outcome.error()));
        return;
    }
    Json payload = std::move(*current);
    payload["token"] = std::move(*outcome);
    auto sent = request("user-model.hydrate", payload, kOwnerRequestTimeout, target);
    Owner::wipeKeys(payload);
    if (!sent) {
        raiseRecoveryFailure(target, kRecoveryFailed);
        return;
    }
    Json changed = Json::object();
    changed["kind"] = "owner_models_changed";
    changed["generation"] = target;
    emit(changed);
}

void DesktopAgentSidecarSupervisor::raiseRecoveryFailure(std::int64_t target, const std::string& code) const {
    Json e = Json::object();
    e["kind"] = "runtime_stage";
    e["stage"] = "credential_recovery";
    e["state"] = "failed";
    e["generation"] = target;
    e["code"] = code;
    emit(e);
}

Result<Json> DesktopAgentSidecarSupervisor::deleteOwnerAuthority(std::string_view connectionId) {
    auto file = Owner::metadataURL(authorityDirectoryURL_, connectionId);
    if (!file) return Failure<DesktopBridgeError>{file.error()};
    std::optional<std::string> reference;
    if (auto stored = Owner::readRecord(*file)) reference = json::string(*stored, "credentialRef");

    Json payload = Json::object();
    payload["connectionId"] = std::string(connectionId);
    auto reply = request("user-model.delete", std::move(payload), kOwnerRequestTimeout);
    // The sidecar still has the connection: its key stays.
    if (!reply || !reference) return reply;
    if (Store::isSessionCredentialReference(*reference)) {
        Store::deleteSessionUserApiKey(*reference);
    } else if (Store::isPersistentCredentialReference(*reference)) {
        auto deleted = Store::deleteUserApiKey(Owner::keyProvider, *reference);
        if (!deleted) return Failure<DesktopBridgeError>{pageError(deleted.error())};
    }
    return reply;
}

}  // namespace velmora
