// The child-process helper: exits reported and reaped (with pidfds and
// without), what the child holds (descriptors, signals, arguments and
// environment, with launches from several threads at once), refused
// launches, a launch leaving this process's memory alone, children that
// outlive the thread that launched them, and process groups. That a child
// dies with the application is shown with the real application (tests/e2e).
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <csignal>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/ChildProcess.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace velmora::child_process_test {

using Clock = std::chrono::steady_clock;
using velmora::testing::processGone;

// A close-on-exec pipe, closed with the test.
class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~Pipe() {
        closeWriteEnd();
        if (fds_[0] >= 0) ::close(fds_[0]);
    }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    // The parent's copy: once the child has its own, only the child holds
    // the pipe open, so reading ends when the child does.
    void closeWriteEnd() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

// What arrives on `fd` until `done(text)` holds or the writers close it; at
// most 10 s.
std::string readUntil(int fd, bool (*done)(const std::string&)) {
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done(text) && Clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}
std::string readAll(int fd) {
    return readUntil(fd, [](const std::string&) { return false; });
}
std::string readLine(int fd) {
    return readUntil(fd, [](const std::string& t) { return t.find('\n') != std::string::npos; });
}

ChildProcess::Options program(const std::string& executable, std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.environment = {{"PATH", "/usr/bin:/bin"}};
    return options;
}

std::shared_ptr<ChildProcess> launchOrFail(const ChildProcess::Options& options,
                                           ChildProcess::ExitHandler onExit = nullptr) {
    auto launched = ChildProcess::launch(options, std::move(onExit));
    EXPECT_TRUE(launched.ok()) << (launched.ok() ? "" : launched.error().message());
    return launched.ok() ? *launched : nullptr;
}

// Launches children that end in different ways, with an exit handler and
// without, and says what went wrong: each must be reported as it ended (to
// the handler too, which runs once), and be reaped, not left a zombie.
std::string problemsWithExits() {
    struct Case {
        const char* script;
        bool handler;
        ChildProcess::TerminationReason reason;
        int status;
    };
    const Case cases[] = {
        {"exit 7", true, ChildProcess::TerminationReason::Exit, 7},
        {"exit 0", false, ChildProcess::TerminationReason::Exit, 0},
        {"kill -9 $$", true, ChildProcess::TerminationReason::UncaughtSignal, SIGKILL},
        {"kill -15 $$", false, ChildProcess::TerminationReason::UncaughtSignal, SIGTERM},
    };
    std::string problems;
    for (const Case& c : cases) {
        std::mutex mutex;
        int reports = 0;
        ChildProcess::TerminationReason reported = ChildProcess::TerminationReason::Running;
        ChildProcess::ExitHandler onExit;
        if (c.handler) {
            onExit = [&](const std::shared_ptr<ChildProcess>& process) {
                std::lock_guard<std::mutex> lock(mutex);
                ++reports;
                reported = process->terminationReason();
            };
        }
        auto launched = ChildProcess::launch(program("/bin/sh", {"-c", c.script}), onExit);
        const std::string name = std::string(c.script) + (c.handler ? " (handler)" : " (no handler)");
        if (!launched.ok()) {
            problems += name + ": not launched: " + launched.error().message() + "\n";
            continue;
        }
        const auto& child = *launched;
        if (!child->waitUntilExit(10)) {
            problems += name + ": no exit reported\n";
            continue;
        }
        if (child->terminationReason() != c.reason || child->terminationStatus() != c.status) {
            problems += name + ": reported status " + std::to_string(child->terminationStatus()) + "\n";
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (reports != (c.handler ? 1 : 0) || (c.handler && reported != c.reason)) {
                problems += name + ": handler ran " + std::to_string(reports) + " times\n";
            }
        }
        errno = 0;
        if (::waitpid(child->processIdentifier(), nullptr, WNOHANG) != -1 || errno != ECHILD) {
            problems += name + ": not reaped\n";
        }
    }
    return problems;
}

TEST(ChildProcess, ExitsAreReportedAndReaped) { EXPECT_EQ(problemsWithExits(), ""); }

// Refuses pidfd_open from now on (ENOSYS, as a kernel older than 5.3 says)
// and runs problemsWithExits; exits 0 when it found none.
[[noreturn]] void exitsWithoutPidfds() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog refusePidfds = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &refusePidfds) != 0 ||
        ::syscall(SYS_pidfd_open, ::getpid(), 0) != -1 || errno != ENOSYS) {
        std::fprintf(stderr, "pidfds were not refused\n");
        std::_Exit(2);
    }
    const std::string problems = problemsWithExits();
    std::fprintf(stderr, "%s", problems.c_str());
    std::_Exit(problems.empty() ? 0 : 1);
}

