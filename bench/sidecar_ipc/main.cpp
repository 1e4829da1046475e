// Sidecar IPC: latency of "health" through DesktopAgentSidecarSupervisor::
// request (median and 95th percentile) and throughput with 8 concurrent
// callers, each printed beside a floor measured in the same run: a bare client
// that does the same connect, write line, read line against the same Node.js
// listener with a request line prepared once. The supervisor is measured with
// an event receiver (as in the application) and without one.
//
//   bench_sidecar_ipc [requests]      (at least 2000; default 4000)
//
// Uses the stand-in sidecar of the built bundle and a throwaway Application
// Support folder under /tmp. Target: supervisor median <= 1.2 x floor median.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Stats.h"
#include "base/Bundle.h"
#include "base/Json.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCallers = 8;

using bench::microsSince;

// The sidecar's token, read back from its environment (same user). Only the
// benchmark does this, so that the floor sends a request the sidecar accepts.
std::string tokenOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "VELMORA_DESKTOP_IPC_TOKEN=";
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        if (all.compare(at, key.size(), key) == 0) return all.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return {};
}

// The floor: one connection, the prepared line out, read to the line feed.
bool bareRequest(const std::string& socketPath, const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    if (ok) {
        char buf[16384];
        ok = false;
        while (true) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) {
                ok = true;
                break;
            }
        }
    }
    ::close(fd);
    return ok;
}

struct Stats {
    double median;
    double p95;
};

Stats stats(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {bench::percentile(samples, 0.5), bench::percentile(samples, 0.95)};
}

double throughput(int total, const std::function<bool()>& call, std::atomic<int>& failures) {
    const int each = total / kCallers;
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int t = 0; t < kCallers; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                if (!call()) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    return each * kCallers / (microsSince(t0) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    int requests = argc > 1 ? std::atoi(argv[1]) : 4000;
    if (requests < 2000) requests = 2000;

    auto bundle = Bundle::at(VELMORA_BENCH_BUNDLE_DIR);
    if (!bundle) {
        std::fprintf(stderr, "bundle missing at %s\n", VELMORA_BENCH_BUNDLE_DIR);
        return 1;
    }
    Bundle::overrideMain(*bundle);
    char pattern[] = "/tmp/vsb-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path support = pattern;

    int status = 0;
    {
        auto made = DesktopAgentSidecarSupervisor::create(support);
        if (!made) {
            std::fprintf(stderr, "supervisor: %s\n", made.error().message.c_str());
            return 1;
        }
        auto supervisor = *made;
        if (!supervisor->start() || !supervisor->waitUntilReady(5)) {
            std::fprintf(stderr, "the sidecar did not start\n");
            return 1;
        }
        const std::string socketPath = supervisor->socketURL().string();
        const std::string token = tokenOf(supervisor->processIdentifier().value_or(-1));
        Json request = {{"id", "00000000-0000-4000-8000-000000000000"},
                        {"token", token},
                        {"generation", supervisor->generation()},
                        {"action", "health"},
                        {"payload", Json::object()}};
        const std::string line = request.dump() + "\n";

        // The host always receives the supervisor's events; "health" raises
        // three stage events per request. A receiver that drops them is the
        // realistic configuration; the run without one shows their cost.
        supervisor->setOnEvent([](const Json&) {});
        auto client = [&] { return static_cast<bool>(supervisor->request("health", Json::object(), 5)); };
        auto floor = [&] { return bareRequest(socketPath, line); };
        std::atomic<int> failures{0};

        for (int i = 0; i < 300; ++i) {
            if (!client() || !floor()) ++failures;
        }

        // Alternate blocks so that every variant sees the same machine conditions.
        std::vector<double> withEvents, withoutEvents, floorSamples;
        const int block = 100;
        auto sample = [&](std::vector<double>& into, const std::function<bool()>& call) {
            for (int i = 0; i < block; ++i) {
                auto t0 = Clock::now();
                if (!call()) ++failures;
                into.push_back(microsSince(t0));
            }
        };
        for (int done = 0; done < requests; done += block) {
            supervisor->setOnEvent([](const Json&) {});
            sample(withEvents, client);
            supervisor->setOnEvent(nullptr);
            sample(withoutEvents, client);
            sample(floorSamples, floor);
        }
        const Stats c = stats(withEvents);
        const Stats n = stats(withoutEvents);
        const Stats f = stats(floorSamples);

        const double floorRate = throughput(requests, floor, failures);
        supervisor->setOnEvent([](const Json&) {});
        const double clientRate = throughput(requests, client, failures);

        std::printf("sidecar IPC \"health\", %d requests each, stand-in on node %s\n", requests,
                    supervisor->request("runtime.descriptor", Json::object(), 5)
                        .value()
                        .value("node", std::string("?"))
                        .c_str());
        std::printf("  latency    supervisor                 median %8.1f us   p95 %8.1f us\n", c.median, c.p95);
        std::printf("             supervisor, no receiver    median %8.1f us   p95 %8.1f us\n", n.median, n.p95);
        std::printf("             bare floor                 median %8.1f us   p95 %8.1f us\n", f.median, f.p95);
        std::printf("             median ratio %.3f (target <= 1.2)\n", c.median / f.median);
        std::printf("  throughput %d callers: supervisor %9.0f req/s   bare floor %9.0f req/s   ratio %.3f\n", kCallers,
                    clientRate, floorRate, clientRate / floorRate);
        if (failures.load() != 0) {
            std::printf("  failures: %d\n", failures.load());
            status = 1;
        }
        supervisor->stop();
    }
    std::error_code ec;
    fs::remove_all(support, ec);
    return status;
}
