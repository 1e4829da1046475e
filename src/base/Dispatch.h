// Queues, timers, semaphores and the clock they run on.
//
// Contract
// - Everything here may be called from any thread unless it says otherwise.
// - The main queue is serial and runs on the thread that called
//   `dispatch::markMainThread()` (the GLib main loop's thread in the
//   application; the test's own thread in tests). Work posted to it from any
//   thread runs in the order it was posted. In the application a waker,
//   installed by the platform layer, schedules a drain on the GLib main loop;
//   in tests nothing runs until the test calls `drainMain()` or `runMainUntil()`.
// - Global queues are concurrent and backed by one thread pool that grows when
//   every worker is busy: work on them may block without a time-out (a sidecar
//   request, a user's answer) without starving other work. Two qualities exist;
//   they share the pool and differ only in label. Idle workers beyond a few
//   leave after a while. Pool threads are detached and never keep the process
//   from exiting; work still running at exit is simply cut off.
// - Serial queues run one item at a time, in posting order, on pool threads.
//   Work pending on a serial queue (posted, delayed or from a timer) keeps the
//   queue alive after its owner dropped it.
// - Delayed work and timers take their deadlines, in monotonic seconds, from
//   the installed clock. When its deadline is reached, the work is posted to its
//   queue; it then runs in that queue's order. Items due at the same time are
//   posted in the order they were scheduled (a timer's next run counts as
//   scheduled when its previous run was posted). A delay of zero or less posts
//   at once.
// - With the system clock a timer thread posts due work. Under a manual clock
//   (tests) nothing delayed is posted until the clock is advanced to its
//   deadline; `clockAdvanced()` then posts everything due, in deadline order,
//   on the caller's thread before it returns.
// - A repeating timer that the clock jumped over several intervals runs once
//   per interval passed, in order with other delayed work.
// - Semaphore time-outs use the installed clock: under a manual clock a timed
//   wait ends only by a signal or by the clock being advanced to its end.
// - Exceptions: work must not throw, except under `sync()`, which rethrows in
//   the caller what the work threw.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velmora::dispatch {

using Work = std::function<void()>;

// Time source. Wall time is milliseconds since 1970 as a double; monotonic time
// is seconds from an arbitrary origin and never goes back.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double wallMillis() const = 0;
    virtual double monotonicSeconds() const = 0;
    // A manual clock only moves when the test advances it (and then calls
    // `clockAdvanced()`); delayed work and semaphore time-outs wait for that
    // instead of real time.
    virtual bool isManual() const { return false; }
};

std::shared_ptr<Clock> systemClock();
// Replaces the clock for the whole process (tests). Pass nullptr to restore the
// system clock. Pending delayed work keeps its deadline in monotonic seconds.
void installClock(std::shared_ptr<Clock> clock);
const Clock& clock();
inline double nowMillis() { return clock().wallMillis(); }
inline double monotonicNow() { return clock().monotonicSeconds(); }
// Called by a manual clock after it moved: fires due work, wakes timed waits.
void clockAdvanced();
// How many timed semaphore waits under a manual clock are blocked now, each
// with its deadline taken from the clock. A move of the clock made after
// this counted a wait reaches that wait. Lets a thread that moves a manual
// clock start only once the wait it drives is in place.
std::size_t blockedTimedWaits();

enum class QoS { UserInitiated, Utility };

class Queue {
public:
    virtual ~Queue() = default;
    virtual void async(Work work) = 0;
    virtual const std::string& label() const = 0;
    // Runs `work` on this queue once `delaySeconds` have passed on the clock.
    void asyncAfter(double delaySeconds, Work work);
    // Runs `work` on this queue and waits for it to finish. Calling it on the
    // queue that is running the caller deadlocks a serial queue; on the main
    // queue from the main thread it runs `work` inline, ahead of queued work.
    void sync(const Work& work);
    // `sync` that waits at most `timeoutSeconds` for `work` to start: work
    // not started by then never runs, and the result is false. Work that did
    // start is waited for to its end. On the main queue from the main thread
    // it runs inline. `work` must not throw.
    bool syncWithin(double timeoutSeconds, const Work& work);
};

Queue& main();
Queue& global(QoS qos = QoS::UserInitiated);
// A new serial queue with the given label ("app.velmora.owner-configuration").
std::shared_ptr<Queue> makeSerial(std::string label);

// A repeating timer: `work` runs on `queue` every `intervalSeconds` (at least
// one millisecond), the first time one interval after start. Cancelling (or
// dropping the last reference) stops it: runs already posted but not started
// are skipped, a run already started finishes.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    static std::shared_ptr<Timer> repeating(Queue& queue, double intervalSeconds, Work work);
};

// Counting semaphore whose timed waits use the installed clock. A signal
// before the wait is kept; a time-out of zero or less only tries.
class Semaphore {
public:
    explicit Semaphore(long initial = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    void signal();
    void wait();
    // False when `timeoutSeconds` passed first.
    bool wait(double timeoutSeconds);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Main-queue driving.
void markMainThread();
bool isMainThread();
// Stops the process, naming `what`, when called off the main thread: for
// main-thread-only state whose misuse would corrupt it silently.
void requireMainThread(const char* what);
// The application installs a waker that is called, from any thread, whenever
// the main queue goes from empty to non-empty; it must arrange a call to
// `drainMain()` on the main thread.
void setMainQueueWaker(std::function<void()> waker);
// Runs main-queue work until the queue is empty, including work posted while
// draining, then the callbacks of the dispatch layer's own descriptor watches
// (below) whose descriptor is readable. Main thread only (aborts elsewhere).
// Returns how many items and callbacks ran.
std::size_t drainMain();
// Tests: drains the main queue repeatedly until `done()` is true or
// `realTimeoutSeconds` of real time have passed; between drains it waits for
// work or for a watched descriptor to become readable. Returns `done()`.
bool runMainUntil(const std::function<bool()>& done, double realTimeoutSeconds = 10.0);

// A readable-descriptor watch on the main thread: `onReadable` runs on the
// main thread, from the main loop itself (not as queued work), whenever the
// descriptor is readable, at end of stream or on an error, until it returns
// false or the watch is cancelled. A callback should read what it needs and
// return, so that other work runs between its calls.
// - In the application the platform layer installs the watcher, which watches
//   on the GLib main loop. Without it (tests, benchmarks) the dispatch layer
//   watches by itself: `drainMain()` runs the callbacks of readable
//   descriptors and `runMainUntil()` also wakes for them.
// - Create, cancel and drop watches on the main thread. Once `cancel` (or the
//   destructor) returned, the callback does not run again, so the descriptor
//   may be closed; a callback may cancel its own watch.
class ReadableWatch {
public:
    virtual ~ReadableWatch() = default;
    virtual void cancel() = 0;
};
using ReadableCallback = std::function<bool()>;
std::unique_ptr<ReadableWatch> watchReadable(int fd, ReadableCallback onReadable);
// Installed by the platform layer (nullptr restores the dispatch layer's own
// watching); applies to watches created afterwards.
using ReadableWatcher = std::function<std::unique_ptr<ReadableWatch>(int fd, ReadableCallback onReadable)>;
void setReadableWatcher(ReadableWatcher watcher);

}  // namespace velmora::dispatch