// pidfds refused (an older kernel, or a sandbox's filter): the exits are
// watched another way, and still reported and reaped. In a process of its
// own, started afresh, so that the filter holds for every thread.
TEST(ChildProcess, ExitsAreReportedAndReapedWithoutPidfds) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(exitsWithoutPidfds(), ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcess, ChildHoldsExactlyTheDescriptorsAsked) {
    velmora::testing::TempDir tmp;
    // Left open across exec on purpose: the child must not get it anyway,
    // whether its number is above every number the child gets or between two.
    const int leaked = ::open((tmp.path() / "leaked").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leaked, 0);
    const int leakedBetween = ::fcntl(leaked, F_DUPFD, 20);
    ASSERT_GE(leakedBetween, 20);
    Pipe out;
    Pipe extra;
    auto options = program("/bin/ls", {"-l", "/proc/self/fd/"});
    options.descriptors = {{1, out.writeEnd()}, {3, extra.writeEnd()}, {leakedBetween + 1, extra.writeEnd()}};
    auto child = launchOrFail(options);
    ::close(leaked);
    ::close(leakedBetween);
    ASSERT_TRUE(child);
    out.closeWriteEnd();
    extra.closeWriteEnd();

    std::set<std::string> seen;
    std::istringstream listing(readAll(out.readEnd()));
    for (std::string line; std::getline(listing, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::string target = line.substr(arrow + 4);
        if (target.rfind("/proc/", 0) == 0) continue;  // ls reading the folder
        const std::string number = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
        seen.insert(number + " " + (target.rfind("pipe:", 0) == 0 ? "pipe" : target));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"0 /dev/null", "1 pipe", "2 /dev/null", "3 pipe",
                                           std::to_string(leakedBetween + 1) + " pipe"}));
    EXPECT_TRUE(child->waitUntilExit(10));
    EXPECT_EQ(child->terminationReason(), ChildProcess::TerminationReason::Exit);
    EXPECT_EQ(child->terminationStatus(), 0);
}

TEST(ChildProcess, AChildMayBeKeptFromRaisingItsPriority) {
    if (::geteuid() != 0) GTEST_SKIP() << "Only a child of root could raise its priority.";
    // A child that tries to run ahead of this process (nice -5), as root.
    for (const bool kept : {false, true}) {
        auto options = program("/bin/sh", {"-c", "renice -n -5 -p $$ >/dev/null 2>&1"});
        options.noRaisedPriority = kept;
        auto child = launchOrFail(options);
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->waitUntilExit(10));
        EXPECT_EQ(child->terminationStatus(), kept ? 1 : 0) << (kept ? "kept back" : "free");
    }
}

TEST(ChildProcess, DescriptorsMayTradePlaces) {
    // Each source sits on the other's target number: the child must still
    // get the right pipe on each.
    Pipe first;
    Pipe second;
    const int a = ::fcntl(first.writeEnd(), F_DUPFD_CLOEXEC, 40);
    const int b = ::fcntl(second.writeEnd(), F_DUPFD_CLOEXEC, 40);
    ASSERT_GE(a, 40);
    ASSERT_GE(b, 40);
    auto options = program("/bin/bash", {"-c", "echo to-a >&" + std::to_string(a) + "; echo to-b >&" + std::to_string(b)});
    options.descriptors = {{a, b}, {b, a}};
    auto child = launchOrFail(options);
    ::close(a);
    ::close(b);
    first.closeWriteEnd();
    second.closeWriteEnd();
    ASSERT_TRUE(child);
    EXPECT_EQ(readAll(first.readEnd()), "to-b\n");
    EXPECT_EQ(readAll(second.readEnd()), "to-a\n");
    EXPECT_TRUE(child->waitUntilExit(10));
}

