/*
 * Runs the application under test in a process group of its own and watches it from outside,
 * through the HTTP posts of its pages, its X windows, its log and /proc. makeTestBundle gives the
 * executable and isolatedHome the environment that AppProcess can start with. Pages post to
 * ReportServer, whose handlers fill a queue under a mutex, and takeReport empties it from the
 * test's side. The window helpers run command-line tools through runCommand, and those that wait
 * repeat their question with eventually(). AppProcess::stop() ends a process's life here: it reaps
 * the leader, whose pid names the group that the other methods look up or signal.
 */
#include "AppHarness.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace velmora::e2e {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, with no error. stacks() relies on this for
// processes that end while it walks /proc.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Starts argv[0], looked up in PATH, with its standard output on a pipe and its errors dropped.
// argv must hold at least the program's name. On success the caller owns both results: it has to
// reap the pid and close the descriptor. The parent's copy of the write end is closed here,
// otherwise a reader would wait for an end of file that can't come.
SpawnedCommand spawnCommand(const std::vector<std::string>& argv, bool nonBlockingOutput) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | (nonBlockingOutput ? O_NONBLOCK : 0)) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's ends are close-on-exec, but the copy made by dup2 isn't, so the child keeps its
    // standard output and no stray pipe end.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return {};
    }
    return {pid, pipeFds[0]};
}

// Gives what the command printed. Its exit status is dropped, so a command that failed and one
// that printed nothing look the same. There is no time limit here; callers that need one put
// "timeout" in front of the command.
std::string runCommand(const std::vector<std::string>& argv) {
    const SpawnedCommand command = spawnCommand(argv);
    if (command.pid < 0) return {};
    std::string out;
    char buffer[4096];
    // Read to the end before waiting for the exit: a child that fills the pipe blocks until
    // someone reads, and waiting first would then hang both sides.
    ssize_t n;
    while ((n = ::read(command.output, buffer, sizeof buffer)) > 0) out.append(buffer, std::size_t(n));
    int status = 0;
    ::waitpid(command.pid, &status, 0);
    ::close(command.output);
    return out;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Seconds a test may spend waiting, taken from its time-out less a reserve. 300 keeps back 50 and
// gives 250; 120 keeps back the minimum of 40 and gives 80; 60 keeps back half and gives 30. A
// variable that is unset, not a number or not positive gives 200.
std::chrono::seconds testHangGuard() {
    const char* timeout = std::getenv("VELMORA_TEST_TIMEOUT_SECONDS");
    const long seconds = timeout ? std::strtol(timeout, nullptr, 10) : 0;
    if (seconds <= 0) return std::chrono::seconds(200);
    // The stacks of a test that waited in vain, the quit and the clean-up
    // after the last wait need a sixth of it, and at least 40 s (or half of
    // a TIMEOUT shorter than 80 s).
    return std::chrono::seconds(seconds - std::min(std::max(40L, seconds / 6), seconds / 2));
}

namespace {
// Borrowed, not owned: the guard must outlive the HangGuardInEffect that put it here. Atomic, so
// that other threads may ask for the time left.
std::atomic<const testing::HangGuard*> guardInEffect{nullptr};
}  // namespace

HangGuardInEffect::HangGuardInEffect(const testing::HangGuard& guard) { guardInEffect = &guard; }
// Clears the pointer instead of restoring an earlier one, so two of these must not be nested: the
// inner one's end would leave the outer without its guard.
HangGuardInEffect::~HangGuardInEffect() { guardInEffect = nullptr; }

// Outside the life of a HangGuardInEffect the fixed kWaitBound stands in for the time left.
std::chrono::milliseconds hangGuardLeft() {
    const testing::HangGuard* guard = guardInEffect;
    return guard ? guard->left() : std::chrono::milliseconds(kWaitBound);
}

// Polls about every 50 ms. A probe that is running isn't interrupted, so a slow one can carry the
// wait past the time-out.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (probe()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline: a condition met during the final sleep still counts, and a
    // time-out of zero still probes once.
    return probe();
}

