// The records of the runs the host started, kept by the runs component, as
// other components check them:
// whether a run may still use host tools, its workspace root, the runs still
// bound to the host, and ending a run's tool use.
//
// A run is keyed by its generation and id ("12:run-1"); a run is live for
// host tools from its start until it is stopped, its approvals are closed, its
// generation is no longer current or its owner is no longer signed in.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// "<generation>:<run id>": the run key. The keys of a run's declined tools,
// decided tool calls and prompts add ":" and the tool name or call id, so
// that the run key and ":" is the prefix of all of them.
inline std::string runKey(std::int64_t generation, std::string_view runId) {
    std::string key = std::to_string(generation);
    key.push_back(':');
    key.append(runId);
    return key;
}

class DesktopRunRecordsSeam {
public:
    // How a stop came about: the user's "stop task" answer to a prompt, or a
    // narrowed permission mode, which also ends the run's agent-browser use
    // and closes its Quelt browser session as interrupted.
    enum class StopReason { prompt, narrowing };

    virtual ~DesktopRunRecordsSeam() = default;
    // The run is bound to this generation, the current one, its owner is
    // signed in, and it was neither stopped nor had its approvals closed.
    virtual bool validToolRun(const std::string& runId, std::int64_t generation) const = 0;
    // As `validToolRun` for a call made in `conversationId`, without asking
    // the metered runtime: the run's host-tool binding names that
    // conversation.
    virtual bool stillBound(const std::string& runId, const std::string& conversationId,
                            std::int64_t generation) const = 0;
    // The run was stopped or its approvals closed: the sidecar ends it through
    // "run.abort", so nothing more is sent for it.
    virtual bool approvalsClosed(const std::string& runId, std::int64_t generation) const = 0;
    // The workspace root id of a conversation run, if it has one.
    virtual std::optional<std::string> workspaceRoot(const std::string& runId) const = 0;
    // (run id, generation) of every run bound to the host whose approvals are
    // not closed.
    virtual std::vector<std::pair<std::string, std::int64_t>> boundRuns() const = 0;
    // Marks the run stopped, closes its approvals and asks its runtime to abort
    // it in the background (failures ignored: the run stays stopped here).
    virtual void stopRun(const std::string& runId, std::int64_t generation, StopReason reason) = 0;
    // Ends the run's host-tool use at this generation for good: its
    // deliveries, write permits, declined tools and prompts. Repeating it
    // changes nothing.
    virtual void closeRunApprovals(const std::string& runId, std::int64_t generation) = 0;
};

}  // namespace velmora
