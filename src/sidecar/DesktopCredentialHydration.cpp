/*
 * Hands key reads to a serial queue, using a mutex-guarded set of identities, shared with the
 * queued work, to refuse duplicates and limit the backlog.
 */
#include "sidecar/DesktopCredentialHydration.h"

#include <utility>

namespace velmora {

DesktopCredentialHydration::DesktopCredentialHydration()
    : pending_(std::make_shared<Pending>()), reader_(dispatch::makeSerial(kQueueLabel)) {}

DesktopCredentialHydration::Submission DesktopCredentialHydration::submit(const std::string& identity, Read read,
                                                                         Complete complete) {
    if (!read || !complete) return {Submission::invalid};
    {
        std::lock_guard<std::mutex> guard(pending_->lock);
        if (pending_->identities.count(identity) != 0) return {Submission::duplicate};
        if (pending_->identities.size() >= kMaxPending) return {Submission::full};
        // Entered before the work is queued: the work could otherwise finish first, and its
        // identity would stay pending.
        pending_->identities.insert(identity);
    }
    reader_->async([pending = pending_, identity, read = std::move(read), complete = std::move(complete)]() {
        complete(read());
        // Locked after `complete` returns, so `complete` may itself call `submit` without
        // deadlocking.
        std::lock_guard<std::mutex> guard(pending->lock);
        pending->identities.erase(identity);
    });
    return {Submission::queued};
}

}  // namespace velmora
