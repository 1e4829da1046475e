// The user-model page methods: the user's own OpenAI-compatible endpoints
// (see sidecar/DesktopOwnerConfiguration.h), saved, deleted and tested.
//
// Owns nothing but its handlers; the connection records and their queue are
// the owner configuration's.
// Given by the host: its replies, the sidecar supervisor and the authority
// folder the connection records live in. The provider credential store's key
// operations are used directly.
//
// Contract
// - Main thread; the gates have passed. Each method answers once, unless the
//   host is gone when its queued work runs; the sidecar's replies and
//   refusals reach the page unchanged.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/Json.h"
#include "interfaces/HostReplies.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"

namespace velmora {

class HostUserModels {
public:
    static constexpr const char* kAcceptanceBudgetVariable = "VELMORA_ACCEPTANCE_BUDGET_JSON";

    HostUserModels(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies,
                   std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor,
                   std::filesystem::path authorityDirectoryURL);

    // "putUserModel", on the owner configuration queue: a save with a new key
    // (a non-empty string "token"; "credentialStorage" "session" keeps it in
    // memory only) stores it under a new reference, sends "user-model.put"
    // (45 s) and retires the previous key; without one, a rename checked
    // against the saved record and sent as "user-model.rename" (5 s).
    void handlePutUserModel(const std::string& id, const Json* args);
    // "deleteUserModel", on the owner configuration queue.
    void handleDeleteUserModel(const std::string& id, const Json* args);
    // "testUserModel", on the user-initiated global queue: refused at once
    // while `kAcceptanceBudgetVariable` is set at all. Without a "token" or
    // "apiKey" member the saved key is read (the keyring may ask the user),
    // handed to the current generation and announced to the page
    // ("owner_models_changed"); then "user-model.test" (20 s).
    void handleTestUserModel(const std::string& id, const Json* args);

private:
    HostReplies& replies_;
    std::weak_ptr<HostReplies> weakReplies_;
    std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor_;
    const std::filesystem::path authorityDirectoryURL_;
};

}  // namespace velmora
