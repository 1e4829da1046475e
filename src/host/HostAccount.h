// The account page methods: the generic account request, sign-in with an
// identity provider and the legal documents.
//
// Owns nothing but its handlers.
// Given by the host: its replies, the account client (the host's slot, which
// `attach` fills; empty before), the configured cloud origin and the shell's
// services (the default browser).
//
// Contract
// - Main thread; the gates have passed.
// - Answers come from the account client on the main thread; failures reach
//   the page as the account client's error object. A call without an account
//   client is refused with the sign-in error.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/CloudOrigin.h"
#include "base/Json.h"
#include "interfaces/HostReplies.h"
#include "interfaces/DesktopAccountBridgeSeam.h"
#include "interfaces/DesktopHostShellServices.h"

namespace velmora {

class HostAccount {
public:
    HostAccount(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies,
                const std::shared_ptr<DesktopAccountBridgeSeam>& accountBridge,
                const std::optional<CloudOrigin>& cloudOrigin, const DesktopHostShellServices& shellServices);

    // "accountRequest": the argument object through the account client.
    void handleAccountRequest(const std::string& id, const Json& arguments);
    // "signInWithProvider": {"provider"}; a failure is also logged.
    void handleSignInWithProvider(const std::string& id, const Json& arguments);
    // "openLegalDocument": {"kind", "locale"?} opened in the default browser.
    void handleOpenLegalDocument(const std::string& id, const Json& arguments);
    // The system log line of a failed sign-in.
    static std::string signInFailureLogLine(const Json& errorObject);

private:
    HostReplies& replies_;
    std::weak_ptr<HostReplies> weakReplies_;
    const std::shared_ptr<DesktopAccountBridgeSeam>& accountBridge_;
    const std::optional<CloudOrigin>& cloudOrigin_;
    const DesktopHostShellServices& shellServices_;
};

}  // namespace velmora
