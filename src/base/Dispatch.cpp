#include "base/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>
#include <ctime>

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

// Every piece of shared state below lives in objects that are created on first
// use and never destroyed: pool and scheduler threads are detached and may
// still be waiting on these mutexes while static destructors run at exit.

namespace velmora::dispatch {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Longest single real-time wait; longer waits loop, so huge or infinite
// deadlines never overflow a chrono conversion.
constexpr double kMaxWaitSeconds = 3600.0;
// Shortest repeat interval a timer accepts.
constexpr double kMinTimerInterval = 0.001;
// Workers kept alive when idle, and how long extra workers linger.
constexpr int kCoreWorkers = 4;
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(10);

SteadyClock::duration realDuration(double seconds) {
    seconds = std::clamp(seconds, 0.0, kMaxWaitSeconds);
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

double sanitizeSeconds(double seconds) {
    return std::isnan(seconds) || seconds < 0 ? 0.0 : seconds;
}

[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "velmora dispatch: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------- clock

class SystemClock final : public Clock {
public:
    double wallMillis() const override {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration<double, std::milli>(since).count();
    }
    double monotonicSeconds() const override {
        return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
    }
};

struct ClockState {
    std::mutex mutex;
    std::shared_ptr<Clock> system = std::make_shared<SystemClock>();
    std::shared_ptr<Clock> installed = system;

    std::shared_ptr<Clock> current() {
        std::lock_guard lock(mutex);
        return installed;
    }
};

ClockState& clockState() {
    static auto* state = new ClockState;
    return *state;
}

// What `clock()` hands out: forwards to whichever clock is installed at the
// moment of each call, so a reference kept across installClock() stays valid.
class ForwardingClock final : public Clock {
public:
    double wallMillis() const override { return clockState().current()->wallMillis(); }
    double monotonicSeconds() const override { return clockState().current()->monotonicSeconds(); }
    bool isManual() const override { return clockState().current()->isManual(); }
};

// ---------------------------------------------------------------- wake word

// What the pool's idle workers and the waiting main thread sleep on: a word
// that whoever hands them work bumps, then wakes its sleepers. A thread woken
// from a condition variable takes its mutex back marked as contended, so its
// next unlock makes one more system call, on every hand-over; a thread woken
// here takes its queue's lock afresh, and an uncontended lock costs none.
class WakeWord {
public:
    // Read under the queue's lock, before it is released to sleep: a bump
    // after that makes the sleep return at once.
    std::uint32_t current() const { return word_.load(std::memory_order_acquire); }

    // Sleeps while the word is still `seen`, at most `limit`. False when the
    // time ran out; true when woken, when the word had already changed, or
    // on a signal (callers check their queue again either way).
    bool sleep(std::uint32_t seen, SteadyClock::duration limit) {
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
        if (nanos <= 0) return false;
        struct timespec relative {};
        relative.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
        relative.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
        const long r = ::syscall(SYS_futex, address(), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
        return r == 0 || errno != ETIMEDOUT;
    }

    // Bumps the word and wakes up to `sleepers` threads sleeping on it.
    void wake(int sleepers) {
        word_.fetch_add(1, std::memory_order_release);
        ::syscall(SYS_futex, address(), FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
    }

private:
    std::uint32_t* address() { return reinterpret_cast<std::uint32_t*>(&word_); }

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    std::atomic<std::uint32_t> word_{0};
};

// ---------------------------------------------------------------- pool

class Pool {
public:
    void post(Work work) {
        bool spawn = false;
        bool sleeping = false;
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(work));
            sleeping = idle_ > 0;
            // Every idle worker already has a queued task to pick up: nobody
            // is free for this one, so add a worker.
            if (tasks_.size() > static_cast<std::size_t>(idle_)) {
                spawn = true;
                ++workers_;
            }
        }
        if (spawn && !startWorker()) {
            std::lock_guard lock(mutex_);
            --workers_;
            if (workers_ == 0) misuse("cannot start any worker thread");
        }
        if (sleeping) wakeWord_.wake(1);
    }

private:
    bool startWorker() {
        try {
            std::thread([this] { run(); }).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!tasks_.empty()) {
                Work work = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                work();
                work = nullptr;  // release captures before taking the lock
                lock.lock();
                continue;
            }
            ++idle_;
            const std::uint32_t seen = wakeWord_.current();
            lock.unlock();
            const bool woke = wakeWord_.sleep(seen, kIdleWorkerLifetime);
            lock.lock();
            --idle_;
            if (!woke && tasks_.empty() && workers_ > kCoreWorkers) {
                --workers_;
                return;
            }
        }
    }

    std::mutex mutex_;
    WakeWord wakeWord_;
    std::deque<Work> tasks_;
    int workers_ = 0;
    int idle_ = 0;
};

Pool& pool() {
    static auto* instance = new Pool;
    return *instance;
}

// ---------------------------------------------------------------- queues

class GlobalQueue final : public Queue {
public:
    explicit GlobalQueue(std::string label) : label_(std::move(label)) {}
    void async(Work work) override { pool().post(std::move(work)); }
    const std::string& label() const override { return label_; }

private:
    std::string label_;
};

class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
public:
    explicit SerialQueue(std::string label) : label_(std::move(label)) {}

    void async(Work work) override {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(work));
            if (running_) return;
            running_ = true;
        }
        // The pending drain keeps the queue alive until its work has run.
        pool().post([self = shared_from_this()] { self->drain(); });
    }

    const std::string& label() const override { return label_; }

