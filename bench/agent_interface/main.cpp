// External agent interface: the round trip of one request on "native.sock"
// (connect, write one line, read the reply, close) through the host to a web
// view that answers at once, as a median over many requests, beside a floor
// measured in the same run: a bare unix-socket server of the same shape as
// the host's, whose listening thread accepts and reads one line of the same
// size and hands it to a second thread (the host hands each request to the
// main thread, where the page is), which writes it back and closes. The two
// alternate, request by request.
//
//   bench_agent_interface [requests]      (at least 2000; default 2000)
//
// Uses the built bundle's stand-ins (the gateway runs, as in the
// application) and throwaway folders under /tmp. Target: median within
// 2 x the floor's median (the host parses, checks and answers each request
// as JSON through the page; on two CPUs it takes about 1.6 x).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Stats.h"
#include "agent_interface/DesktopAutomationHost.h"
#include "base/Dispatch.h"
#include "base/Url.h"
#include "support/NullPlatform.h"
#include "support/TempDir.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Shows the bundled page and answers every call at once (on the main queue,
// as the platform does).
class InstantWebView final : public testing::NullWebView {
public:
    explicit InstantWebView(std::string url) : url_(std::move(url)) {}
    std::string currentUrl() const override { return url_; }
    void callAsyncFunction(const std::string&, const Json& arguments,
                           std::function<void(Result<std::string>)> completion) override {
        if (!completion) return;
        const Json* request = arguments.is_object() && arguments.contains("request") ? &arguments["request"] : nullptr;
        std::string answer = R"({"ok":true,"requestId":)" +
                             (request && request->contains("requestId") ? (*request)["requestId"].dump() : "null") + "}";
        dispatch::main().async([completion = std::move(completion), answer = std::move(answer)] { completion(answer); });
    }

private:
    std::string url_;
};

int connectTo(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request: connect, write the line, read to the end. Microseconds, or a
// negative value when the exchange failed.
double roundTrip(const fs::path& path, const std::string& line) {
    const auto started = Clock::now();
    const int fd = connectTo(path);
    if (fd < 0) return -1;
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return -1;
    }
    char chunk[4096];
    std::size_t total = 0;
    ssize_t got = 0;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) total += static_cast<std::size_t>(got);
    ::close(fd);
    if (total == 0) return -1;
    return bench::microsSince(started);
}

// The floor's two threads: the listening one accepts and reads one line,
// the answering one writes it back and closes.
class EchoServer {
public:
    explicit EchoServer(int listener)
        : listener_(listener), listening_([this] { listen(); }), answering_([this] { answer(); }) {}
    ~EchoServer() {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        ready_.notify_all();
        answering_.join();
        ::shutdown(listener_, SHUT_RDWR);
        listening_.join();
    }

private:
    void listen() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                std::lock_guard guard(lock_);
                if (stop_) return;
                continue;
            }
            std::string line;
            char chunk[16384];
            ssize_t got = 0;
            while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
                line.append(chunk, static_cast<std::size_t>(got));
                if (std::memchr(chunk, '\n', static_cast<std::size_t>(got))) break;
            }
            {
                std::lock_guard guard(lock_);
                waiting_.emplace_back(fd, std::move(line));
            }
            ready_.notify_one();
        }
    }
    void answer() {
        std::unique_lock guard(lock_);
        for (;;) {
            ready_.wait(guard, [&] { return stop_ || !waiting_.empty(); });
            if (stop_) break;
            auto [fd, line] = std::move(waiting_.front());
            waiting_.pop_front();
            guard.unlock();
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            ::close(fd);
            guard.lock();
        }
        for (auto& [fd, line] : waiting_) ::close(fd);
    }

    int listener_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::pair<int, std::string>> waiting_;
    bool stop_ = false;
    std::thread listening_;
    std::thread answering_;
};

struct Figures {
    double median = 0;
    double p95 = 0;
    int failures = 0;
};

Figures figuresOf(std::vector<double> samples, int failures) {
    const bench::Figures figures = bench::figures(std::move(samples));
    return {figures.median, figures.p95, failures};
}