// Copies the built bundle into the test's folder, puts the test's own pages in place of the web
// folder and returns the path of the executable to start. otherFiles are written last, with paths
// relative to the bundle, so they can add to what was copied.
fs::path makeTestBundle(const testing::TempDir& temp, const std::map<std::string, std::string>& webFiles,
                        const std::map<std::string, std::string>& otherFiles, const std::string& executable) {
    // The other executable is left out: it is large and nothing starts it.
    const fs::path destination = temp / kTestBundle;
    fs::create_directories(destination);
    for (const auto& entry : fs::directory_iterator(VELMORA_BUILT_BUNDLE)) {
        const std::string name = entry.path().filename().string();
        if ((name == kApplication || name == kEchoShell) && name != executable) continue;
        // Links are copied as links rather than followed, which keeps the bundle's layout as it
        // was built.
        fs::copy(entry.path(), destination / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    const std::string web = std::string(kTestBundle) + "/Resources/web";
    // The built pages go completely, so a page can load just what the test gave in webFiles.
    fs::remove_all(temp / web);
    fs::create_directories(temp / web);
    for (const auto& [name, content] : webFiles) temp.write(web + "/" + name, content);
    for (const auto& [name, content] : otherFiles) temp.write(std::string(kTestBundle) + "/" + name, content);
    return destination / executable;
}

// Only the home itself is created; the three XDG folders are merely named. Given to AppProcess,
// these variables replace the ones of the same name from the test's own environment.
std::map<std::string, std::string> isolatedHome(const fs::path& home) {
    fs::create_directories(home);
    return {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
    };
}

// The handlers run on the server's threads while the test's thread reads, so reports_, progress_
// and pages_ are touched under mutex_ alone.
ReportServer::ReportServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
        response.set_header("Access-Control-Allow-Origin", "*");
        // A body that isn't JSON is dropped, yet the page still gets the same answer; the test
        // then notices it by the report that doesn't arrive.
        if (auto value = json::parse(request.body)) {
            std::lock_guard lock(mutex_);
            reports_.push_back(std::move(*value));
            changed_.notify_all();
        }
        response.set_content("{}", "application/json");
    });
    server_->Post("/progress", [this](const httplib::Request& request, httplib::Response& response) {
        response.set_header("Access-Control-Allow-Origin", "*");
        {
            std::lock_guard lock(mutex_);
            // Holds the latest note alone, cut to 4096 bytes.
            progress_ = request.body.substr(0, 4096);
        }
        response.set_content("{}", "application/json");
    });
    server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        // Readable from the application's own pages too, which wait for a
        // page the test serves once it has seen something.
        response.set_header("Access-Control-Allow-Origin", "*");
        std::lock_guard lock(mutex_);
        // Looked up at request time, so a page added while the server runs is found from then on;
        // before that its path answers 404.
        const auto found = pages_.find(request.path);
        if (found == pages_.end()) {
            response.status = 404;
            return;
        }
        response.set_content(found->second, "text/html; charset=utf-8");
    });
    // Binding before the thread starts means the port is known as soon as the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The socket listens from here on; connections wait for the accept loop.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ReportServer::~ReportServer() {
    // stop() ends the accept loop, which lets join() return. The thread has to be gone before the
    // members are destroyed, because its handlers use them through `this`.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void ReportServer::addPage(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
}

// Hands out reports in the order they came, one a call, and nullopt when none came in time. The
// condition is checked before waiting too, so a report that arrived before the call isn't missed.
std::optional<Json> ReportServer::takeReport(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return !reports_.empty(); })) return std::nullopt;
    Json report = std::move(reports_.front());
    reports_.erase(reports_.begin());
    return report;
}

std::string ReportServer::lastProgress() {
    std::lock_guard lock(mutex_);
    return progress_;
}

AppProcess::AppProcess(const fs::path& executable, const fs::path& logFile,
                       const std::map<std::string, std::string>& environment,
                       const std::vector<std::string>& arguments)
    : logFile_(logFile) {
    // Everything the child needs is built before fork: the test has threads.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Inherited variables that the test sets itself are left out, so that no name stands twice
        // in the child's environment.
        if (!environment.count(text.substr(0, text.find('=')))) variables.push_back(text);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken once the list is complete: a later push_back could move the strings and
    // leave earlier pointers dangling.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string program = executable.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    // Between fork and exec the child makes just plain system calls. Another thread may have held
    // the allocator's lock at the fork, and in the child nobody would release it.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // A test process that is ended (its ctest time-out) takes the
        // application with it instead of leaving its windows on the display.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no signal would come; a
        // changed parent pid shows that.
        if (::getppid() != parent) ::_exit(127);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // either side may win the race
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
}

AppProcess::~AppProcess() { stop(std::chrono::seconds(3)); }

// Keeps the outcome in status_ and ending_ the first time it sees the process ended; later calls
// answer from there. An exit with 3 is stored as 3, an end by SIGKILL as 128 + 9 = 137.
bool AppProcess::running() {
    if (pid_ <= 0 || status_) return false;
    // Looks without reaping: the group id stays ours until stop() reaps it.
    siginfo_t info{};
    // With WNOHANG waitid also returns 0 when nothing has ended yet; si_pid then stays 0, which is
    // why it is compared.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        ending_ = info.si_code == CLD_EXITED ? "exited with status " + std::to_string(info.si_status)
                                             : "ended by signal " + std::to_string(info.si_status) + " (" +
                                                   ::strsignal(info.si_status) + ")";
        return false;
    }
    return true;
}