private:
    void drain() {
        for (;;) {
            Work work;
            {
                std::lock_guard lock(mutex_);
                if (items_.empty()) {
                    running_ = false;
                    return;
                }
                work = std::move(items_.front());
                items_.pop_front();
            }
            work();
        }
    }

    std::string label_;
    std::mutex mutex_;
    std::deque<Work> items_;
    bool running_ = false;
};

// A descriptor watched by the dispatch layer itself (no platform watcher).
struct OwnWatch {
    int fd = -1;
    ReadableCallback callback;
    bool active = true;  // under the main queue's watch lock
};

class MainQueue final : public Queue {
public:
    void async(Work work) override {
        std::shared_ptr<std::function<void()>> waker;
        bool wasEmpty;
        bool polling = false;
        bool sleeping = false;
        {
            std::lock_guard lock(mutex_);
            wasEmpty = items_.empty();
            items_.push_back(std::move(work));
            if (wasEmpty) {
                waker = waker_;
                polling = pollWaiting_;
                sleeping = sleeping_;
            }
        }
        // Only the main thread waits for work, and only on an empty queue:
        // work added behind other work needs no wake-up (the one for the
        // first is already on its way), as with the application's waker.
        if (!wasEmpty) return;
        if (sleeping) wakeWord_.wake(1);
        if (polling) {
            const std::uint64_t one = 1;
            while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
            }
        }
        if (waker && *waker) (*waker)();
    }

    const std::string& label() const override { return label_; }

    void markCurrentThread() { thread_.store(std::this_thread::get_id(), std::memory_order_release); }

    // Asked from every thread, often right before or after a post: reading
    // the thread apart from the queue's lock keeps a worker from holding
    // that lock while the main thread drains.
    bool onMainThread() { return thread_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

    void setWaker(std::function<void()> waker) {
        bool pending;
        {
            std::lock_guard lock(mutex_);
            waker_ = waker ? std::make_shared<std::function<void()>>(std::move(waker)) : nullptr;
            pending = !items_.empty();
            waker = waker_ ? *waker_ : nullptr;
        }
        // Work posted before the waker existed still needs a drain.
        if (pending && waker) waker();
    }

    std::size_t drain() {
        if (!onMainThread()) misuse("drainMain() called off the main thread");
        std::size_t ran = runQueued();
        // Readable descriptors once per drain, then what their callbacks
        // posted: a descriptor that stays readable cannot hold the drain.
        if (const std::size_t watched = runReadableWatches()) ran += watched + runQueued();
        return ran;
    }

    // Waits up to `limit` of real time for work to arrive or, with watches,
    // for a watched descriptor to become readable.
    void waitForWork(SteadyClock::duration limit) {
        std::vector<pollfd> fds = watchedDescriptors();
        if (fds.empty()) {
            std::uint32_t seen;
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) return;
                sleeping_ = true;
                seen = wakeWord_.current();
            }
            (void)wakeWord_.sleep(seen, limit);
            std::lock_guard lock(mutex_);
            sleeping_ = false;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (!items_.empty()) return;
            pollWaiting_ = true;
        }
        fds.push_back({wakeFd_, POLLIN, 0});
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
        const timespec timeout{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
        const int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
        {
            std::lock_guard lock(mutex_);
            pollWaiting_ = false;
        }
        if (ready > 0 && fds.back().revents != 0) {
            std::uint64_t count;
            while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
    }

    std::shared_ptr<OwnWatch> addWatch(int fd, ReadableCallback callback) {
        auto watch = std::make_shared<OwnWatch>();
        watch->fd = fd;
        watch->callback = std::move(callback);
        std::lock_guard lock(watchMutex_);
        if (wakeFd_ < 0) {
            wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (wakeFd_ < 0) return nullptr;
        }
        watches_.push_back(watch);
        return watch;
    }

    void removeWatch(const std::shared_ptr<OwnWatch>& watch) {
        std::lock_guard lock(watchMutex_);
        watch->active = false;
        std::erase(watches_, watch);
    }

private:
    std::size_t runQueued() {
        std::size_t ran = 0;
        for (;;) {
            Work work;
            {
                std::lock_guard lock(mutex_);
                if (items_.empty()) return ran;
                work = std::move(items_.front());
                items_.pop_front();
            }
            work();
            ++ran;
        }
    }

    std::vector<pollfd> watchedDescriptors() {
        std::vector<pollfd> fds;
        std::lock_guard lock(watchMutex_);
        for (const auto& watch : watches_) fds.push_back({watch->fd, POLLIN, 0});
        return fds;
    }

    std::size_t runReadableWatches() {
        std::vector<std::shared_ptr<OwnWatch>> watches;
        {
            std::lock_guard lock(watchMutex_);
            if (watches_.empty()) return 0;
            watches = watches_;
        }
        std::vector<pollfd> fds;
        for (const auto& watch : watches) fds.push_back({watch->fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 0) <= 0) return 0;
        std::size_t ran = 0;
        for (std::size_t i = 0; i < watches.size(); ++i) {
            if (fds[i].revents == 0) continue;
            {
                // A callback before this one may have cancelled it.
                std::lock_guard lock(watchMutex_);
                if (!watches[i]->active) continue;
            }
            ++ran;
            if (!watches[i]->callback()) removeWatch(watches[i]);
        }
        return ran;
    }

    const std::string label_ = "app.velmora.main";
    std::mutex mutex_;
    WakeWord wakeWord_;
    bool sleeping_ = false;  // the main thread is in waitForWork
    std::deque<Work> items_;
    std::atomic<std::thread::id> thread_;
    std::shared_ptr<std::function<void()>> waker_;
    bool pollWaiting_ = false;  // under mutex_: the main thread waits in ppoll
    std::mutex watchMutex_;
    std::vector<std::shared_ptr<OwnWatch>> watches_;
    int wakeFd_ = -1;  // an eventfd, made with the first watch, never closed
};