void noteSignal(int) {}

TEST(ChildProcess, ChildStartsWithDefaultSignalsAndNothingBlocked) {
    // What this process ignores, catches or blocks is not the child's
    // business (a handler of this process would run this process's code in
    // the child).
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
    struct sigaction handle {};
    struct sigaction previousHandler {};
    handle.sa_handler = noteSignal;
    ASSERT_EQ(::sigaction(SIGHUP, &handle, &previousHandler), 0);
    sigset_t blocked;
    sigset_t before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before);

    Pipe out;
    // cat catches nothing of its own (grep would: SIGSEGV).
    auto options = program("/bin/cat", {"/proc/self/status"});
    options.descriptors = {{1, out.writeEnd()}};
    auto child = launchOrFail(options);
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::sigaction(SIGHUP, &previousHandler, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(child);
    out.closeWriteEnd();
    std::istringstream status(readAll(out.readEnd()));
    std::string signals;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
            signals += line + "\n";
        }
    }
    EXPECT_EQ(signals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nSigCgt:\t0000000000000000\n");
}

TEST(ChildProcess, LaunchesFromSeveralThreadsAtOnceEachGetTheirOwnProgram) {
    // Launches are served one at a time on one stack: each child must still
    // run with its own arguments and environment.
    constexpr int kThreads = 4;
    constexpr int kEach = 4;
    std::vector<std::string> heard(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &heard] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = std::to_string(t * kEach + i);
                Pipe out;
                auto options = program("/bin/sh", {"-c", "printf '%s %s' \"$1\" \"$MARK\"", "sh", "argument-" + id});
                options.environment.push_back({"MARK", "environment-" + id});
                options.descriptors = {{1, out.writeEnd()}};
                auto child = launchOrFail(options);
                out.closeWriteEnd();
                if (!child) continue;
                heard[t * kEach + i] = readAll(out.readEnd());
                EXPECT_TRUE(child->waitUntilExit(10));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kThreads * kEach; ++i) {
        const std::string id = std::to_string(i);
        EXPECT_EQ(heard[i], "argument-" + id + " environment-" + id);
    }
}

TEST(ChildProcess, LaunchLeavesThisProcessMemoryAlone) {
    // Pages this process has written stay its own through a launch: a
    // launch that copied this process's page tables (a fork) would leave
    // every one of them to fault on its next write, here and in each thread
    // of the application.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::size_t kPages = 4096;
    const std::size_t size = kPages * page;
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ::madvise(mapped, size, MADV_NOHUGEPAGE);
    auto* memory = static_cast<volatile char*>(mapped);
    for (std::size_t i = 0; i < kPages; ++i) memory[i * page] = 1;

    auto child = launchOrFail(program("/bin/true", {}));
    const bool ended = child && child->waitUntilExit(10);
    struct rusage before {};
    struct rusage after {};
    ::getrusage(RUSAGE_THREAD, &before);
    for (std::size_t i = 0; i < kPages; ++i) memory[i * page] = 2;
    ::getrusage(RUSAGE_THREAD, &after);
    ::munmap(mapped, size);
    ASSERT_TRUE(ended);
    EXPECT_LT(after.ru_minflt - before.ru_minflt, static_cast<long>(kPages / 4))
        << "writing " << kPages << " pages after a launch faulted";
}

