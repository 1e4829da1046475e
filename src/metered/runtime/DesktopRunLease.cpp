/*
 * Holds a client's time-limited lease on a run and keeps extending it. A repeating timer on the
 * lease's serial queue drives tick(), which sends a renewal from a background queue when one is
 * due; the answer passes through the same checks as responses handed to observe() and can move the
 * deadline forward. make() builds a lease only from a valid, unexpired response, and renewals
 * begin with start(). The lease ends once, by a stop, a lapse, a mismatched response or a terminal
 * one. lock_ guards the changing state and is released before the expired and ended callbacks run.
 */
#include "metered/runtime/DesktopRunLease.h"

#include <array>
#include <cmath>

#include "base/Uuid.h"

namespace velmora {

namespace {

constexpr std::uint64_t kNanosPerMilli = 1'000'000;

// A JSON number with an integral value; never a Boolean (2.0 is 2, 2.5 none).
std::optional<std::int64_t> leaseInteger(const Json& object, const char* key) {
    return json::integer(object, key);
}

}  // namespace

std::uint64_t DesktopRunLease::systemClock() {
    return static_cast<std::uint64_t>(std::llround(dispatch::monotonicNow() * 1e9));
}

bool DesktopRunLease::isLeaseCode(const std::string& code) {
    static const std::array<const char*, 7> codes = {"client_lease_mismatch", "client_lease_required",
                                                     "run_not_found",         "authentication_required",
                                                     "session_expired",       "account_suspended",
                                                     "TOOL_ABORTED"};
    for (const char* c : codes) {
        if (code == c) return true;
    }
    return false;
}

// Checks only version and epoch, not the timings, so receiveResponse() can still recognise a
// terminal response that carries no usable timings.
std::optional<std::string> DesktopRunLease::identity(const Json& response) {
    const Json* lease = json::object(response, "clientLease");
    if (!lease) return std::nullopt;
    auto version = leaseInteger(*lease, "version");
    if (!version || *version != 1) return std::nullopt;
    auto epoch = json::string(*lease, "epoch");
    if (!epoch || !uuid::isValid(*epoch)) return std::nullopt;
    return epoch;
}

std::optional<DesktopRunLease::Parameters> DesktopRunLease::parameters(const Json& response) {
    auto epoch = identity(response);
    if (!epoch) return std::nullopt;
    // The pointer cannot be null here: identity() returns an epoch only when "clientLease" is an
    // object.
    const Json& lease = *json::object(response, "clientLease");
    auto renewAfter = leaseInteger(lease, "renewAfterMs");
    auto expiresIn = leaseInteger(lease, "expiresInMs");
    if (!renewAfter || *renewAfter < 1'000 || *renewAfter > 30'000) return std::nullopt;
    if (!expiresIn || *expiresIn < 1 || *expiresIn > 120'000) return std::nullopt;
    return Parameters{*epoch, *renewAfter, *expiresIn};
}

std::shared_ptr<DesktopRunLease> DesktopRunLease::make(const Json& response, std::uint64_t requestStarted,
                                                       Clock clock, Renew renew,
                                                       std::function<void(const std::string&)> expired,
                                                       std::function<void(const Json&)> ended) {
    auto params = parameters(response);
    if (!params) return nullptr;
    if (!clock) clock = &DesktopRunLease::systemClock;
    // Counted from the start of the request, not the arrival of its answer, so time in transit is
    // taken off the lease. A request started at 10 s with expiresInMs 45000 gives a deadline of 55
    // s, even if the answer arrives at 13 s.
    const std::uint64_t deadline = requestStarted + static_cast<std::uint64_t>(params->expiresInMs) * kNanosPerMilli;
    if (clock() >= deadline) return nullptr;
    // The first renewal time is requestStarted, already past by the first tick, so start() leads
    // to a renewal at once; the interval spaces only the later ones.
    return std::make_shared<DesktopRunLease>(Private{}, params->epoch, std::move(clock), std::move(renew),
                                             std::move(expired), std::move(ended),
                                             static_cast<std::uint64_t>(params->renewAfterMs) * kNanosPerMilli,
                                             deadline, requestStarted);
}

DesktopRunLease::DesktopRunLease(Private, std::string epoch, Clock clock, Renew renew,
                                 std::function<void(const std::string&)> expired,
                                 std::function<void(const Json&)> ended, std::uint64_t interval,
                                 std::uint64_t deadline, std::uint64_t nextRenew)
    : epoch_(std::move(epoch)),
      queue_(dispatch::makeSerial("app.velmora.client-lease")),
      clock_(std::move(clock)),
      renew_(std::move(renew)),
      expired_(std::move(expired)),
      ended_(std::move(ended)),
      interval_(interval),
      deadline_(deadline),
      nextRenew_(nextRenew) {}

DesktopRunLease::~DesktopRunLease() {
    // Dropping the last reference stops the lease; nobody is told.
    std::shared_ptr<dispatch::Timer> timer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        timer = std::move(timer_);
    }
    if (timer) timer->cancel();
}

std::uint64_t DesktopRunLease::deadline() const {
    std::lock_guard<std::mutex> guard(lock_);
    return deadline_;
}

void DesktopRunLease::start() {
    // The timer holds only a weak reference, otherwise it would keep the lease alive and the
    // destructor would not run.
    std::weak_ptr<DesktopRunLease> weak = weak_from_this();
    auto tickWeak = [weak] {
        if (auto lease = weak.lock()) lease->tick();
    };
    std::lock_guard<std::mutex> guard(lock_);
    // A stopped lease cannot be started again, and a second start() would otherwise add a second
    // timer.
    if (stopped_ || started_) return;
    started_ = true;
    // First firing at once, then every second, all on the lease's queue.
    queue_->async(tickWeak);
    timer_ = dispatch::Timer::repeating(*queue_, 1.0, tickWeak);
}

void DesktopRunLease::stop() { end(); }

// Returns true to one caller only, however many threads race to end the lease. invalidate() and
// finish() call back only on true, so the owner hears of at most one ending, and of none after
// stop().
bool DesktopRunLease::end() {
    std::shared_ptr<dispatch::Timer> timer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return false;
        stopped_ = true;
        timer = std::move(timer_);
    }
    if (timer) timer->cancel();
    return true;
}