MainQueue& mainQueue() {
    static auto* queue = new MainQueue;
    return *queue;
}

// Keeps a serial queue alive while delayed work or a timer targets it; the
// process-wide queues live forever and are referenced without ownership.
std::shared_ptr<Queue> retain(Queue& queue) {
    if (auto* serial = dynamic_cast<SerialQueue*>(&queue)) return serial->shared_from_this();
    return std::shared_ptr<Queue>(std::shared_ptr<Queue>(), &queue);
}

// ---------------------------------------------------------------- scheduler

// Delayed items ordered by deadline, ties by the order they were scheduled.
// With a real clock a detached thread sleeps until the earliest deadline; with
// a manual clock items fire only inside clockAdvanced(), on its caller's
// thread, so a test sees them posted to their queues when advance() returns.
class Scheduler {
public:
    using Key = std::pair<double, std::uint64_t>;

    // `fire` runs on the firing thread with no lock held; it should only post.
    Key schedule(double deadline, Work fire) {
        Key key;
        bool earliest;
        {
            std::lock_guard lock(mutex_);
            key = Key{deadline, nextSeq_++};
            items_.emplace(key, std::move(fire));
            earliest = items_.begin()->first == key;
            startThreadLocked();
        }
        if (earliest) cv_.notify_all();
        return key;
    }

