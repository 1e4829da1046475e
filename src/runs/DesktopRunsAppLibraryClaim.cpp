// The app-library write permit: the page claims the one-shot permit the host
// made for a write it handed over, right before it writes. The nonce is spent
// before anything else is checked, so a nonce serves once, and a permit never
// outlives the write's deadline nor lasts more than a second.
#include <algorithm>

#include "base/Dispatch.h"
#include "interfaces/DesktopRunsHost.h"
#include "interfaces/DesktopToolPermissionsSeam.h"
#include "runs/DesktopRuns.h"

namespace velmora {

Json DesktopRuns::claimAppLibraryWrite(const Json& argument) {
    dispatch::requireMainThread("write permits are main-thread only");
    const Json refused{{"allowed", false}};
    auto host = host_.lock();
    if (!host) return refused;
    const auto nonce = json::string(argument, "nonce");
    if (!nonce) return refused;
    auto& state = records_;
    auto found = state.appWriteClaims.find(*nonce);
    if (found == state.appWriteClaims.end()) return refused;
    const AppWriteClaim claim = std::move(found->second);
    state.appWriteClaims.erase(found);

    // A claim made from an envelope without a key or digest names no write.
    if (claim.key.empty() || claim.digest.empty()) return refused;
    if (!validToolRun(claim.run, claim.generation)) return refused;
    auto run = state.browserRuns.find(claim.run);
    if (run == state.browserRuns.end() || run->second.conversation != claim.conversation) return refused;
    const auto owner = host->session().authenticatedUserId();
    if (!owner || *owner != claim.owner) return refused;
    if (host->toolPermissions().revision() != claim.revision) return refused;
    if (json::string(argument, "operationKey") != claim.key || json::string(argument, "digest") != claim.digest) {
        return refused;
    }
    const double now = dispatch::nowMillis();
    if (now > claim.deadline) return refused;
    return Json{{"allowed", true}, {"deadline", std::min(claim.deadline, now + kWritePermitMillis)}};
}

}  // namespace velmora
