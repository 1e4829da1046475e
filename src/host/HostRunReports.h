// What the runs report back to the host: the last accepted selection and run
// (which the status report shows) and the events the diagnostics store and
// the acceptance evidence log keep.
//
// Owns the last accepted selection and run id, under their lock.
// Given by the host: the diagnostics store (public build only, else none)
// and the acceptance evidence log, both fixed once the host is built.
//
// Contract
// - Any thread (the evidence log's own queue excepted). The selection is
//   written by the run start and retry workers and read by the status
//   report; each read is a consistent copy.
// - The host owns it and hands it to the runs through their view of the
//   host (DesktopRunsHost::runReports): a run that finds the host gone
//   reports nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Json.h"
#include "interfaces/DesktopAcceptanceEvidenceSeam.h"
#include "interfaces/DesktopPublicDiagnosticsSeam.h"
#include "interfaces/DesktopRunReports.h"

namespace velmora {

class HostRunReports final : public DesktopRunReports {
public:
    // The last accepted selection and run, as the status report shows them.
    struct RunSelection {
        std::optional<std::string> lastRunId;
        std::optional<std::string> lastModelLabel;
        std::optional<std::string> lastProviderLabel;
        std::optional<std::string> lastModelId;
    };

    HostRunReports(std::shared_ptr<DesktopPublicDiagnosticsSeam> publicDiagnostics,
                   std::shared_ptr<DesktopAcceptanceEvidenceSeam> acceptanceEvidence);

    void rememberSelection(const Json& result) override;
    void rememberLastRunId(std::string runId) override;
    RunSelection runSelection() const;

    void recordAcceptanceEvent(const Json& event) override;
    void recordAcceptanceRuntimeEvents(const Json& events, const Json& result, const std::string& runId) override;
    void recordAcceptanceRuntimePage(const RunPage& page, const std::string& runId) override;

private:
    const std::shared_ptr<DesktopPublicDiagnosticsSeam> publicDiagnostics_;
    const std::shared_ptr<DesktopAcceptanceEvidenceSeam> acceptanceEvidence_;
    mutable std::mutex runSelectionLock_;
    RunSelection runSelection_;
};

}  // namespace velmora