std::string AppProcess::state() {
    if (running()) return "running";
    return ending_.empty() ? "not running" : ending_;
}

// Hits the application alone, not its group, so its helpers live on as they would after a real
// crash until stop() clears them.
void AppProcess::crash() {
    if (running()) ::kill(pid_, SIGKILL);
}

// Asks without waiting; running() or stop() tells what became of it.
void AppProcess::requestQuit() {
    if (running()) ::kill(pid_, SIGTERM);
}

// Returns the exit status if the application ended by itself or within the time-out after SIGTERM,
// and nullopt if it had to be killed. Once reaped, further calls signal nothing and return the
// stored status.
std::optional<int> AppProcess::stop(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;
    if (running()) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Taken before the group is killed, so that a forced end isn't reported as a quit.
    const std::optional<int> quitStatus = status_;
    // Whatever is left of the group (the application itself when it did not
    // quit, helpers that outlived it) goes now; then the leader is reaped.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (!status_) {
        status_ = 128 + SIGKILL;
        ending_ = "killed after the wait";
    }
    // From here on the number may belong to a stranger's process; -1 keeps the other methods from
    // signalling or inspecting it.
    pid_ = -1;
    return quitStatus;
}

std::string AppProcess::log() const { return readFile(logFile_); }

// The budget covers the whole group, not each process: one deadline is set at the start and later
// processes get what is left.
std::string AppProcess::stacks(std::chrono::seconds budget) const {
    if (pid_ <= 0) return "(the application is not running)\n";
    const auto end = std::chrono::steady_clock::now() + budget;
    // The application itself first, then the rest of its group.
    std::vector<std::string> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // /proc/<pid>/stat: "pid (comm) state ppid pgrp ...", comm may hold
        // spaces and parentheses.
        const std::string stat = readFile(entry.path() / "stat");
        // The last parenthesis ends the name: in "812 (a) b) S 1 800" the fields after it are S, 1
        // and 800, and the third is the process group.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        pid_t leader = 0;
        fields >> state >> parent >> leader;
        // Zombies are skipped, as they have no threads left to show.
        if (leader != pid_ || state == "Z") continue;
        members.insert(name == std::to_string(pid_) ? members.begin() : members.end(), name);
    }
    std::string out;
    for (const std::string& name : members) {
        const std::string comm = firstLine(readFile(fs::path("/proc") / name / "comm"));
        out += "--- process " + name + " (" + comm + ")\n";
        // Rounded down to whole seconds. Less than one must not reach the command, since "timeout
        // 0" means no limit at all.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now());
        if (comm.rfind("chrom", 0) == 0) {
            out += "(Chromium's: not taken)\n";
        } else if (left.count() < 1) {
            out += "(not taken: the time for stacks is spent)\n";
        } else {
            // gdb attaches and detaches; the bound keeps a slow or stuck
            // attach from holding the test past its report.
            const std::string trace = runCommand({"timeout", std::to_string(left.count()), "gdb", "-nx", "-batch",
                                                  "-p", name, "-ex", "thread apply all bt"});
            out += trace.empty() ? "(no stacks: is gdb installed, or was it too slow?)\n" : trace;
        }
    }
    return out.empty() ? "(no process of the application's group runs)\n" : out;
}

// Counts pixels near a 0xRRGGBB colour. The tolerance holds for each channel by itself: 0x336699
// with 2 accepts red from 49 to 53, green from 100 to 104 and blue from 151 to 155.
std::size_t Screenshot::count(unsigned colour, int tolerance) const {
    const int r = static_cast<int>((colour >> 16) & 0xff);
    const int g = static_cast<int>((colour >> 8) & 0xff);
    const int b = static_cast<int>(colour & 0xff);
    std::size_t matches = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        if (std::abs(rgb[i] - r) <= tolerance && std::abs(rgb[i + 1] - g) <= tolerance &&
            std::abs(rgb[i + 2] - b) <= tolerance) {
            ++matches;
        }
    }
    return matches;
}

std::optional<Screenshot> captureScreen(const fs::path& scratchFile) {
    std::error_code ignored;
    // An earlier picture must not be taken for the new one if the capture fails.
    fs::remove(scratchFile, ignored);
    const std::string command =
        "timeout 10 import -silent -window root -depth 8 'ppm:" + scratchFile.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    const std::string data = readFile(scratchFile);
    // Binary PPM: "P6" width height maxval, one whitespace, then RGB bytes.
    std::istringstream header(data);
    std::string magic;
    Screenshot shot;
    int maxValue = 0;
    header >> magic >> shot.width >> shot.height >> maxValue;
    if (magic != "P6" || shot.width <= 0 || shot.height <= 0 || maxValue != 255) return std::nullopt;
    // After "P6\n640 480\n255" the stream stands at 14; the one whitespace makes the pixels start
    // at 15, and 640 * 480 * 3 = 921600 bytes follow.
    const auto offset = static_cast<std::size_t>(header.tellg()) + 1;
    const auto size = static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 3;
    // A file cut short is refused, so rgb holds three bytes for each pixel of width by height.
    if (data.size() < offset + size) return std::nullopt;
    shot.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(offset),
                    data.begin() + static_cast<std::ptrdiff_t>(offset + size));
    return shot;
}

