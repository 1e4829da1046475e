// Account proxy: latency of small GETs through DesktopAccountBridge::request
// (the allow-list, the URL on the origin, the web view's cookie snapshot and
// cookie choice, the HTTP client, the reply's bookkeeping and JSON on the main
// queue) beside a bare libcurl handle doing the same GET, with the same
// headers, on one reused connection, made on a worker thread of its own with
// its answer handed back (standard threads only): a window's main thread draws the interface
// and cannot wait on the network, so that is the bare GET an application
// would make. The same bare GET made on the main thread is printed beside it.
// All against one local HTTPS server in the same run, in 7 rounds of blocks
// of each kind in turn, so that all see the same machine.
//
//   bench_account_proxy [requests]      (at least 2100; default 7000)
//
// Prints the median and the 95th percentile of each, and each round's
// ratios. Target: the median of the rounds' ratios of the proxy to the bare
// GET off main at most 1.5 x. The run also prints what one thread handoff
// there and back costs on this machine.
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Stats.h"
#include "account/DesktopAccountBridge.h"
#include "base/Dispatch.h"
#include "platform/linux/LinuxHttpClient.h"
#include "support/FakeWebView.h"
#include "support/HttpsFixtureServer.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

using Clock = std::chrono::steady_clock;
using bench::microsSince;
constexpr int kBlock = 100;
constexpr int kRounds = 7;
constexpr const char* kPath = "/api/v1/me/whoami";
constexpr const char* kReply = R"({"user":{"id":"5b0e3a52-7c1f-4d1e-9a59-4f2d3c1b8e01","email":"tester@velmora.test"}})";

// Context switches of every thread of the process so far: what a request
// costs in wake-ups, the part of its time that no code change on one side
// of a thread hop removes.
struct Usage {
    long switches = 0;
    double cpuMicros = 0;      // user and system time of every thread
    double mainCpuMicros = 0;  // of the main thread alone
};

double micros(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }

Usage usageNow() {
    rusage all{};
    ::getrusage(RUSAGE_SELF, &all);
    rusage mainThread{};
    ::getrusage(RUSAGE_THREAD, &mainThread);
    return {all.ru_nvcsw + all.ru_nivcsw, micros(all.ru_utime) + micros(all.ru_stime),
            micros(mainThread.ru_utime) + micros(mainThread.ru_stime)};
}

// What blocks of requests cost in switches and CPU time, added up.
struct Cost {
    long switches = 0;
    double cpuMicros = 0;
    double mainCpuMicros = 0;
    void add(const Usage& before, const Usage& after) {
        switches += after.switches - before.switches;
        cpuMicros += after.cpuMicros - before.cpuMicros;
        mainCpuMicros += after.mainCpuMicros - before.mainCpuMicros;
    }
};

