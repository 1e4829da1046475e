/*
 * Answers questions about processes by reading `/proc` and by sending signal 0. The searches list
 * every numeric folder and test its command line, and the waiting functions repeat a look until it
 * succeeds or a deadline passes. Processes come and go meanwhile, so each result is a snapshot and
 * a vanished process reads as empty text.
 */
#include "support/Processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

namespace velmora::testing {

namespace {

// The whole of a small /proc file; empty when the process is gone (it may
// end while being read: std::ifstream would throw then).
std::string readProcFile(int pid, const char* name) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char chunk[4096];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            if (got < 0) text.clear();  // ended mid-read (ESRCH)
            break;
        }
    }
    ::close(fd);
    return text;
}

// An exited process that its parent has not reaped yet.
bool exitedUnreaped(int pid) {
    const std::string text = readProcFile(pid, "stat");
    const auto close = text.rfind(')');
    // The name in parentheses may itself hold spaces or `)`, so the state letter is found from the
    // last one: in `42 (a) b) Z 1` it is the `Z` two places on. Empty text counts as not a zombie.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

std::string commandLineOf(int pid) { return readProcFile(pid, "cmdline"); }

std::vector<int> processesWhoseCommandLine(const std::function<bool(const std::string&)>& matches) {
    std::vector<int> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        // `matches` must cope with an empty string, which a zombie, a kernel thread or a process
        // just gone gives.
        if (matches(commandLineOf(pid))) found.push_back(pid);
    }
    return found;
}

bool processGone(int pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        // A zombie still accepts signal 0, hence the second test. A failure other than ESRCH, such
        // as EPERM, means the process exists.
        if ((::kill(pid, 0) != 0 && errno == ESRCH) || exitedUnreaped(pid)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<int> processesNaming(const std::string& marker) {
    // Arguments are separated by NUL, so a marker with a space matches only within one argument.
    // The calling process is searched too.
    std::vector<int> found = processesWhoseCommandLine(
        [&marker](const std::string& commandLine) { return commandLine.find(marker) != std::string::npos; });
    // Drops those that ended between the scan and now.
    std::erase_if(found, [](int pid) { return !processAlive(pid); });
    return found;
}

bool noProcessNaming(const std::string& marker, double seconds) {
    return noProcessFound([&marker] { return processesNaming(marker); }, seconds);
}

bool noProcessFound(const std::function<std::vector<int>()>& find, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Looks before checking the time, so even zero seconds gets one full search.
    while (!find().empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace velmora::testing
