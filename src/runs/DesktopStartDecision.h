// The not-accepted outcome of a run start: a normal result that tells the page
// the run ended before it began, and why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Json.h"

namespace velmora {

class DesktopStartDecision {
public:
    // {"startOutcome": "not-accepted", "runId", "conversationId",
    // "generation", "reason": "cancelled" | "rejected", "code"?, "detail"?,
    // "status": "stopped" | "failed", "terminal": true}. The code and the
    // detail (the message, as given) appear only when non-empty.
    static Json notAccepted(const std::string& runId, const std::string& conversationId, std::int64_t generation,
                            bool cancelled, const std::optional<std::string>& code,
                            const std::optional<std::string>& message);
};

}  // namespace velmora
