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
// The program (bench_child_wait, linked statically) writes one byte to its
// standard output, a pipe, as soon as it runs, then waits on its standard
// input, another pipe, until the launch has been timed; then that pipe is
// closed and it exits. A launch is timed from the call until the call has
// returned and the program runs (its byte has come), whichever is later.
// Both sides return once the child's exec has let go of this process's
// memory, while the kernel is still loading the new program; the caller they
// wake and the new program then compete for the launching CPU, and which of
// them the scheduler runs first decides the time until the call returns:
// about the rest of the exec apart, alike for every side (each kind's split
// is printed). Timed until both, a launch costs the same whichever runs first.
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
// Figures for each kind: the time until the launch has returned and the
// program runs, median and 95th percentile; the time until the call returned,
// median, split by whether the program ran before the caller had it back; the
// writer's worst gap during each launch (from its start to the child's exit),
// median over the launches; its worst gap of all and its pace (pages written
// per ms) while that kind runs, and both while nothing is launched. Targets:
// launch median <= 1.5x posix_spawn's on a thread, judged on the median of
// kRounds rounds' ratios (each round's median over its median; every round's
// ratio and their spread are printed, and so are the rounds' ratios of the
// time until the call returned, not judged); the ratio to posix_spawn called
// directly is printed, not judged: it adds the hand-over, whose wake-ups wait
// for a CPU. The median worst gap per launch <= 2x posix_spawn's called
// directly, or at most 2 ms more (on a busy machine the scheduler alone
// leaves gaps of milliseconds).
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

// The launched program, and its two pipes (all ends close-on-exec): the one
// it waits on (the child gets the read end as its standard input; closing it
// lets the child exit) and the one it says it runs on (the child gets the
// write end as its standard output). The destructor closes both.
constexpr char kProgram[] = VELMORA_BENCH_CHILD;