void DesktopRunLease::invalidate(const std::string& reason) {
    if (!end()) return;
    if (expired_) expired_(reason);
}

void DesktopRunLease::finish(const Json& response) {
    if (!end()) return;
    if (ended_) ended_(response);
}

// More than a query: the call that finds the deadline reached also ends the lease and reports it.
// invalidate() has to wait until the guard is gone, because end() locks the same non-recursive
// mutex.
bool DesktopRunLease::valid() {
    bool expired = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return false;
        expired = clock_() >= deadline_;
    }
    if (!expired) return true;
    invalidate(kExpired);
    return false;
}

// Has no side effects: a lapse seen here is not reported until something calls valid().
bool DesktopRunLease::snapshotValid() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !stopped_ && clock_() < deadline_;
}

void DesktopRunLease::tick() {
    if (!valid()) return;
    std::uint64_t now = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        now = clock_();
        // One renewal is out at a time. inFlight_ is cleared only in receive(), so renew_ must
        // deliver an answer for failures too, or no further renewal is sent.
        if (stopped_ || inFlight_ || now < nextRenew_) return;
        inFlight_ = true;
        nextRenew_ = now + interval_;
    }
    std::weak_ptr<DesktopRunLease> weak = weak_from_this();
    dispatch::global(dispatch::QoS::Utility).async([weak, now] {
        auto lease = weak.lock();
        if (!lease) return;
        Renew renew = lease->renew_;
        std::string epoch = lease->epoch_;
        // The strong reference is dropped before the request, so a slow renewal does not keep the
        // lease alive; an answer that comes after its destruction is ignored.
        lease.reset();
        renew(epoch, [weak, now](RenewalAnswer answer) {
            if (auto held = weak.lock()) held->receive(answer, now, true);
        });
    });
}

void DesktopRunLease::observe(const Json& response, std::uint64_t requestStarted) {
    // The response itself, not a copy of it (a poll's carries its events).
    if (accepting()) receiveResponse(response, requestStarted);
}

void DesktopRunLease::observe(const Parameters& lease, std::uint64_t requestStarted) {
    if (!accepting()) return;
    if (lease.epoch != epoch_) {
        invalidate(kInvalid);
        return;
    }
    extend(lease, requestStarted);
}

bool DesktopRunLease::accepting() {
    if (!valid()) return false;
    std::lock_guard<std::mutex> guard(lock_);
    // Read again because another thread may have stopped the lease after valid() released the
    // lock.
    return !stopped_;
}

void DesktopRunLease::receive(const RenewalAnswer& answer, std::uint64_t requestStarted, bool renewal) {
    // Cleared before any early return, so a failed renewal does not block the next one.
    if (renewal) {
        std::lock_guard<std::mutex> guard(lock_);
        inFlight_ = false;
    }
    if (!accepting()) return;
    if (const auto* failure = std::get_if<RenewalFailure>(&answer)) {
        // Other failures (the network, a time-out, a busy service) leave the
        // deadline running; the next renewal is due one interval after this one.
        if (isLeaseCode(failure->leaseCode)) invalidate(kExpired);
        return;
    }
    receiveResponse(std::get<Json>(answer), requestStarted);
}

void DesktopRunLease::receiveResponse(const Json& response, std::uint64_t requestStarted) {
    auto epoch = identity(response);
    if (!epoch || *epoch != epoch_) {
        invalidate(kInvalid);
        return;
    }
    // Tested before the timings, since a finished run needs none; the epoch must still match, so
    // another lease's response cannot finish this one.
    if (json::boolean(response, "terminal") == true) {
        finish(response);
        return;
    }
    auto params = parameters(response);
    if (!params || params->epoch != epoch_) {
        invalidate(kInvalid);
        return;
    }
    extend(*params, requestStarted);
}

// With a deadline of 55 s, a response whose request started at 12 s and grants 40 s yields 52 s
// and changes nothing; one granting 50 s moves it to 62 s. A response whose own term has already
// run out ends the lease.
void DesktopRunLease::extend(const Parameters& lease, std::uint64_t requestStarted) {
    const std::uint64_t newDeadline = requestStarted + static_cast<std::uint64_t>(lease.expiresInMs) * kNanosPerMilli;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (clock_() < newDeadline) {
            // A response never shortens the lease.
            if (!stopped_ && newDeadline > deadline_) deadline_ = newDeadline;
            return;
        }
    }
    invalidate(kExpired);
}

}  // namespace velmora
