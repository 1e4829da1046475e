// One metered run's client lease: the service's short-lived grant that this
// desktop is still attached to the run and may still run its tool calls.
//
// A lease renews itself on a one-second timer on its own serial queue, keeps
// at most one renewal in flight, only ever extends its deadline, and reports
// its end once: `expired` when the grant is lost, `ended` when a renewal says
// the run is over, nothing after `stop()`. Callbacks and timer cancellation
// always run with the lease's lock released. Times are nanoseconds of the
// injected monotonic clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/Dispatch.h"
#include "base/Json.h"

namespace velmora {

class DesktopRunLease : public std::enable_shared_from_this<DesktopRunLease> {
public:
    using Clock = std::function<std::uint64_t()>;
    // A renewal's answer: the response object, or the failure's lease code
    // (empty when the failure carries none).
    struct RenewalFailure {
        std::string leaseCode;
    };
    using RenewalAnswer = std::variant<Json, RenewalFailure>;
    using Renew = std::function<void(const std::string& epoch, std::function<void(RenewalAnswer)> completion)>;

    struct Parameters {
        std::string epoch;
        std::int64_t renewAfterMs = 0;
        std::int64_t expiresInMs = 0;
    };

    static constexpr const char* kExpired = "PUBLIC_CLIENT_LEASE_EXPIRED";
    static constexpr const char* kInvalid = "PUBLIC_CLIENT_LEASE_INVALID";

    // The system's monotonic clock (the installed dispatch clock) in ns.
    static std::uint64_t systemClock();

    // A lease from a response carrying a valid "clientLease"; none when there
    // is none or it has already run out. `requestStarted` is the clock
    // reading taken just before the response's request was sent.
    static std::shared_ptr<DesktopRunLease> make(const Json& response, std::uint64_t requestStarted, Clock clock,
                                                 Renew renew, std::function<void(const std::string& reason)> expired,
                                                 std::function<void(const Json& response)> ended = {});

    // The epoch of a response's valid "clientLease".
    static std::optional<std::string> identity(const Json& response);
    static std::optional<Parameters> parameters(const Json& response);
    // The seven codes with which a failed renewal ends the lease.
    static bool isLeaseCode(const std::string& code);

    ~DesktopRunLease();
    const std::string& epoch() const { return epoch_; }

    void start();
    void stop();
    // Whether the lease is still held; invalidates it once the deadline passed.
    bool valid();
    // The same question without side effects.
    bool snapshotValid() const;
    // A later response of the run (a poll), as a non-renewal answer.
    void observe(const Json& response, std::uint64_t requestStarted);
    // The same for a live response whose lease the caller has read already
    // (`parameters`): a poll's, which the runtime checks before handing on.
    void observe(const Parameters& lease, std::uint64_t requestStarted);

    // Tests and diagnostics.
    std::uint64_t deadline() const;

private:
    struct Private {};

public:
    DesktopRunLease(Private, std::string epoch, Clock clock, Renew renew,
                    std::function<void(const std::string&)> expired, std::function<void(const Json&)> ended,
                    std::uint64_t interval, std::uint64_t deadline, std::uint64_t nextRenew);

private:
    void tick();
    void receive(const RenewalAnswer& answer, std::uint64_t requestStarted, bool renewal);
    // Whether an answer still counts: the lease is held and not stopped.
    bool accepting();
    // A response (a renewal's or a poll's) of a lease still accepting one.
    void receiveResponse(const Json& response, std::uint64_t requestStarted);
    // A live response's lease, read and of this epoch: moves the deadline on.
    void extend(const Parameters& lease, std::uint64_t requestStarted);
    void invalidate(const std::string& reason);
    void finish(const Json& response);
    // Marks the lease stopped; false when it already was.
    bool end();

    const std::string epoch_;
    mutable std::mutex lock_;
    std::shared_ptr<dispatch::Queue> queue_;
    Clock clock_;
    Renew renew_;
    std::function<void(const std::string&)> expired_;
    std::function<void(const Json&)> ended_;
    const std::uint64_t interval_;
    std::uint64_t deadline_;
    std::uint64_t nextRenew_;
    std::shared_ptr<dispatch::Timer> timer_;
    bool started_ = false;
    bool inFlight_ = false;
    bool stopped_ = false;
};

}  // namespace velmora
