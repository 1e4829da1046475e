// Starting a child in a large, busy process: a small program launched through
// ChildProcess::launch while this process holds 512 MiB of touched private
// memory in small pages (as most of the application's memory is) and a writer
// thread keeps writing across it, timing the gaps between its own steps.
// Floors, in the same run: posix_spawn of the same program with the same
// environment and the same null standard streams, called by the launching
// thread itself; and the same posix_spawn handed to a thread that lives as
// long as the process and back, the way a child's parent-death signal can
// be tied to the process's lifetime (ChildProcess's launcher thread does
// that). The three kinds take turns, launch by launch, in rounds.
//
// The program (bench_child_wait, linked statically) waits on its standard
// input, a pipe, until the launch has been timed; then the pipe is closed and
// it exits. A launch is timed from the call until it returns with the program
// executed, and during that time the new program cannot compete for the CPU
// with the thread it wakes. A program that runs at once (`/bin/true`, about
// 600 us of loading and running on the launching CPU) made the figure
// measure the scheduler instead: whether the woken caller ran before the new
// program or only after it had exited (about 200 us against about 950 us a
// launch, either side), and each round's median fell on one or the other.
// After each launch the child is waited for (not timed), and then the writer, until it
// has gone once round the whole memory (at most 1 s), so that a launch pays
// for what it leaves behind (pages marked copy-on-write by a fork) before the
// next one starts, as far as it can.
//
// The writer runs on a CPU of its own (the first this process may use), and
// everything that launches (this thread, the launcher thread, the spawning
// thread, their children) on the others. Left to the scheduler, whether a
// child, or the thread that a child's exec wakes, landed behind the busy
// writer (and waited for its time slice, milliseconds) differed between the
// two long-lived launching threads from run to run. Both are also started,
// by one launch each, before anything is measured. See bench/README.md for
// where a launch's time goes.
//
//   bench_child_launch [launches]   (of each kind; at least 70, default 210)
//
// Figures for each kind: the time until the launch returns (the program has
// been executed), median and 95th percentile; the writer's worst gap during
// each launch (from its start to the child's exit), median over the launches;
// its worst gap of all and its pace (pages written per ms) while that kind
// runs, and both while nothing is launched. Targets: launch median <= 1.5x
// posix_spawn's on a thread, judged on the median of kRounds rounds' ratios
// (each round's median over its median; the rounds' lowest and highest are
// printed beside it); the ratio to posix_spawn called directly is printed,
// not judged: it adds the hand-over, whose wake-ups wait for a CPU. The median
// worst gap per launch <= 2x posix_spawn's called directly, or at most 2 ms
// more (on a busy machine the scheduler alone leaves gaps of milliseconds).
// The pace is not judged: after a fork every page stays marked copy-on-write
// until the writer next writes it, which takes it seconds on a busy machine,
// slowing whatever follows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Stats.h"
#include "base/ChildProcess.h"

using namespace velmora;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMemory = std::size_t{512} << 20;
constexpr std::size_t kPage = 4096;
constexpr double kLaunchTarget = 1.5;
constexpr double kStallTarget = 2.0;
constexpr double kStallSlackMs = 2.0;
constexpr int kRounds = 7;
// Gaps the writer keeps for the per-launch figures: anything longer than a
// step with a page fault or two.
constexpr double kNotedGapMs = 0.1;
constexpr std::size_t kNotedGaps = std::size_t{1} << 18;

enum Phase { Idle, Helper, Floor, HandedFloor, kPhases };

// A stretch of time, in ms since the writer started.
struct Span {
    double begin = 0;
    double end = 0;
};

// Writes one byte to each of 16 pages in turn, round the whole memory, and
// after every 16 pages notes the time since its previous step under the
// phase the main thread has set, keeping every gap over kNotedGapMs.
class Writer {
public:
    Writer(volatile char* memory, std::size_t size) : memory_(memory), size_(size) { noted_.reserve(kNotedGaps); }

