// The diagnostics page methods over the redacted diagnostics store: its
// preferences, pages of run diagnostics, revealing its folder, and the
// page's own transport-issue rows.
//
// Owns nothing but its handlers.
// Given by the host: its replies, the diagnostics store (public build only;
// without it the dispatcher's gate refuses every method here) and the
// shell's services (the file manager's opener).
//
// Contract
// - Main thread; the gates have passed, so the store exists. The store's
//   file work runs on the user-initiated global queue and is answered on the
//   main queue, and not at all once the host is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Json.h"
#include "interfaces/HostReplies.h"
#include "interfaces/DesktopHostShellServices.h"
#include "interfaces/DesktopPublicDiagnosticsSeam.h"

namespace velmora {

class HostDiagnostics {
public:
    static constexpr std::size_t kMaxDiagnosticsCursorBytes = 64;
    static constexpr std::int64_t kDiagnosticsPageLimit = 600;

    HostDiagnostics(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies,
                    std::shared_ptr<DesktopPublicDiagnosticsSeam> publicDiagnostics,
                    const DesktopHostShellServices& shellServices);

    void handleGetDiagnosticsPreferences(const std::string& id);
    void handleSetDiagnosticsPreferences(const std::string& id, const Json& arguments);
    void handleReadRunDiagnostics(const std::string& id, const Json& arguments);
    // Takes a snapshot (which makes the folder), then reveals the folder in
    // the file manager through the shell's opener; answers {"ok": true}.
    void handleRevealDiagnosticsFolder(const std::string& id);
    void handleRecordRunTransportIssue(const std::string& id, const Json& arguments);

private:
    HostReplies& replies_;
    std::weak_ptr<HostReplies> weakReplies_;
    std::shared_ptr<DesktopPublicDiagnosticsSeam> publicDiagnostics_;
    const DesktopHostShellServices& shellServices_;
};

}  // namespace velmora