TEST(ChildProcess, RefusedLaunchesSayWhy) {
    velmora::testing::TempDir tmp;
    const auto notAProgram = tmp.write("plain.txt", "not a program\n");
    struct Case {
        const char* name;
        ChildProcess::Options options;
        std::errc error;
    };
    auto withDescriptors = [](std::vector<ChildProcess::Descriptor> d) {
        auto options = program("/bin/true", {});
        options.descriptors = std::move(d);
        return options;
    };
    auto elsewhere = program("/bin/true", {});
    elsewhere.workingDirectory = "/nonexistent-velmora-folder";
    const Case cases[] = {
        {"missing program", program("/nonexistent-velmora-program", {}), std::errc::no_such_file_or_directory},
        {"not a program", program(notAProgram.string(), {}), std::errc::permission_denied},
        {"missing working folder", elsewhere, std::errc::no_such_file_or_directory},
        {"negative child number", withDescriptors({{-1, 0}}), std::errc::invalid_argument},
        {"negative descriptor", withDescriptors({{3, -1}}), std::errc::invalid_argument},
        {"child number twice", withDescriptors({{3, 0}, {3, 1}}), std::errc::invalid_argument},
        {"closed descriptor", withDescriptors({{3, 1000}}), std::errc::bad_file_descriptor},
    };
    for (const auto& c : cases) {
        auto launched = ChildProcess::launch(c.options, nullptr);
        ASSERT_FALSE(launched.ok()) << c.name;
        EXPECT_EQ(launched.error(), std::make_error_code(c.error)) << c.name << ": " << launched.error().message();
    }
}

TEST(ChildProcess, ChildOutlivesTheThreadThatLaunchedIt) {
    // Start-up and restart threads end; their children must not.
    std::shared_ptr<ChildProcess> child;
    std::thread([&] { child = launchOrFail(program("/bin/sleep", {"30"})); }).join();
    ASSERT_TRUE(child);
    EXPECT_FALSE(processGone(child->processIdentifier(), 0.3)) << "the child died with its launching thread";
    EXPECT_TRUE(child->isRunning());
    child->kill();
    ASSERT_TRUE(child->waitUntilExit(10));
    EXPECT_EQ(child->terminationReason(), ChildProcess::TerminationReason::UncaughtSignal);
    EXPECT_EQ(child->terminationStatus(), SIGKILL);
}

TEST(ChildProcess, OwnProcessGroupIsSignalledAsAWhole) {
    Pipe out;
    auto options = program("/bin/sh", {"-c", "sleep 30 & echo $!; wait"});
    options.descriptors = {{1, out.writeEnd()}};
    options.newProcessGroup = true;
    std::atomic<int> reports{0};
    auto child = launchOrFail(options, [&](const std::shared_ptr<ChildProcess>&) { ++reports; });
    ASSERT_TRUE(child);
    out.closeWriteEnd();
    const int grandchild = std::atoi(readLine(out.readEnd()).c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::getpgid(child->processIdentifier()), child->processIdentifier());
    EXPECT_EQ(::getpgid(grandchild), child->processIdentifier());

    child->terminate();
    ASSERT_TRUE(child->waitUntilExit(10));
    EXPECT_EQ(reports.load(), 1);
    EXPECT_TRUE(processGone(grandchild, 5)) << "the rest of the group stayed";
}

// A program that ends by itself while its own helpers run on: with
// `endGroupWithChild` they go with it; without, they stay.
TEST(ChildProcess, GroupEndsWithItsLeaderWhenAsked) {
    for (bool endGroup : {true, false}) {
        Pipe out;
        auto options = program("/bin/sh", {"-c", "sleep 30 & echo $!"});
        options.descriptors = {{1, out.writeEnd()}};
        options.newProcessGroup = true;
        options.endGroupWithChild = endGroup;
        auto child = launchOrFail(options, nullptr);
        ASSERT_TRUE(child);
        out.closeWriteEnd();
        const int helper = std::atoi(readLine(out.readEnd()).c_str());
        ASSERT_GT(helper, 0);
        ASSERT_TRUE(child->waitUntilExit(10));
        EXPECT_EQ(child->terminationReason(), ChildProcess::TerminationReason::Exit);
        if (endGroup) {
            EXPECT_TRUE(processGone(helper, 5)) << "the helper outlived its program";
        } else {
            EXPECT_FALSE(processGone(helper, 0.3)) << "only asked-for groups end with their leader";
            ::kill(helper, SIGKILL);
        }
    }
}

}  // namespace velmora::child_process_test
