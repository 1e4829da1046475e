/*
 * Builds the JSON answer for a start that never became a run from its arguments alone; `cancelled`
 * picks both `reason` and `status`, so true always pairs "cancelled" with "stopped".
 */
#include "runs/DesktopStartDecision.h"

namespace velmora {

Json DesktopStartDecision::notAccepted(const std::string& runId, const std::string& conversationId,
                                       std::int64_t generation, bool cancelled,
                                       const std::optional<std::string>& code,
                                       const std::optional<std::string>& message) {
    // The start worker compares this exact `startOutcome` text: on the metered road a stopped
    // start carrying it is still resolved, any other fails with TOOL_ABORTED.
    Json outcome = {{"startOutcome", "not-accepted"},
                    {"runId", runId},
                    {"conversationId", conversationId},
                    {"generation", generation},
                    {"reason", cancelled ? "cancelled" : "rejected"}};
    if (code && !code->empty()) outcome["code"] = *code;
    if (message && !message->empty()) outcome["detail"] = *message;
    outcome["status"] = cancelled ? "stopped" : "failed";
    outcome["terminal"] = true;
    return outcome;
}

}  // namespace velmora