    double now() const { return std::chrono::duration<double, std::milli>(Clock::now() - t0_).count(); }

    void start() { thread_ = std::thread([this] { run(); }); }
    std::thread& thread() { return thread_; }
    void stop() {
        stop_ = true;
        thread_.join();
    }
    void setPhase(Phase phase) { phase_.store(phase, std::memory_order_relaxed); }
    // Waits until the writer has written every page once more, at most `limit`.
    void awaitRound(std::chrono::milliseconds limit) const {
        const auto deadline = Clock::now() + limit;
        const unsigned long start = rounds_.load();
        while (rounds_.load() < start + 2 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Valid after stop().
    double worstGapMs(Phase phase) const { return worst_[phase]; }
    // Pages written per millisecond in the phase.
    double pagesPerMs(Phase phase) const { return time_[phase] > 0 ? pages_[phase] / time_[phase] : 0; }
    // The longest gap overlapping `span`; 0 when none was over kNotedGapMs.
    double worstGapMs(Span span) const {
        double worst = 0;
        for (const Span& gap : noted_) {
            if (gap.begin < span.end && gap.end > span.begin) worst = std::max(worst, gap.end - gap.begin);
        }
        return worst;
    }

private:
    void run() {
        std::size_t offset = 0;
        auto last = Clock::now();
        double lastMs = now();
        while (!stop_.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 16; ++i) {
                memory_[offset] = static_cast<char>(memory_[offset] + 1);
                offset += kPage;
                if (offset >= size_) {
                    offset = 0;
                    rounds_.fetch_add(1);
                }
            }
            const auto stepEnd = Clock::now();
            const double gap = std::chrono::duration<double, std::milli>(stepEnd - last).count();
            last = stepEnd;
            const double endMs = lastMs + gap;
            if (gap > kNotedGapMs && noted_.size() < kNotedGaps) noted_.push_back({lastMs, endMs});
            lastMs = endMs;
            const int phase = phase_.load(std::memory_order_relaxed);
            worst_[phase] = std::max(worst_[phase], gap);
            pages_[phase] += 16;
            time_[phase] += gap;
        }
    }

    volatile char* memory_;
    std::size_t size_;
    const Clock::time_point t0_ = Clock::now();
    std::vector<Span> noted_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> phase_{Idle};
    std::atomic<unsigned long> rounds_{0};
    double worst_[kPhases] = {};
    double pages_[kPhases] = {};
    double time_[kPhases] = {};
};

// The launched program, and the pipe it waits on (both ends close-on-exec;
// the child gets the read end as its standard input). Closing it (which the
// destructor does) lets the child exit.
constexpr char kProgram[] = VELMORA_BENCH_CHILD;

class ChildInput {
public:
    ChildInput() {
        if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
    }
    ~ChildInput() { close(); }
    ChildInput(const ChildInput&) = delete;
    ChildInput& operator=(const ChildInput&) = delete;
    bool ok() const { return ends_[0] >= 0; }
    int readEnd() const { return ends_[0]; }
    void close() {
        for (int& fd : ends_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

private:
    int ends_[2] = {-1, -1};
};

// One launch through ChildProcess: the time until `launch` returned, or a
// negative figure when it failed. Lets the child go and waits for its exit
// afterwards.
double launchHelper() {
    ChildInput input;
    if (!input.ok()) return -1;
    ChildProcess::Options options;
    options.executable = kProgram;
    options.environment = {{"PATH", "/usr/bin:/bin"}};
    options.descriptors = {{0, input.readEnd()}};
    const auto t0 = Clock::now();
    auto launched = ChildProcess::launch(options, nullptr);
    const double micros = bench::microsSince(t0);
    input.close();
    if (!launched.ok()) {
        std::fprintf(stderr, "launch: %s\n", launched.error().message().c_str());
        return -1;
    }
    if (!(*launched)->waitUntilExit(30) || (*launched)->terminationStatus() != 0) return -1;
    return micros;
}

// posix_spawn of the same program with `input` as its standard input and the
// null device as its standard output and error: the child's id, or -1.
pid_t spawn(int input) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char program[sizeof kProgram];
    std::memcpy(program, kProgram, sizeof kProgram);
    char path[] = "PATH=/usr/bin:/bin";
    char* argv[] = {program, nullptr};
    char* envp[] = {path, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "posix_spawn: %s\n", std::strerror(spawned));
        return -1;
    }
    return pid;
}

// The time `start` (given the child's standard input) took to give a child's
// id, or a negative figure when it failed. Lets the child go and waits for
// its exit afterwards.
template <class Start>
double launchFloor(Start start) {
    ChildInput input;
    if (!input.ok()) return -1;
    const auto t0 = Clock::now();
    const pid_t pid = start(input.readEnd());
    const double micros = bench::microsSince(t0);
    input.close();
    if (pid < 0) return -1;
    // Its exit, within 30 s.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    struct pollfd ready = {exited, POLLIN, 0};
    const bool ended = exited >= 0 && ::poll(&ready, 1, 30000) == 1;
    if (exited >= 0) ::close(exited);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? micros : -1;
}

// A thread that lives as long as the process and spawns on request, as the
// parent-death signal needs (it follows the thread that started the child).
class SpawnThread {
public:
    SpawnThread() {
        std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (true) {
                changed_.wait(lock, [&] { return asked_; });
                asked_ = false;
                const int input = input_;
                lock.unlock();
                const pid_t pid = spawn(input);
                lock.lock();
                pid_ = pid;
                answered_ = true;
                changed_.notify_all();
            }
        }).detach();
    }
    // The child's id, or -1 (also when the thread has not answered in 30 s).
    pid_t spawnThere(int input) {
        std::unique_lock<std::mutex> lock(mutex_);
        input_ = input;
        asked_ = true;
        answered_ = false;
        changed_.notify_all();
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return answered_; })) return -1;
        return pid_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool answered_ = false;
    int input_ = -1;
    pid_t pid_ = -1;
};

