// The user-model page methods: saving a connection (with a new key, or as a
// rename of the saved one), deleting it and testing it. Saves and deletes run
// on the owner configuration queue, behind every other change of the
// connection records; a test enters that queue twice and reads the saved key
// in between, outside it, because the keyring may ask the user.
#include <cstdlib>

#include "base/PrivateFiles.h"
#include "host/HostUserModels.h"
#include "sidecar/DesktopOwnerConfiguration.h"
#include "sidecar/DesktopProviderCredentialStore.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using Owner = DesktopOwnerConfiguration;
using Keys = DesktopProviderCredentialStore;
using Supervisor = DesktopAgentSidecarSupervisorSeam;

constexpr double kPutTimeout = 45;
constexpr double kRenameTimeout = 5;
constexpr double kTestTimeout = 20;
constexpr double kHydrateTimeout = 5;

// A file-system or JSON failure: the page sees the generic failure.
Failure<HostError> generic(const DesktopBridgeError& error) {
    return {HostError(ErrorSource::Other, error.code, error.message)};
}
Failure<HostError> generic() { return {HostError(ErrorSource::Other, "FILE_IO_FAILED", "The record is not JSON.")}; }
Failure<DesktopBridgeError> bindingMismatch(const char* message) { return fail("CREDENTIAL_BINDING_MISMATCH", message); }

// The page's view of a failure, as a component error.
Result<Json> pageResult(HostResult<Json> result) {
    if (result) return std::move(*result);
    auto [code, message] = pageErrorPayload(result.error());
    return fail(std::move(code), std::move(message));
}
Status keyStatus(const CredentialResult<void>& result) {
    if (!result) return Failure<DesktopBridgeError>{pageError(result.error())};
    return {};
}

HostResult<Json> putUserModel(Supervisor& supervisor, const fs::path& folder, const Json& request) {
    const bool session = json::string(request, "credentialStorage") == std::string("session");
    auto file = Owner::metadataURL(folder, Owner::connectionId(request));
    if (!file) return Failure<HostError>{file.error()};
    auto stored = Owner::readRecord(*file);
    auto previous = stored ? json::string(*stored, "credentialRef") : std::nullopt;
    // Counts as a use, so that the session store does not drop the key the
    // connection still runs on while its replacement is being saved.
    if (previous && session && Owner::isSessionCredentialReference(*previous)) Keys::retainSessionUserApiKey(*previous);

    const Json* token = json::member(request, "token");
    if (token && token->is_string() && !token->get_ref<const std::string&>().empty()) {
        auto store = [session](const std::string& reference, const std::string& secret) {
            return keyStatus(session ? Keys::storeSessionUserApiKey(reference, secret)
                                     : Keys::storeUserApiKey(Owner::keyProvider, reference, secret));
        };
        auto commit = [&supervisor](const Json& record) {
            return pageResult(supervisor.request("user-model.put", record, kPutTimeout));
        };
        auto retire = [](const std::string& reference) { return keyStatus(Keys::retireUserApiKey(reference)); };
        return lift(Owner::put(request, store, commit,
                               session ? Owner::sessionCredentialReferencePrefix
                                       : Owner::persistentCredentialReferencePrefix,
                               previous, retire));
    }

    if (auto checked = Owner::validateRename(request, stored ? &*stored : nullptr); !checked) {
        return Failure<HostError>{checked.error()};
    }
    return supervisor.request("user-model.rename", request, kRenameTimeout);
}

// The saved record of a test with the saved key: an owner-only regular file
// holding an object whose endpoint is the one the page names.
HostResult<Json> loadSavedRecord(const fs::path& file, const Json& request) {
    auto unavailable = [] { return bindingMismatch("Saved connection unavailable."); };
    if (auto checked = files::checkOwnerOnly(file, files::Kind::File); !checked) {
        if (checked.error().code == "FILE_NOT_PRIVATE") return unavailable();
        return generic(checked.error());
    }
    // Read again without following a link, with the same checks, in case the
    // file was swapped since it was inspected.
    auto bytes = files::readBounded(file, Owner::maxRecordBytes, /*ownerOnly=*/true);
    if (!bytes) {
        if (bytes.error().code == "FILE_NOT_PRIVATE") return unavailable();
        return generic(bytes.error());
    }
    auto record = json::parse(*bytes);
    if (!record) return generic();
    if (!record->is_object()) return unavailable();
    auto baseUrl = json::string(request, "baseUrl");
    if (baseUrl && !baseUrl->empty() && json::string(*record, "baseUrl") != *baseUrl) {
        return bindingMismatch("Saved endpoint changed.");
    }
    return std::move(*record);
}

