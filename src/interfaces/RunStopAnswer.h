// What the page's stop of a run answers when nothing of the run reached its
// road: the start was stopped before it went out (to the sidecar or the
// service), or the road (the service, the sidecar) refused it. The stop is
// complete here; nothing is left to ask anyone.
#pragma once

#include <cstdint>
#include <string>

#include "base/Json.h"

namespace velmora {

// {"runId", "generation" (0 when the run holds none), "accepted": true,
// "status": "stopped", "terminal": true, "events": []}: the shape of the
// service's abort acknowledgement, ended.
inline Json stoppedBeforeItWentOut(const std::string& runId, std::int64_t generation) {
    return Json{{"runId", runId},       {"generation", generation}, {"accepted", true},
                {"status", "stopped"},  {"terminal", true},         {"events", Json::array()}};
}

}  // namespace velmora