class ChildPipes {
public:
    ChildPipes() {
        if (::pipe2(input_, O_CLOEXEC) != 0 || ::pipe2(running_, O_CLOEXEC) != 0) close();
    }
    ~ChildPipes() { close(); }
    ChildPipes(const ChildPipes&) = delete;
    ChildPipes& operator=(const ChildPipes&) = delete;
    bool ok() const { return input_[0] >= 0 && running_[0] >= 0; }
    int input() const { return input_[0]; }
    int output() const { return running_[1]; }
    // Whether the program's byte is there already.
    bool runs() const {
        struct pollfd ready = {running_[0], POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }
    // Waits for the program's byte, at most 30 s; false when it did not come.
    bool awaitRunning() const {
        struct pollfd ready = {running_[0], POLLIN, 0};
        int polled;
        while ((polled = ::poll(&ready, 1, 30000)) < 0 && errno == EINTR) {
        }
        char byte;
        return polled == 1 && ::read(running_[0], &byte, 1) == 1;
    }
    void close() {
        for (int* fd : {&input_[0], &input_[1], &running_[0], &running_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

private:
    int input_[2] = {-1, -1};
    int running_[2] = {-1, -1};
};

// One launch's times, in microseconds from the call: until the call returned
// and until the program ran as well; whether the program ran before the call
// returned. `running` negative: the launch failed.
struct Launch {
    double returned = -1;
    double running = -1;
    bool programFirst = false;
};

// Times the rest of a launch whose call returned `t0` .. now.
Launch timeRunning(const ChildPipes& pipes, Clock::time_point t0) {
    Launch launch;
    launch.returned = bench::microsSince(t0);
    launch.programFirst = pipes.runs();
    if (pipes.awaitRunning()) launch.running = bench::microsSince(t0);
    return launch;
}

// One launch through ChildProcess. Lets the child go and waits for its exit
// afterwards.
Launch launchHelper() {
    ChildPipes pipes;
    if (!pipes.ok()) return {};
    ChildProcess::Options options;
    options.executable = kProgram;
    options.environment = {{"PATH", "/usr/bin:/bin"}};
    options.descriptors = {{0, pipes.input()}, {1, pipes.output()}};
    const auto t0 = Clock::now();
    auto launched = ChildProcess::launch(options, nullptr);
    if (!launched.ok()) {
        std::fprintf(stderr, "launch: %s\n", launched.error().message().c_str());
        return {};
    }
    const Launch launch = timeRunning(pipes, t0);
    pipes.close();
    if (!(*launched)->waitUntilExit(30) || (*launched)->terminationStatus() != 0) return {};
    return launch;
}

// posix_spawn of the same program with `input` as its standard input,
// `output` as its standard output and the null device as its standard error:
// the child's id, or -1.
pid_t spawn(int input, int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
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

// One launch through `start` (given the child's standard input and output,
// giving its id). Lets the child go and waits for its exit afterwards.
template <class Start>
Launch launchFloor(Start start) {
    ChildPipes pipes;
    if (!pipes.ok()) return {};
    const auto t0 = Clock::now();
    const pid_t pid = start(pipes.input(), pipes.output());
    if (pid < 0) return {};
    const Launch launch = timeRunning(pipes, t0);
    pipes.close();
    // Its exit, within 30 s.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    struct pollfd ready = {exited, POLLIN, 0};
    const bool ended = exited >= 0 && ::poll(&ready, 1, 30000) == 1;
    if (exited >= 0) ::close(exited);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? launch : Launch{};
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
                const int output = output_;
                lock.unlock();
                const pid_t pid = spawn(input, output);
                lock.lock();
                pid_ = pid;
                answered_ = true;
                changed_.notify_all();
            }
        }).detach();
    }
    // The child's id, or -1 (also when the thread has not answered in 30 s).
    pid_t spawnThere(int input, int output) {
        std::unique_lock<std::mutex> lock(mutex_);
        input_ = input;
        output_ = output;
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
    int output_ = -1;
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
    const auto handedOver = [&](int input, int output) { return spawnThread->spawnThere(input, output); };
    // Starts the launcher thread and the spawning thread before anything is timed.
    if (launchHelper().running < 0 || launchFloor(handedOver).running < 0) {
        targets.failed("the first launches failed");
        return targets.finish();
    }
    Writer writer(static_cast<volatile char*>(mapped), kMemory);
    writer.start();
    if (pinned) ::pthread_setaffinity_np(writer.thread().native_handle(), sizeof writerCpu, &writerCpu);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Each kind's launches: until the program ran, and until the call
    // returned when the program ran first and when it did not.
    std::vector<double> running[kPhases];
    std::vector<double> returned[kPhases][2];
    std::vector<double> returnedAll[kPhases];
    std::vector<Span> spans[kPhases];
    // Each round's medians of ChildProcess and the handed-over floor: judged
    // until the program ran; until the call returned, printed.
    bench::RoundRatios roundRatios, returnedRatios;
    std::size_t roundStart[kPhases] = {};
    int failures = 0;
    const Phase order[] = {Helper, Floor, HandedFloor};
    const int turnsPerRound = 3 * launches / kRounds;
    for (int turn = 0; turn < 3 * launches; ++turn) {
        const Phase kind = order[turn % 3];
        writer.setPhase(kind);
        Span span;
        span.begin = writer.now();
        const Launch took = kind == Helper  ? launchHelper()
                            : kind == Floor ? launchFloor(spawn)
                                            : launchFloor(handedOver);
        span.end = writer.now();
        writer.setPhase(Idle);
        if (took.running < 0) {
            ++failures;
        } else {
            running[kind].push_back(took.running);
            returned[kind][took.programFirst ? 1 : 0].push_back(took.returned);
            returnedAll[kind].push_back(took.returned);
            spans[kind].push_back(span);
        }
        writer.awaitRound(std::chrono::seconds(1));
        if ((turn + 1) % turnsPerRound == 0) {
            roundRatios.addRound(running[Helper], running[HandedFloor], roundStart[Helper]);
            returnedRatios.addRound(returnedAll[Helper], returnedAll[HandedFloor], roundStart[Helper]);
            for (const Phase phase : order) roundStart[phase] = running[phase].size();
        }
    }
    writer.stop();
    ::munmap(mapped, kMemory);

    if (failures > 0) {
        targets.failed(std::to_string(failures) + " launches failed");
        return targets.finish();
    }
    std::printf("%d launches each in %d rounds of a program that says it runs and waits on its input until timed, "
                "512 MiB touched, one thread writing across it (%s)\n",
                launches, kRounds, pinned ? "on a CPU of its own" : "one CPU: nothing pinned");
    std::printf("  %-24s %12s %8s %30s %14s %12s %9s\n", "", "running (us)", "p95",
                "returned (us): caller, program", "worst gap (ms)", "of all (ms)", "pages/ms");
    bench::Figures launch[kPhases];
    double stall[kPhases] = {};
    for (const Phase phase : {Helper, Floor, HandedFloor, Idle}) {
        std::vector<double> worst;
        for (const Span& span : spans[phase]) worst.push_back(writer.worstGapMs(span));
        stall[phase] = bench::median(worst);
        launch[phase] = bench::figures(running[phase]);
        if (phase == Idle) {
            std::printf("  %-24s %12s %8s %30s %14s %12.2f %9.0f\n", kNames[phase], "", "", "", "",
                        writer.worstGapMs(phase), writer.pagesPerMs(phase));
        } else {
            char split[64];
            std::snprintf(split, sizeof split, "%.0f (%zu), %.0f (%zu)", bench::median(returned[phase][0]),
                          returned[phase][0].size(), bench::median(returned[phase][1]), returned[phase][1].size());
            std::printf("  %-24s %12.0f %8.0f %30s %14.2f %12.2f %9.0f\n", kNames[phase], launch[phase].median,
                        launch[phase].p95, split, stall[phase], writer.worstGapMs(phase), writer.pagesPerMs(phase));
        }
    }
    std::printf("  (running: until the call returned and the program ran; returned: until the call returned, median "
                "(launches) when the caller ran first, when the program did;\n   worst gap: the writer's longest gap "
                "during each launch until the child's exit, median)\n");
    std::printf("  launch / posix_spawn, median: %.3fx (not judged: the hand-over to the launcher thread)\n",
                launch[Helper].median / launch[Floor].median);

    std::printf("  launch / posix_spawn on a thread, median of all: %.3fx (not judged)\n",
                launch[Helper].median / launch[HandedFloor].median);
    returnedRatios.print("until the call returned, not judged: launch / posix_spawn on a thread");
    roundRatios.print("launch / posix_spawn on a thread");
    targets.ratio("launch / posix_spawn on a thread, median of the rounds' medians", roundRatios.median(),
                  kLaunchTarget);
    targets.atMost("writer's worst gap per launch, median", stall[Helper],
                   std::max(kStallTarget * stall[Floor], stall[Floor] + kStallSlackMs), "ms");
    return targets.finish();
}
