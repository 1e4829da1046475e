/*
 * Sets up and tears down what a sidecar test needs on disk and in the process. SetUp writes a
 * bundle, makes it the main one and creates a supervisor whose events flow into an EventLog;
 * startReady then launches the sidecar, and TearDown stops it and checks each process id collected
 * on the way. EventLog and FakeListener guard their lists with a mutex of their own and hand out
 * copies, so a test can read while another thread appends.
 */
#include "sidecar/SidecarTestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/Bundle.h"
#include "support/BundleRuntime.h"

namespace velmora::sidecar_test {

void writeBundle(const fs::path& root, const BundleSpec& spec) {
    std::error_code ec;
    // Starting from nothing lets a test call this more than once: copy_file and create_symlink
    // below throw when their target exists.
    fs::remove_all(root, ec);
    fs::create_directories(root / "Resources" / "runtime");
    fs::create_directories(root / "Resources" / "desktop-agent");
    std::ofstream plist(root / "Info.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          << "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
          << "<plist version=\"1.0\">\n<dict>\n"
          << "  <key>CFBundleIdentifier</key>\n  <string>" << spec.identifier << "</string>\n";
    for (const auto& [key, value] : spec.booleans) {
        plist << "  <key>" << key << "</key>\n  <" << (value ? "true" : "false") << "/>\n";
    }
    for (const auto& [key, value] : spec.strings) {
        plist << "  <key>" << key << "</key>\n  <string>" << value << "</string>\n";
    }
    plist << "</dict>\n</plist>\n";
    plist.close();
    fs::copy_file(testing::bundleNodeRuntime(), root / "Resources" / "runtime" / "node");
    if (spec.withScript) {
        fs::create_symlink(VELMORA_TEST_SIDECAR_SCRIPT, root / "Resources" / "desktop-agent" / "sidecar.cjs");
    }
}

void writeScenario(const fs::path& applicationSupport, const Json& scenario) {
    const fs::path file = applicationSupport / "sidecar-scenario.json";
    std::error_code ec;
    if (scenario.is_object() && scenario.empty()) {
        fs::remove(file, ec);
        return;
    }
    fs::create_directories(applicationSupport, ec);
    // The temporary file sits in the same folder, so the rename swaps it in as one step and a
    // reader sees the old scenario or the new one, not half of one. The inner block closes the
    // stream first, which flushes the text.
    const fs::path temp = applicationSupport / ".sidecar-scenario.tmp";
    {
        std::ofstream out(temp);
        out << scenario.dump();
    }
    fs::rename(temp, file);
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

unsigned modeOf(const fs::path& p) {
    // Zeroed so that a failed lstat yields mode 0. EXPECT is used because ASSERT cannot return
    // from a function with a result.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void EventLog::record(const Json& event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stamped under the lock, so the times in the list never run backwards.
        entries_.push_back({event, steadySeconds()});
    }
    changed_.notify_all();
}

std::vector<EventLog::Entry> EventLog::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<Json> EventLog::ofKind(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& e : entries()) {
        if (e.event.value("kind", "") == kind) out.push_back(e.event);
    }
    return out;
}

std::vector<Json> EventLog::lifecycle() const {
    std::vector<Json> out;
    for (const auto& e : entries()) {
        // An event without a kind reads as an empty string and is kept.
        if (e.event.value("kind", "") != "runtime_stage") out.push_back(e.event);
    }
    return out;
}

std::size_t EventLog::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void EventLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

bool EventLog::waitFor(const std::function<bool(const std::vector<Entry>&)>& done, double seconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with mutex_ held, so it must not call back into this log. It is tried
    // before the first wait, and a timeout returns its last answer.
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(entries_); });
}

bool EventLog::waitForKind(const std::string& kind, std::size_t count, double seconds) const {
    return waitFor(
        [&](const std::vector<Entry>& all) {
            // Counts from the start of the list, so events recorded before the call count too;
            // call clear() first to wait for new ones.
            std::size_t n = 0;
            for (const auto& e : all) {
                if (e.event.value("kind", "") == kind) ++n;
            }
            return n >= count;
        },
        seconds);
}

FakeListener::FakeListener(const fs::path& socketPath, std::function<std::string(const std::string&)> reply)
    : path_(socketPath), reply_(std::move(reply)) {
    std::error_code ec;
    fs::create_directories(socketPath.parent_path(), ec);
    ::unlink(socketPath.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        throw std::runtime_error("fake listener could not listen");
    }
    // Started last, because run() uses fd_ and wakeFds_ straight away.
    thread_ = std::thread([this] { run(); });
}