void focusWindow(const std::string& id, std::chrono::milliseconds timeout) {
    // Rounded up past the next second, 2500 ms to 3 and 0 to 1, because a limit of 0 would switch
    // "timeout" off.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count() + 1;
    runCommand({"timeout", std::to_string(seconds), "xdotool", "windowfocus", "--sync", id});
}

std::string transientFor(const std::string& id) {
    const std::string out = runCommand({"xprop", "-id", id, "WM_TRANSIENT_FOR"});
    const auto hash = out.find("# ");
    if (hash == std::string::npos) return "";
    // xprop prints the id in hexadecimal while xdotool's searches print decimal. 0x1e00003 becomes
    // "31457283", which can be compared with the ids the other helpers return.
    return std::to_string(std::stoul(out.substr(hash + 2), nullptr, 16));
}

std::string awaitVisibleWindow(const std::string& title, std::chrono::milliseconds timeout) {
    std::string id;
    eventually(
        [&] {
            // The title is used as a regular expression, anchored at both ends so that longer
            // titles don't match. If several windows match, the first one listed is taken.
            id = firstLine(runCommand({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
            return !id.empty();
        },
        timeout);
    return id;
}

// `main` is compared as text, so it must be a decimal id as xdotool prints it.
std::vector<std::string> otherAppWindows(const std::string& main) {
    std::vector<std::string> ids;
    std::istringstream out(runCommand({"xdotool", "search", "--onlyvisible", "--class", "velmora-desktop"}));
    for (std::string id; std::getline(out, id);) {
        if (!id.empty() && id != main) ids.push_back(id);
    }
    return ids;
}

std::string awaitPanel(const std::string& main, std::chrono::milliseconds timeout) {
    std::string panel;
    eventually(
        [&] {
            const auto ids = otherAppWindows(main);
            // Exactly one other window counts as the panel. With two or more the wait goes on,
            // since there is no telling which is meant, and an empty string comes back if that
            // lasts to the end.
            panel = ids.size() == 1 ? ids.front() : "";
            return !panel.empty();
        },
        timeout);
    return panel;
}

// Hidden counts as gone, just like destroyed: for a destroyed window xwininfo prints no map state
// on its standard output.
bool awaitWindowGone(const std::string& id, std::chrono::milliseconds timeout) {
    return eventually(
        [&] { return runCommand({"xwininfo", "-id", id}).find("Map State: IsViewable") == std::string::npos; },
        timeout);
}

// Gives the keys, then the typed text and Return if there is any, and returns true once the window
// is gone. While the window stays the whole answer is repeated, so it has to be one that may be
// given twice.
bool answerWindow(const std::string& id, const std::vector<std::string>& keys, const std::string& typed) {
    // Given again every 2 s (a pace, not a bound) until what is left of the
    // test's hang guard runs out.
    do {
        // The keys go to whichever window has the focus, not to an id, so the focus is set again
        // in each round.
        focusWindow(id);
        std::vector<std::string> argv{"xdotool", "key", "--clearmodifiers"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        runCommand(argv);
        if (!typed.empty()) {
            runCommand({"xdotool", "type", "--delay", "10", typed});
            runCommand({"xdotool", "key", "--clearmodifiers", "Return"});
        }
        // Near the end the pause shrinks to what is left: with 500 ms to go it waits 500 ms, not 2
        // s.
        if (awaitWindowGone(id, std::min<std::chrono::milliseconds>(std::chrono::seconds(2), hangGuardLeft()))) {
            return true;
        }
    } while (hangGuardLeft().count() > 0);
    return false;
}

// One line per visible window, its id and its title, for messages about a test that waited in
// vain.
std::string describeAppWindows() {
    std::string out;
    std::istringstream ids(runCommand({"xdotool", "search", "--onlyvisible", "--class", "velmora-desktop"}));
    for (std::string id; std::getline(ids, id);) {
        if (!id.empty()) out += id + ": " + firstLine(runCommand({"xdotool", "getwindowname", id})) + "\n";
    }
    return out.empty() ? "(no visible window of the application)\n" : out;
}

}  // namespace velmora::e2e
