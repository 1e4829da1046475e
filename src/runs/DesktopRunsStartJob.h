// Internal to src/runs: what run start hands its worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Json.h"
#include "runs/DesktopRuns.h"

namespace velmora {

struct DesktopRuns::StartJob {
    std::weak_ptr<DesktopRunsHost> host;
    std::weak_ptr<DesktopRuns> runs;
    Json authority;
    std::string conversationId;
    std::string prompt;
    std::string taskPurpose;
    Json request;  // the start request object
    bool toolsAllowed = false;
    bool editorialOnly = false;
    std::optional<Json> skill;  // the attached skill's payload
    std::string runId;
    std::int64_t generation = 0;
    std::string id;             // the page request
    std::optional<Json> args;   // the page's "args" as received
    std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor;
    std::shared_ptr<DesktopPublicRuntimeSeam> runtime;  // public builds only
    // The start goes to the sidecar and is in flight (startHandedOn) until
    // the worker settles it.
    bool inFlight = false;

    // The owner road: the run uses a model connection the user owns
    // ("useUserModel", or an owner source in "sourceKind", else "source").
    // Otherwise the run is metered.
    static bool ownerRoad(const Json& object);
};

}  // namespace velmora