FakeListener::~FakeListener() {
    // run() polls without a timeout, so this byte is what ends it. A client that is connected but
    // has sent no line feed still holds up the join until it closes or finishes the line.
    if (wakeFds_[1] >= 0) {
        char b = 0;
        (void)!::write(wakeFds_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, wakeFds_[0], wakeFds_[1]}) {
        if (fd >= 0) ::close(fd);
    }
    ::unlink(path_.c_str());
}

std::vector<std::string> FakeListener::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void FakeListener::run() {
    while (true) {
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string line;
        char buf[65536];
        while (true) {
            ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
            auto lf = line.find('\n');
            // Anything after the first line feed is dropped: "a\nb" is recorded as "a". Without
            // one, whatever came before the close is the line, possibly empty.
            if (lf != std::string::npos) {
                line.resize(lf);
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the reply goes out, so a client that has its answer finds its
            // request in lines().
            lines_.push_back(line);
        }
        std::string out = reply_(line);
        std::size_t sent = 0;
        while (sent < out.size()) {
            // send may take only part of the text, hence the loop; MSG_NOSIGNAL turns a closed
            // peer into an error instead of a SIGPIPE that would end the test program.
            ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(client);
    }
}

void expectFailedStage(const EventLog& events, const std::string& code, std::vector<Json>* stages) {
    auto all = events.ofKind("runtime_stage");
    // Returns from this function only, before all[1] is touched and with `stages` left as it was.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["state"], "failed");
    EXPECT_EQ(all[1]["code"], code);
    if (stages) *stages = std::move(all);
}

void SidecarTest::SetUp() {
    bundle_ = tmp_.path() / "b";
    support_ = tmp_.path() / "s";
    useBundle(BundleSpec{});
    makeSupervisor();
}

void SidecarTest::TearDown() {
    if (supervisor_) {
        trackPid();
        supervisor_->stop();
        supervisor_.reset();
    }
    for (int pid : pids_) {
        EXPECT_TRUE(processGone(pid)) << "sidecar process " << pid << " outlived its test";
        // The check above has already waited; this one only looks, and kills a leftover so that it
        // cannot disturb later tests.
        if (!processGone(pid, 0)) ::kill(pid, SIGKILL);
    }
    Bundle::overrideMain(std::nullopt);
}

void SidecarTest::useBundle(const BundleSpec& spec) {
    writeBundle(bundle_, spec);
    auto bundle = Bundle::at(bundle_);
    ASSERT_TRUE(bundle.ok()) << bundle.error().message;
    Bundle::overrideMain(*bundle);
}

void SidecarTest::makeSupervisor() {
    if (supervisor_) {
        trackPid();
        supervisor_.reset();
    }
    auto made = DesktopAgentSidecarSupervisor::create(support_);
    ASSERT_TRUE(made.ok()) << made.error().code << ": " << made.error().message;
    supervisor_ = *made;
    // Captures the shared log, not the fixture, so a late event still has somewhere valid to go.
    supervisor_->setOnEvent([log = events_](const Json& e) { log->record(e); });
}

void SidecarTest::startReady() {
    auto started = supervisor_->start();
    ASSERT_TRUE(started.ok()) << started.error().code << ": " << started.error().message;
    // Before the wait, so a process that starts but never gets ready is checked in TearDown too.
    trackPid();
    auto ready = supervisor_->waitUntilReady(kWaitBoundSeconds);
    ASSERT_TRUE(ready.ok()) << ready.error().code << ": " << ready.error().message;
}

int SidecarTest::trackPid() {
    if (!supervisor_) return -1;
    auto pid = supervisor_->processIdentifier();
    if (!pid) return -1;
    pids_.insert(*pid);
    return *pid;
}

void SidecarTest::trackPid(int pid) {
    // Drops the -1 that healthPid passes on when the reply has no pid; in TearDown kill(-1) would
    // signal every process the user may signal.
    if (pid > 0) pids_.insert(pid);
}

int SidecarTest::healthPid() {
    auto health = supervisor_->request("health", Json::object(), kWaitBoundSeconds);
    if (!health.ok()) {
        ADD_FAILURE() << "health failed: " << health.error().code;
        return -1;
    }
    int pid = health->value("pid", -1);
    trackPid(pid);
    return pid;
}

}  // namespace velmora::sidecar_test