    void remove(const Key& key) {
        Work dropped;
        {
            std::lock_guard lock(mutex_);
            auto it = items_.find(key);
            if (it == items_.end()) return;
            dropped = std::move(it->second);
            items_.erase(it);
        }
        // `dropped` is destroyed here, outside the lock: its captures may
        // schedule or cancel in their destructors.
    }

    // Fires everything due, in deadline order. Work that the fired items
    // schedule and that is already due fires in the same pass. A queue whose
    // async() runs work inline may advance a manual clock from inside a fire;
    // the outer pass then picks up what became due.
    void fireDue() {
        thread_local bool firing = false;
        if (firing) return;
        std::lock_guard fireLock(fireMutex_);
        firing = true;
        struct Reset {
            ~Reset() { firing = false; }
        } reset;
        for (;;) {
            double now = clock().monotonicSeconds();
            Work fire;
            {
                std::lock_guard lock(mutex_);
                if (items_.empty() || items_.begin()->first.first > now) return;
                fire = std::move(items_.begin()->second);
                items_.erase(items_.begin());
            }
            fire();
        }
    }

    // After a clock change. Taking the lock first means the thread is either
    // waiting (and gets the notification) or has yet to look at the clock.
    void wake() {
        { std::lock_guard lock(mutex_); }
        cv_.notify_all();
    }

private:
    void startThreadLocked() {
        if (threadStarted_) return;
        try {
            std::thread([this] { run(); }).detach();
            threadStarted_ = true;
        } catch (const std::system_error&) {
            misuse("cannot start the timer thread");
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (items_.empty()) {
                cv_.wait(lock);
                continue;
            }
            const Clock& c = clock();
            if (c.isManual()) {
                // clockAdvanced() fires; wait for a clock change or new work.
                cv_.wait(lock);
                continue;
            }
            double delay = items_.begin()->first.first - c.monotonicSeconds();
            if (delay > 0) {
                cv_.wait_for(lock, realDuration(delay));
                continue;
            }
            lock.unlock();
            fireDue();
            lock.lock();
        }
    }

    std::mutex fireMutex_;  // taken before mutex_
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<Key, Work> items_;
    std::uint64_t nextSeq_ = 0;
    bool threadStarted_ = false;
};

Scheduler& scheduler() {
    static auto* instance = new Scheduler;
    return *instance;
}

// ---------------------------------------------------------------- timers

struct TimerState : std::enable_shared_from_this<TimerState> {
    std::shared_ptr<Queue> queue;
    double interval = 0;

    std::mutex mutex;
    bool cancelled = false;
    std::shared_ptr<Work> work;
    bool scheduled = false;
    Scheduler::Key key{};

    void scheduleAt(double deadline) {
        std::lock_guard lock(mutex);
        if (cancelled) return;
        key = scheduler().schedule(deadline, [weak = weak_from_this(), deadline] {
            if (auto self = weak.lock()) self->fired(deadline);
        });
        scheduled = true;
    }

    void fired(double deadline) {
        {
            std::lock_guard lock(mutex);
            scheduled = false;
            if (cancelled) return;
        }
        queue->async([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<Work> run;
            {
                std::lock_guard lock(self->mutex);
                if (self->cancelled) return;
                run = self->work;
            }
            (*run)();
        });
        scheduleAt(deadline + interval);
    }

    void cancel() {
        std::shared_ptr<Work> dropped;
        bool remove;
        Scheduler::Key k;
        {
            std::lock_guard lock(mutex);
            if (cancelled) return;
            cancelled = true;
            dropped = std::move(work);
            remove = scheduled;
            k = key;
            scheduled = false;
        }
        if (remove) scheduler().remove(k);
    }
};

class TimerHandle final : public Timer {
public:
    explicit TimerHandle(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    ~TimerHandle() override { state_->cancel(); }
    void cancel() override { state_->cancel(); }

private:
    // Owns the state; the scheduler and queued runs only hold weak references,
    // so dropping the handle ends the timer.
    std::shared_ptr<TimerState> state_;
};

}  // namespace

// ---------------------------------------------------------------- semaphores

// Not file-local: Semaphore::State, of the header's class, derives from it.
struct SemaphoreCore {
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
};

