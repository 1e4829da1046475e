// The runs' reports: the selection memory the status report shows and the
// hand-over of events to the diagnostics store and the acceptance evidence
// log.
#include "host/HostRunReports.h"

#include <string_view>
#include <utility>

#include "base/Dispatch.h"

namespace velmora {

namespace {

// A selection field: a non-empty string replaces the remembered value.
void rememberField(const Json& selection, std::string_view key, std::optional<std::string>& field) {
    auto value = json::string(selection, key);
    // An absent or empty value keeps the old one. With provider "A" remembered,
    // {"label":"B","provider":""} sets the label to "B" and leaves "A", so the fields may stem
    // from different results.
    if (value && !value->empty()) field = std::move(*value);
}

}  // namespace

HostRunReports::HostRunReports(std::shared_ptr<DesktopPublicDiagnosticsSeam> publicDiagnostics,
                               std::shared_ptr<DesktopAcceptanceEvidenceSeam> acceptanceEvidence)
    : publicDiagnostics_(std::move(publicDiagnostics)), acceptanceEvidence_(std::move(acceptanceEvidence)) {}

void HostRunReports::rememberSelection(const Json& result) {
    const Json* selection = json::object(result, "selection");
    if (!selection) return;
    // One lock spans the three fields, so runSelection() sees an update whole or not at all.
    std::lock_guard<std::mutex> lock(runSelectionLock_);
    rememberField(*selection, "label", runSelection_.lastModelLabel);
    rememberField(*selection, "provider", runSelection_.lastProviderLabel);
    rememberField(*selection, "modelId", runSelection_.lastModelId);
}

void HostRunReports::rememberLastRunId(std::string runId) {
    std::lock_guard<std::mutex> lock(runSelectionLock_);
    // Replaces the id without a test, so an empty one overwrites too, unlike the selection fields.
    runSelection_.lastRunId = std::move(runId);
}

HostRunReports::RunSelection HostRunReports::runSelection() const {
    // The copy is made under the lock; a reference would let the caller read the strings while
    // another thread replaces them.
    std::lock_guard<std::mutex> lock(runSelectionLock_);
    return runSelection_;
}

void HostRunReports::recordAcceptanceEvent(const Json& event) {
    // The diagnostics store may be null and is then skipped; the evidence log is called without a
    // check here and in the two methods below, so the constructor must be given one.
    if (publicDiagnostics_) publicDiagnostics_->record(event, dispatch::nowMillis());
    acceptanceEvidence_->recordEvent(event);
}

void HostRunReports::recordAcceptanceRuntimeEvents(const Json& events, const Json& result, const std::string& runId) {
    acceptanceEvidence_->recordRuntimeEvents(events, result, runId);
}

void HostRunReports::recordAcceptanceRuntimePage(const RunPage& page, const std::string& runId) {
    acceptanceEvidence_->recordRuntimePage(page, runId);
}

}  // namespace velmora