// Hands the saved key of the request's connection to the current
// generation; the generation it went to.
HostResult<std::int64_t> hydrateSavedKey(Supervisor& supervisor, const fs::path& folder, const Json& request) {
    const std::int64_t generation = supervisor.generation();
    auto file = Owner::metadataURL(folder, Owner::connectionId(request));
    if (!file) return Failure<HostError>{file.error()};

    std::optional<HostResult<Json>> loaded;
    Owner::queue().sync([&] { loaded.emplace(loadSavedRecord(*file, request)); });
    if (!*loaded) return Failure<HostError>{loaded->error()};
    const Json saved = std::move(**loaded);

    auto hydrated = Owner::hydrate(saved, [](const std::string& reference) {
        return Owner::readKey(reference, /*allowInteraction=*/true);
    });
    if (!hydrated) return Failure<HostError>{HostError(pageError(hydrated.error()))};

    std::optional<HostResult<Json>> sent;
    Owner::queue().sync([&] {
        auto changed = [] { return bindingMismatch("Connection changed during authentication."); };
        if (supervisor.generation() != generation) {
            sent.emplace(changed());
            return;
        }
        auto bytes = files::readBounded(*file, Owner::maxRecordBytes);
        if (!bytes) {
            sent.emplace(generic(bytes.error()));
            return;
        }
        auto current = json::parse(*bytes);
        if (!current) {
            sent.emplace(generic());
            return;
        }
        if (!current->is_object() || !Owner::sameCredentialBinding(*current, saved)) {
            sent.emplace(changed());
            return;
        }
        sent.emplace(supervisor.request("user-model.hydrate", *hydrated, kHydrateTimeout, generation));
    });
    Owner::wipeKeys(*hydrated);
    if (!*sent) return Failure<HostError>{sent->error()};
    return generation;
}

}  // namespace

HostUserModels::HostUserModels(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies,
                               std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor,
                               std::filesystem::path authorityDirectoryURL)
    : replies_(replies),
      weakReplies_(std::move(weakReplies)),
      supervisor_(std::move(supervisor)),
      authorityDirectoryURL_(std::move(authorityDirectoryURL)) {}

void HostUserModels::handlePutUserModel(const std::string& id, const Json* args) {
    std::weak_ptr<HostReplies> weak = weakReplies_;
    Owner::queue().async(
        [weak, supervisor = supervisor_, folder = authorityDirectoryURL_, id, request = pageArgumentObject(args)]() mutable {
            if (!weak.expired()) answerOnMain(weak, id, putUserModel(*supervisor, folder, request));
            Owner::wipeKeys(request);
        });
}

void HostUserModels::handleDeleteUserModel(const std::string& id, const Json* args) {
    std::weak_ptr<HostReplies> weak = weakReplies_;
    Owner::queue().async([weak, supervisor = supervisor_, id, connectionId = Owner::connectionId(pageArgumentObject(args))] {
        if (!weak.expired()) answerOnMain(weak, id, supervisor->deleteOwnerAuthority(connectionId));
    });
}

void HostUserModels::handleTestUserModel(const std::string& id, const Json* args) {
    // Set at all, even empty: a controlled acceptance run must not spend the
    // user's own model budget.
    if (std::getenv(kAcceptanceBudgetVariable) != nullptr) {
        replies_.reject(id, DesktopBridgeError{"OWNER_BUDGET_REQUEST_DENIED",
                                               "Controlled acceptance requires server-metered inference."});
        return;
    }
    std::weak_ptr<HostReplies> weak = weakReplies_;
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([weak, supervisor = supervisor_, folder = authorityDirectoryURL_, id,
                request = pageArgumentObject(args)]() mutable {
            if (weak.expired()) return;
            // A key in the request (any value) is tested as given; otherwise
            // the saved key is handed over first.
            if (!request.contains("token") && !request.contains("apiKey")) {
                auto generation = hydrateSavedKey(*supervisor, folder, request);
                if (!generation) {
                    answerOnMain(weak, id, Failure<HostError>{generation.error()});
                    return;
                }
                if (auto host = lockOffMain(weak)) {
                    host->emit(Json{{"kind", "owner_models_changed"}, {"generation", *generation}});
                }
            }
            auto tested = supervisor->request("user-model.test", request, kTestTimeout);
            Owner::wipeKeys(request);
            answerOnMain(weak, id, std::move(tested));
        });
}

}  // namespace velmora
