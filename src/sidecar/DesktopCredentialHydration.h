// The background queue on which saved keys are read for a new sidecar
// generation.
//
// Contract
// - `submit` may be called from any thread. It never runs `read` or
//   `complete` itself and never waits for them.
// - Reads run one at a time, in the order they were submitted, on the serial
//   queue "app.velmora.credential-recovery"; `complete` runs on that queue
//   right after its read and may block it.
// - An identity is pending from a successful submit until its completion has
//   returned. A submission whose identity is pending, or made while 32
//   identities are pending, is refused, and neither of its functions is ever
//   called. The answer tells the two refusals apart: a duplicate means the
//   same read is already on its way, a full queue means this one is lost.
// - Queued work keeps what it needs alive; it still runs (and calls
//   `complete`) after the instance is gone.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/Dispatch.h"
#include "sidecar/DesktopProviderCredentialStore.h"

namespace velmora {

class DesktopCredentialHydration {
public:
    static constexpr std::size_t kMaxPending = 32;
    static constexpr const char* kQueueLabel = "app.velmora.credential-recovery";

    // The key, or the error the read failed with.
    using Outcome = CredentialResult<std::string>;
    using Read = std::function<Outcome()>;
    using Complete = std::function<void(Outcome)>;

    DesktopCredentialHydration();
    DesktopCredentialHydration(const DesktopCredentialHydration&) = delete;
    DesktopCredentialHydration& operator=(const DesktopCredentialHydration&) = delete;

    struct Submission {
        enum Kind { queued, duplicate, full, invalid };
        Kind kind;
        // True when the read was queued.
        explicit operator bool() const { return kind == queued; }
    };
    // Both functions must be given (else `invalid`).
    Submission submit(const std::string& identity, Read read, Complete complete);

    // The serial queue the reads and completions run on.
    dispatch::Queue& reader() { return *reader_; }

private:
    struct Pending {
        std::mutex lock;
        std::set<std::string> identities;
    };

    std::shared_ptr<Pending> pending_;
    std::shared_ptr<dispatch::Queue> reader_;
};

}  // namespace velmora