namespace {

// Timed semaphore waits register here so that clockAdvanced() and
// installClock() can wake them to re-read the clock.
struct TimedWaiters {
    std::mutex mutex;
    std::unordered_multiset<SemaphoreCore*> states;
    // Waits under a manual clock blocked on their state's condition,
    // deadline taken.
    std::atomic<std::size_t> blocked{0};
};

TimedWaiters& timedWaiters() {
    static auto* instance = new TimedWaiters;
    return *instance;
}

void wakeTimedWaiters() {
    std::lock_guard lock(timedWaiters().mutex);
    for (SemaphoreCore* state : timedWaiters().states) {
        // Taking the state's mutex orders this wake-up after the waiter
        // either started waiting or has yet to read the clock.
        std::lock_guard stateLock(state->mutex);
        state->cv.notify_all();
    }
}

}  // namespace

struct Semaphore::State : SemaphoreCore {};

Semaphore::Semaphore(long initial) : state_(std::make_shared<State>()) { state_->count = initial; }

Semaphore::~Semaphore() = default;

void Semaphore::signal() {
    // Notify under the lock: once it is released, a waiter may return and
    // destroy the semaphore (sync() waits on one on its stack).
    std::lock_guard lock(state_->mutex);
    ++state_->count;
    state_->cv.notify_one();
}

void Semaphore::wait() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [this] { return state_->count > 0; });
    --state_->count;
}

bool Semaphore::wait(double timeoutSeconds) {
    timeoutSeconds = sanitizeSeconds(timeoutSeconds);
    State* state = state_.get();
    if (timeoutSeconds == 0) {
        // Only tries: nothing to wait for, so no clock and no registration.
        std::lock_guard lock(state->mutex);
        if (state->count <= 0) return false;
        --state->count;
        return true;
    }
    {
        std::lock_guard lock(timedWaiters().mutex);
        timedWaiters().states.insert(state);
    }
    struct Unregister {
        State* state;
        ~Unregister() {
            std::lock_guard lock(timedWaiters().mutex);
            timedWaiters().states.erase(timedWaiters().states.find(state));
        }
    } unregister{state};

    const Clock& c = clock();
    double deadline = c.monotonicSeconds() + timeoutSeconds;
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->count > 0) {
            --state->count;
            return true;
        }
        double remaining = deadline - c.monotonicSeconds();
        if (remaining <= 0) return false;
        if (c.isManual()) {
            // Counted while `lock` is held: a clock move after the count is
            // seen wakes this wait, since waking it takes the lock that the
            // wait below releases only once it is waiting. Only a manual
            // clock's waits are counted: nothing else moves a clock.
            timedWaiters().blocked.fetch_add(1);
            state->cv.wait(lock);
            timedWaiters().blocked.fetch_sub(1);
        } else {
            state->cv.wait_for(lock, realDuration(remaining));
        }
    }
}

// ---------------------------------------------------------------- clock API

std::shared_ptr<Clock> systemClock() { return clockState().system; }

void installClock(std::shared_ptr<Clock> clock) {
    {
        std::lock_guard lock(clockState().mutex);
        clockState().installed = clock ? std::move(clock) : clockState().system;
    }
    scheduler().wake();
    wakeTimedWaiters();
}

const Clock& clock() {
    static auto* forwarding = new ForwardingClock;
    return *forwarding;
}

void clockAdvanced() {
    scheduler().fireDue();
    wakeTimedWaiters();
}

std::size_t blockedTimedWaits() { return timedWaiters().blocked.load(); }

// ---------------------------------------------------------------- queue API

void Queue::asyncAfter(double delaySeconds, Work work) {
    delaySeconds = sanitizeSeconds(delaySeconds);
    if (delaySeconds == 0) {
        async(std::move(work));
        return;
    }
    double deadline = clock().monotonicSeconds() + delaySeconds;
    scheduler().schedule(deadline, [queue = retain(*this), work = std::move(work)]() mutable {
        queue->async(std::move(work));
    });
}

void Queue::sync(const Work& work) {
    if (this == &mainQueue() && isMainThread()) {
        work();
        return;
    }
    Semaphore done;
    std::exception_ptr failure;
    async([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        done.signal();
    });
    done.wait();
    if (failure) std::rethrow_exception(failure);
}