size_t keep(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The cookies a signed-in web view holds, of which the request carries some.
std::vector<cookies::Cookie> storeCookies() {
    std::vector<cookies::Cookie> all;
    auto add = [&](std::string name, std::string domain, std::string path) {
        cookies::Cookie c;
        c.name = std::move(name);
        c.value = std::string(32, 'v');
        c.domain = std::move(domain);
        c.path = std::move(path);
        c.secure = true;
        c.expiresMillis = dispatch::nowMillis() + 86'400'000;
        all.push_back(std::move(c));
    };
    add("__Host-velmora_session", "127.0.0.1", "/");
    add("preferences", "127.0.0.1", "/api");
    add("analytics", "other.example", "/");
    add("old", "127.0.0.1", "/api/v2");
    return all;
}

// The median of a thread waking another and being woken back (condition
// variables), with a request's worth of work between rounds.
double handoffRoundTrip() {
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;
    bool stop = false;
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return turn == 1 || stop; });
            if (stop) return;
            turn = 0;
            changed.notify_all();
        }
    });
    std::vector<double> samples;
    for (int i = 0; i < 2000; ++i) {
        const auto t0 = Clock::now();
        {
            std::unique_lock<std::mutex> lock(mutex);
            turn = 1;
            changed.notify_all();
            changed.wait(lock, [&] { return turn == 0; });
        }
        samples.push_back(microsSince(t0));
        const auto until = Clock::now() + std::chrono::microseconds(50);
        while (Clock::now() < until) {
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    changed.notify_all();
    other.join();
    return bench::median(std::move(samples));
}

// A long-lived worker thread a GET is handed to, its answer handed back to
// the waiting thread with a condition variable: the least an application
// whose main thread may not wait on the network pays for the hop, written
// with the standard library alone.
class BareWorker {
public:
    BareWorker() : thread_([this] { loop(); }) {}
    ~BareWorker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // False when the job failed or did not answer in 30 s (the job may still
    // run; the destructor waits for it).
    bool run(std::function<bool()> job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = std::move(job);
        answered_ = false;
        changed_.notify_all();
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return answered_; }) && ok_;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || job_; });
            if (stop_) return;
            auto job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            const bool ok = job();
            lock.lock();
            ok_ = ok;
            answered_ = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<bool()> job_;
    bool answered_ = false;
    bool ok_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    int requests = argc > 1 ? std::atoi(argv[1]) : 7000;
    if (requests < 2100) requests = 2100;
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    dispatch::markMainThread();

    testing::HttpsFixtureServer https;
    https.server().set_keep_alive_max_count(1'000'000);
    https.server().set_keep_alive_timeout(60);
    https.server().Get(kPath, [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kReply, "application/json");
    });
    https.start();
    const std::string url = https.origin() + kPath;

    // The proxy, as the application builds it, on an in-memory cookie store
    // that answers on the main queue as the web view's does.
    auto webView = std::make_shared<testing::FakeWebView>();
    webView->cookies.cookies = storeCookies();
    testing::TempDir folder;
    UserDefaults defaults(folder.path() / "defaults.json");
    DesktopAccountBridge::Environment environment;
    environment.webView = webView;
    environment.origin = CloudOrigin::parse(https.origin(), CloudOrigin::SchemeCase::any);
    platform::HttpSessionConfiguration network;
    network.caFile = https.caFile();
    environment.networkConfiguration = network;
    environment.accountDefaults = &defaults;
    environment.makeHttpClient = [](const platform::HttpSessionConfiguration& configuration) {
        return platform::makeLinuxHttpClient(configuration);
    };
    auto bridge = DesktopAccountBridge::create(std::move(environment));
    int failures = 0;
    // The answer's flag is shared with the completion, which may still come
    // after the wait gave up; a wait that gave up is a failure.
    auto proxied = [&]() -> double {
        auto done = std::make_shared<bool>(false);
        const auto t0 = Clock::now();
        bridge->request(Json{{"path", kPath}}, [&failures, done](AccountResult result) {
            if (!result.ok() || !result->contains("user")) ++failures;
            *done = true;
        });
        if (!dispatch::runMainUntil([&] { return *done; }, 30)) ++failures;
        return microsSince(t0);
    };

    // The bare client: one handle, the same request line and headers.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* bare = curl_easy_init();
    std::string body;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Origin: " + https.origin()).c_str());
    headers = curl_slist_append(headers, "Sec-Fetch-Site: same-origin");
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, ("Cookie: __Host-velmora_session=" + std::string(32, 'v') +
                                          "; preferences=" + std::string(32, 'v')).c_str());
    curl_easy_setopt(bare, CURLOPT_URL, url.c_str());
    curl_easy_setopt(bare, CURLOPT_CAINFO, https.caFile().c_str());
    curl_easy_setopt(bare, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(bare, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(bare, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(bare, CURLOPT_PROXY, "");
    auto direct = [&]() -> double {
        body.clear();
        const auto t0 = Clock::now();
        if (curl_easy_perform(bare) != CURLE_OK || body.find("user") == std::string::npos) ++failures;
        return microsSince(t0);
    };

    // The same bare GET made off the calling thread, on a worker of its own,
    // with the answer handed back: the floor of any design whose transfer
    // runs off the main thread and whose answer is delivered on it.
    auto worker = std::make_unique<BareWorker>();
    auto hopped = [&]() -> double {
        body.clear();
        const auto t0 = Clock::now();
        if (!worker->run([&] { return curl_easy_perform(bare) == CURLE_OK && body.find("user") != std::string::npos; })) {
            ++failures;
        }
        return microsSince(t0);
    };

    for (int i = 0; i < kBlock; ++i) {  // connections, TLS sessions and caches warm
        direct();
        proxied();
        hopped();
    }
    failures = 0;
    // Rounds of blocks of each kind in turn (which kind goes first turning
    // with the block); each round's medians give its ratios.
    const int blocksPerRound = std::max(3, requests / kBlock / kRounds);
    std::vector<double> bareSamples;
    std::vector<double> proxySamples;
    std::vector<double> hoppedSamples;
    bench::RoundRatios againstOffMain;
    bench::RoundRatios againstOnMain;
    Cost bareCost;
    Cost proxyCost;
    Cost hoppedCost;
    struct Kind {
        std::vector<double>& samples;
        std::function<double()> request;
        Cost& cost;
    };
    Kind kinds[] = {{bareSamples, direct, bareCost}, {proxySamples, proxied, proxyCost},
                    {hoppedSamples, hopped, hoppedCost}};
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t from = proxySamples.size();
        for (int block = 0; block < blocksPerRound; ++block) {
            for (int k = 0; k < 3; ++k) {
                Kind& kind = kinds[(k + round * blocksPerRound + block) % 3];
                const Usage before = usageNow();
                for (int i = 0; i < kBlock; ++i) kind.samples.push_back(kind.request());
                kind.cost.add(before, usageNow());
            }
        }
        againstOffMain.addRound(proxySamples, hoppedSamples, from);
        againstOnMain.addRound(proxySamples, bareSamples, from);
    }
    requests = static_cast<int>(proxySamples.size());
    worker.reset();  // waits for a job still running on the handle
    curl_slist_free_all(headers);
    curl_easy_cleanup(bare);
    bridge.reset();

    const bench::Figures bareFigures = bench::figures(std::move(bareSamples));
    const bench::Figures proxyFigures = bench::figures(std::move(proxySamples));
    const bench::Figures offMainFigures = bench::figures(std::move(hoppedSamples));
    std::printf("account proxy, %d small GETs each (microseconds)\n", requests);
    std::printf("  bare libcurl, reused connection: median %8.1f  p95 %8.1f\n", bareFigures.median,
                bareFigures.p95);
    std::printf("  DesktopAccountBridge::request:   median %8.1f  p95 %8.1f\n", proxyFigures.median,
                proxyFigures.p95);
    std::printf("  bare, off main, answer on main:  median %8.1f  p95 %8.1f  (%.2f x bare)\n", offMainFigures.median,
                offMainFigures.p95, offMainFigures.median / bareFigures.median);
    std::printf("  per request: context switches (all threads, server included) / CPU us (all threads) / "
                "CPU us (main thread)\n");
    for (const auto& [name, cost] : {std::pair<const char*, const Cost&>{"bare", bareCost},
                                     {"proxy", proxyCost},
                                     {"bare off main", hoppedCost}}) {
        std::printf("    %-14s %5.1f / %6.1f / %6.1f\n", name, static_cast<double>(cost.switches) / requests,
                    cost.cpuMicros / requests, cost.mainCpuMicros / requests);
    }
    std::printf("  a thread handoff there and back on this machine: median %.1f\n", handoffRoundTrip());
    againstOnMain.print("request / bare GET on the main thread (figure only)");
    againstOffMain.print("request / bare GET off main, answer on main");
    bench::Targets targets("account_proxy");
    targets.ratio("request / bare GET off main, answer on main, median of the rounds", againstOffMain.median(), 1.5);
    if (failures) targets.failed(std::to_string(failures) + " requests failed");
    return targets.finish();
}