// Host and floor requests alternate, so that whatever else the machine does
// weighs on both alike.
void measure(const fs::path& host, const fs::path& floor, const std::string& line, int requests, Figures& hostFigures,
             Figures& floorFigures) {
    std::vector<double> hostSamples;
    std::vector<double> floorSamples;
    int hostFailures = 0;
    int floorFailures = 0;
    for (int i = 0; i < requests; ++i) {
        const double hostMicros = roundTrip(host, line);
        const double floorMicros = roundTrip(floor, line);
        if (hostMicros < 0) ++hostFailures; else hostSamples.push_back(hostMicros);
        if (floorMicros < 0) ++floorFailures; else floorSamples.push_back(floorMicros);
    }
    hostFigures = figuresOf(std::move(hostSamples), hostFailures);
    floorFigures = figuresOf(std::move(floorSamples), floorFailures);
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = std::max(2000, argc > 1 ? std::atoi(argv[1]) : 2000);
    dispatch::markMainThread();

    testing::TempDir temp("/tmp");
    const fs::path built = VELMORA_BENCH_BUNDLE_DIR;
    const fs::path resources = temp / "Velmora.app" / "Resources";
    fs::create_directories(resources / "web");
    fs::create_directory_symlink(built / "Resources" / "agent-interface", resources / "agent-interface");
    fs::create_directory_symlink(built / "Resources" / "runtime", resources / "runtime");
    fs::create_directory_symlink(built / "Resources" / "app", resources / "app");
    temp.write("Velmora.app/Resources/web/index.html", "<!doctype html>");
    fs::create_directories(temp / "home" / "bin");
    fs::create_directories(temp / "tmp");
    UserDefaults defaults(temp / "defaults.json");

    auto view = std::make_shared<InstantWebView>(Url::fileUrl(resources / "web" / "index.html"));
    DesktopAutomationHost::Environment environment;
    environment.webView = view;
    environment.defaults = &defaults;
    environment.bundleRoot = temp / "Velmora.app";
    environment.resourceFolder = resources;
    environment.homeFolder = temp / "home";
    const std::string tmp = (temp / "tmp").string();
    const std::string installFolder = (temp / "home" / "bin").string();
    environment.variable = [tmp, installFolder](const std::string& name) -> std::optional<std::string> {
        if (name == "TMPDIR") return tmp;
        if (name == "VELMORA_CLI_INSTALL_DIR") return installFolder;
        return std::nullopt;
    };
    auto host = DesktopAutomationHost::make(std::move(environment), temp / "support");
    if (auto enabled = host->enable(); !enabled) {
        std::fprintf(stderr, "The interface did not start: %s\n", enabled.error().description().c_str());
        return 1;
    }
    const fs::path nativeSocket = host->session()->directory / "native.sock";
    Json request = {{"token", host->session()->token},
                    {"apiVersion", host->apiVersion()},
                    {"requestId", "bench"},
                    {"operation", "notes.list"},
                    {"input", {{"query", std::string(128, 'q')}}}};
    const std::string line = request.dump() + "\n";

    // The floor's server, with a line of the same size.
    const fs::path floorSocket = temp / "floor.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, floorSocket.c_str(), sizeof address.sun_path - 1);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 8);
    auto floorServer = std::make_unique<EchoServer>(listener);

    // The main thread runs the main queue while the client measures.
    Figures hostFigures;
    Figures floorFigures;
    std::atomic<bool> done{false};
    std::thread client([&] {
        Figures ignored;
        measure(nativeSocket, floorSocket, line, 100, ignored, ignored);  // warm-up
        measure(nativeSocket, floorSocket, line, requests, hostFigures, floorFigures);
        done = true;
    });
    while (!done) dispatch::runMainUntil([&] { return done.load(); }, 3600);
    client.join();
    floorServer.reset();
    ::close(listener);
    host->stop();

    const double ratio = floorFigures.median > 0 ? hostFigures.median / floorFigures.median : 0;
    std::printf("agent interface round trip, %d requests of %zu bytes, one connection each\n", requests, line.size());
    std::printf("  host:  median %8.1f us   p95 %8.1f us   failures %d\n", hostFigures.median, hostFigures.p95,
                hostFigures.failures);
    std::printf("  floor: median %8.1f us   p95 %8.1f us   failures %d\n", floorFigures.median, floorFigures.p95,
                floorFigures.failures);
    bench::Targets targets("agent_interface");
    targets.ratio("host / bare two-thread server, median", ratio, 2.0);
    if (hostFigures.failures + floorFigures.failures != 0) {
        targets.failed(std::to_string(hostFigures.failures + floorFigures.failures) + " requests failed");
    }
    return targets.finish();
}
