// Construction, keys and the closing of a run's approvals.
#include "permissions/DesktopToolPermissions.h"

#include "interfaces/DesktopToolPermissionsHost.h"
#include "interfaces/DesktopConfirmationQueueSeam.h"
#include "interfaces/DesktopRunRecordsSeam.h"

namespace velmora {

namespace {

// Removes every member of `set` that begins with `prefix`.
void eraseWithPrefix(std::set<std::string>& set, const std::string& prefix) {
    // The set is sorted, so members sharing a prefix stand together from lower_bound() on, and the
    // loop can stop at the first that differs. erase() returns the next valid iterator.
    auto it = set.lower_bound(prefix);
    while (it != set.end() && it->starts_with(prefix)) it = set.erase(it);
}

}  // namespace

std::shared_ptr<DesktopToolPermissions> DesktopToolPermissions::make(std::weak_ptr<DesktopToolPermissionsHost> host,
                                                                     UserDefaults& defaults) {
    return std::make_shared<DesktopToolPermissions>(ConstructionKey{}, std::move(host), defaults);
}

DesktopToolPermissions::DesktopToolPermissions(ConstructionKey, std::weak_ptr<DesktopToolPermissionsHost> host,
                                               UserDefaults& defaults)
    : host_(std::move(host)), policy_(defaults) {}

bool DesktopToolPermissions::isDeclined(const std::string& key) const {
    return declinedToolRuns_.count(key) > 0 || declinedCloudScopes_.count(key) > 0;
}

// Can be called repeatedly at little cost: the policy ignores an unchanged account. With nobody
// signed in, an empty account is passed on.
std::optional<std::string> DesktopToolPermissions::activateForSignedIn(DesktopToolPermissionsHost& host) {
    std::optional<std::string> account = host.session().authenticatedUserId();
    policy_.activate(account);
    return account;
}

void DesktopToolPermissions::closeRunApprovals(const std::string& runId, std::int64_t generation) {
    dispatch::requireMainThread("run approvals are main-thread only");
    const std::string key = runKey(generation, runId);
    // The colon ends the run id: without it, closing run "3:ab" would also clear entries of
    // "3:abc". Write grants are stored under the bare run key, so they are erased by exact match.
    const std::string prefix = key + ":";
    appWriteRunGrants_.erase(key);
    eraseWithPrefix(declinedToolRuns_, prefix);
    eraseWithPrefix(shownRunApprovals_, prefix);
    // Their answers find the run closed and decide nothing.
    if (auto host = host_.lock()) host->confirmationQueue().cancel(prefix);
}

void DesktopToolPermissions::declineCloudScope(const std::string& scope) {
    // A repeated scope stops here, so the queue holds each scope once and matches the set.
    // Repeating a decline does not renew its place.
    if (!declinedCloudScopes_.insert(scope).second) return;
    cloudDeclineOrder_.push_back(scope);
    // The 4,097th scope pushes out the first, which is then no longer counted as declined.
    while (cloudDeclineOrder_.size() > kMaxCloudDeclines) {
        declinedCloudScopes_.erase(cloudDeclineOrder_.front());
        cloudDeclineOrder_.pop_front();
    }
}

}  // namespace velmora