// The first CPU this process may use for the writer, the others for the
// rest; false (nothing pinned) when there is only one.
bool splitCpus(cpu_set_t& writer, cpu_set_t& rest) {
    cpu_set_t allowed;
    CPU_ZERO(&writer);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return false;
    rest = allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &writer);
            CPU_CLR(cpu, &rest);
            return true;
        }
    }
    return false;
}

const char* const kNames[] = {"nothing launched", "ChildProcess::launch", "posix_spawn",
                              "posix_spawn on a thread"};

}  // namespace

int main(int argc, char** argv) {
    const int launches = std::max(70, argc > 1 ? std::atoi(argv[1]) : 210) / kRounds * kRounds;
    bench::Targets targets("child_launch");

    void* mapped = ::mmap(nullptr, kMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        targets.failed("cannot map the memory");
        return targets.finish();
    }
    // Small pages, as the application's heaps and libraries mostly are.
    ::madvise(mapped, kMemory, MADV_NOHUGEPAGE);
    std::memset(mapped, 1, kMemory);

    cpu_set_t writerCpu;
    cpu_set_t launchingCpus;
    const bool pinned = splitCpus(writerCpu, launchingCpus);
    // Before any launching thread exists: they inherit it.
    if (pinned) ::sched_setaffinity(0, sizeof launchingCpus, &launchingCpus);
    auto* spawnThread = new SpawnThread();  // never ends, like the launcher thread
    // Starts the launcher thread and the spawning thread before anything is timed.
    if (launchHelper() < 0 || launchFloor([&](int input) { return spawnThread->spawnThere(input); }) < 0) {
        targets.failed("the first launches failed");
        return targets.finish();
    }
    Writer writer(static_cast<volatile char*>(mapped), kMemory);
    writer.start();
    if (pinned) ::pthread_setaffinity_np(writer.thread().native_handle(), sizeof writerCpu, &writerCpu);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<double> micros[kPhases];
    std::vector<Span> spans[kPhases];
    // Each round's launch medians of ChildProcess and the handed-over floor.
    bench::RoundRatios roundRatios;
    std::size_t roundStart[kPhases] = {};
    int failures = 0;
    const Phase order[] = {Helper, Floor, HandedFloor};
    const int turnsPerRound = 3 * launches / kRounds;
    for (int turn = 0; turn < 3 * launches; ++turn) {
        const Phase kind = order[turn % 3];
        writer.setPhase(kind);
        Span span;
        span.begin = writer.now();
        const double took = kind == Helper  ? launchHelper()
                            : kind == Floor ? launchFloor(spawn)
                                            : launchFloor([&](int input) { return spawnThread->spawnThere(input); });
        span.end = writer.now();
        writer.setPhase(Idle);
        if (took < 0) {
            ++failures;
        } else {
            micros[kind].push_back(took);
            spans[kind].push_back(span);
        }
        writer.awaitRound(std::chrono::seconds(1));
        if ((turn + 1) % turnsPerRound == 0) {
            const auto roundMedian = [&](Phase phase) {
                return bench::median(
                    std::vector<double>(micros[phase].begin() + static_cast<long>(roundStart[phase]), micros[phase].end()));
            };
            roundRatios.add(roundMedian(Helper), roundMedian(HandedFloor));
            for (const Phase phase : order) roundStart[phase] = micros[phase].size();
        }
    }
    writer.stop();
    ::munmap(mapped, kMemory);

    if (failures > 0) {
        targets.failed(std::to_string(failures) + " launches failed");
        return targets.finish();
    }
    std::printf("%d launches each in %d rounds of a program waiting on its input until timed, 512 MiB touched, one thread writing across it (%s)\n",
                launches, kRounds, pinned ? "on a CPU of its own" : "one CPU: nothing pinned");
    std::printf("  %-24s %12s %10s %14s %14s %10s\n", "", "launch (us)", "p95", "worst gap (ms)", "of all (ms)",
                "pages/ms");
    bench::Figures launch[kPhases];
    double stall[kPhases] = {};
    for (const Phase phase : {Helper, Floor, HandedFloor, Idle}) {
        std::vector<double> worst;
        for (const Span& span : spans[phase]) worst.push_back(writer.worstGapMs(span));
        stall[phase] = bench::median(worst);
        launch[phase] = bench::figures(micros[phase]);
        if (phase == Idle) {
            std::printf("  %-24s %12s %10s %14s %14.2f %10.0f\n", kNames[phase], "", "", "",
                        writer.worstGapMs(phase), writer.pagesPerMs(phase));
        } else {
            std::printf("  %-24s %12.0f %10.0f %14.2f %14.2f %10.0f\n", kNames[phase], launch[phase].median,
                        launch[phase].p95, stall[phase], writer.worstGapMs(phase), writer.pagesPerMs(phase));
        }
    }
    std::printf("  (worst gap: the writer's longest gap during each launch until the child's exit, median)\n");
    std::printf("  launch / posix_spawn, median: %.3fx (not judged: the hand-over to the launcher thread)\n",
                launch[Helper].median / launch[Floor].median);

    std::printf("  launch / posix_spawn on a thread, median of all: %.3fx (not judged)\n",
                launch[Helper].median / launch[HandedFloor].median);
    roundRatios.print("launch / posix_spawn on a thread");
    targets.ratio("launch / posix_spawn on a thread, median of the rounds' medians", roundRatios.median(),
                  kLaunchTarget);
    targets.atMost("writer's worst gap per launch, median", stall[Helper],
                   std::max(kStallTarget * stall[Floor], stall[Floor] + kStallSlackMs), "ms");
    return targets.finish();
}
