/*
 * Runs a dbus-daemon as a direct child and learns its address through a pipe. `start()` makes a
 * scratch folder, writes the configuration, forks, and reads one line from the daemon; `stop()`
 * ends the child and removes the folder. Both work through `pid_` and `dir_`, which `stop()`
 * resets, so calling it again does nothing.
 */
#include "support/PrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velmora::testing {
namespace {

constexpr char kDaemon[] = "/usr/bin/dbus-daemon";

// With `unix:dir=` the daemon picks a socket name of its own inside `dir`, so buses of parallel
// tests do not collide.
std::string configFor(const std::string& dir) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + dir + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

bool PrivateBus::start(double timeoutSeconds) {
    char tmpl[] = "/tmp/velmora-bus.XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "mkdtemp failed";
        return false;
    }
    // Set before anything else can fail, so `stop()` removes the folder after an early return too.
    dir_ = tmpl;
    const std::string configPath = dir_ + "/bus.conf";
    {
        std::ofstream config(configPath);
        config << configFor(dir_);
        if (!config) {
            error_ = "cannot write the bus configuration";
            return false;
        }
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    const std::string configArg = "--config-file=" + configPath;
    // The daemon's own warnings (it cannot raise its fd limit unprivileged)
    // are noise in test output.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        if (devNull >= 0) close(devNull);
        close(fds[0]);
        close(fds[1]);
        error_ = "fork failed";
        return false;
    }
    if (pid == 0) {
        // The kernel ties this signal to the thread that forked, so `start()` belongs on a thread
        // that outlives the bus.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before `prctl` took effect, no signal would come; a changed parent id
        // reveals that.
        if (getppid() != parent) _exit(127);
        // The write end becomes fd 3, inherited by the daemon.
        if (devNull >= 0) dup2(devNull, 2);
        // `dup2` onto the same number does nothing and would leave close-on-exec set, so the flag
        // is cleared by hand.
        if (fds[1] == 3) {
            if (fcntl(3, F_SETFD, 0) != 0) _exit(127);
        } else if (dup2(fds[1], 3) < 0) {
            _exit(127);
        }
        execl(kDaemon, kDaemon, configArg.c_str(), "--print-address=3", "--nofork", "--nopidfile",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    if (devNull >= 0) close(devNull);
    // With the parent's copy closed, a daemon that exits early gives end of file at once instead
    // of a wait until the deadline.
    close(fds[1]);

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupting signal both go round again, where the time left is worked
        // out anew.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    const auto end = line.find('\n');
    if (end == std::string::npos || end == 0) {
        error_ = "dbus-daemon gave no address";
        stop();
        return false;
    }
    address_ = line.substr(0, end);
    return true;
}

void PrivateBus::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        bool reaped = false;
        // Up to 200 rounds of 10 ms give the daemon about 2 s to end after SIGTERM before it is
        // killed.
        for (int i = 0; i < 200 && !reaped; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                reaped = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!reaped) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // Once reaped, the id may be reused by the system, so it must not be signalled again.
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ec;
        // The `error_code` form does not throw on a failed removal, which matters because the
        // destructor comes through here.
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

}  // namespace velmora::testing