bool Queue::syncWithin(double timeoutSeconds, const Work& work) {
    if (this == &mainQueue() && isMainThread()) {
        work();
        return true;
    }
    // Shared with the posted item, which may outlive an abandoned wait: it
    // then finds `abandoned` set and leaves `work` (the caller's) untouched.
    struct Hand {
        std::mutex lock;
        bool started = false;
        bool abandoned = false;
        Semaphore done;
    };
    auto hand = std::make_shared<Hand>();
    async([hand, &work] {
        {
            std::lock_guard guard(hand->lock);
            if (hand->abandoned) return;
            hand->started = true;
        }
        work();
        hand->done.signal();
    });
    if (hand->done.wait(timeoutSeconds)) return true;
    {
        std::lock_guard guard(hand->lock);
        if (!hand->started) {
            hand->abandoned = true;
            return false;
        }
    }
    // Started just now: it runs to its end, as under `sync`.
    hand->done.wait();
    return true;
}

Queue& main() { return mainQueue(); }

Queue& global(QoS qos) {
    static auto* userInitiated = new GlobalQueue("app.velmora.global.user-initiated");
    static auto* utility = new GlobalQueue("app.velmora.global.utility");
    return qos == QoS::Utility ? *utility : *userInitiated;
}

std::shared_ptr<Queue> makeSerial(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label));
}

std::shared_ptr<Timer> Timer::repeating(Queue& queue, double intervalSeconds, Work work) {
    auto state = std::make_shared<TimerState>();
    state->queue = retain(queue);
    state->interval = std::isnan(intervalSeconds) ? kMinTimerInterval
                                                   : std::max(intervalSeconds, kMinTimerInterval);
    state->work = std::make_shared<Work>(std::move(work));
    state->scheduleAt(clock().monotonicSeconds() + state->interval);
    return std::make_shared<TimerHandle>(std::move(state));
}

// ---------------------------------------------------------------- main thread

void markMainThread() { mainQueue().markCurrentThread(); }

bool isMainThread() { return mainQueue().onMainThread(); }

void requireMainThread(const char* what) {
    if (!isMainThread()) misuse(what);
}

void setMainQueueWaker(std::function<void()> waker) { mainQueue().setWaker(std::move(waker)); }

std::size_t drainMain() { return mainQueue().drain(); }

namespace {

class OwnReadableWatch final : public ReadableWatch {
public:
    explicit OwnReadableWatch(std::shared_ptr<OwnWatch> watch) : watch_(std::move(watch)) {}
    ~OwnReadableWatch() override { cancel(); }
    void cancel() override { mainQueue().removeWatch(watch_); }

private:
    std::shared_ptr<OwnWatch> watch_;
};

struct WatcherSlot {
    std::mutex mutex;
    ReadableWatcher watcher;
};

WatcherSlot& watcherSlot() {
    static auto* slot = new WatcherSlot;
    return *slot;
}

}  // namespace

std::unique_ptr<ReadableWatch> watchReadable(int fd, ReadableCallback onReadable) {
    ReadableWatcher watcher;
    {
        std::lock_guard lock(watcherSlot().mutex);
        watcher = watcherSlot().watcher;
    }
    if (watcher) return watcher(fd, std::move(onReadable));
    auto watch = mainQueue().addWatch(fd, std::move(onReadable));
    if (!watch) return nullptr;
    return std::make_unique<OwnReadableWatch>(std::move(watch));
}

void setReadableWatcher(ReadableWatcher watcher) {
    std::lock_guard lock(watcherSlot().mutex);
    watcherSlot().watcher = std::move(watcher);
}

bool runMainUntil(const std::function<bool()>& done, double realTimeoutSeconds) {
    auto limit = SteadyClock::now() + realDuration(sanitizeSeconds(realTimeoutSeconds));
    for (;;) {
        drainMain();
        if (done()) return true;
        auto now = SteadyClock::now();
        if (now >= limit) return false;
        // Short slices: `done` may turn true through work off the main queue.
        mainQueue().waitForWork(std::min<SteadyClock::duration>(limit - now, std::chrono::milliseconds(2)));
    }
}

}  // namespace velmora::dispatch
