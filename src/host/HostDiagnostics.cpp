// The diagnostics page methods over the redacted diagnostics store: its
// preferences, pages of run diagnostics, revealing its folder, and the
// page's own transport-issue rows. The store reads and writes files, so its
// work runs on the user-initiated global queue and the answer comes back on
// the main queue.
#include "host/HostDiagnostics.h"

#include "base/Uuid.h"

namespace velmora {

namespace {

void offMain(std::function<void()> work) { dispatch::global(dispatch::QoS::UserInitiated).async(std::move(work)); }

}  // namespace

HostDiagnostics::HostDiagnostics(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies,
                                 std::shared_ptr<DesktopPublicDiagnosticsSeam> publicDiagnostics,
                                 const DesktopHostShellServices& shellServices)
    : replies_(replies),
      weakReplies_(std::move(weakReplies)),
      publicDiagnostics_(std::move(publicDiagnostics)),
      shellServices_(shellServices) {}

void HostDiagnostics::handleGetDiagnosticsPreferences(const std::string& id) {
    std::weak_ptr<HostReplies> weak = weakReplies_;
    offMain([weak, diagnostics = publicDiagnostics_, id] {
        Json snapshot = diagnostics->snapshot(dispatch::nowMillis());
        answerOnMain(weak, id, std::move(snapshot));
    });
}

void HostDiagnostics::handleSetDiagnosticsPreferences(const std::string& id, const Json& arguments) {
    const auto enabled = json::boolean(arguments, "enabled");
    if (!enabled) {
        replies_.reject(id, DesktopBridgeError{"INVALID_INPUT", "Expected enabled."});
        return;
    }
    std::weak_ptr<HostReplies> weak = weakReplies_;
    offMain([weak, diagnostics = publicDiagnostics_, id, on = *enabled] {
        answerOnMain(weak, id, lift(diagnostics->setEnabled(on, dispatch::nowMillis())));
    });
}

void HostDiagnostics::handleReadRunDiagnostics(const std::string& id, const Json& arguments) {
    std::optional<std::string> runId;
    if (const Json* value = json::member(arguments, "runId")) {
        runId = json::asString(*value);
        if (!runId || !uuid::isValid(*runId)) {
            replies_.reject(id, DesktopBridgeError{"INVALID_INPUT", "Invalid run identifier."});
            return;
        }
    }
    const auto cursor = json::string(arguments, "cursor");
    if (cursor && cursor->size() > kMaxDiagnosticsCursorBytes) {
        replies_.reject(id, DesktopBridgeError{"INVALID_INPUT", "Invalid diagnostics cursor."});
        return;
    }
    std::weak_ptr<HostReplies> weak = weakReplies_;
    offMain([weak, diagnostics = publicDiagnostics_, id, cursor, runId] {
        if (weak.expired()) return;
        Json page = diagnostics->recent(kDiagnosticsPageLimit, cursor, runId, dispatch::nowMillis());
        answerOnMain(weak, id, std::move(page));
    });
}

void HostDiagnostics::handleRevealDiagnosticsFolder(const std::string& id) {
    std::weak_ptr<HostReplies> weak = weakReplies_;
    offMain([this, weak, diagnostics = publicDiagnostics_, id] {
        (void)diagnostics->snapshot(dispatch::nowMillis());
        onMainWith<HostReplies>(weak, [this, id, folder = diagnostics->folderURL()](HostReplies& host) {
            // The launch is the file manager's business: the page is told
            // the folder was handed over, whatever the desktop then does.
            if (platform::ExternalOpener* opener = shellServices_.opener) opener->reveal(folder, [](bool) {});
            host.resolve(id, Json{{"ok", true}});
        });
    });
}

void HostDiagnostics::handleRecordRunTransportIssue(const std::string& id, const Json& arguments) {
    publicDiagnostics_->record(Json{{"kind", "runtime_phase"},
                                    {"runId", json::string(arguments, "runId").value_or("")},
                                    {"phase", "renderer_unconfirmed"},
                                    {"code", json::string(arguments, "code").value_or("")}},
                               dispatch::nowMillis());
    replies_.resolve(id, Json{{"ok", true}});
}

}  // namespace velmora
