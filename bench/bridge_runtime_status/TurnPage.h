// The page of the runtimeStatus benchmark and the harness's side of it,
// shared by the benchmark (page.cpp) and the test that runs every path of the
// page (tests/bench).
//
// Each side is one process with a page: after `ready()` and a warm-up it asks
// the harness for its turn, makes its turn's calls and hands their times over
// with its next request, until the harness says the round is over.
#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RoundTrip.h"
#include "Stats.h"

namespace velmora::bench {

// The application's own client. Measuring starts once the generation is
// ready, so its start-up does not share the main loop with the calls.
inline const std::string kRuntimeStatusSetup = std::string(e2e::kPageWaits) + R"JS(
const api = window.velmoraDesktopAgent;
const isReady = (status) => status.agentStatus === 'ready';
const ready = async () => {
  if (!api || typeof api.runtimeStatus !== 'function') throw new Error('no window.velmoraDesktopAgent');
  const status = await pollStatus(isReady);
  if (!status || !isReady(status)) throw new Error('the agent did not become ready');
};
const call = () => api.runtimeStatus();
const check = (status) => status && typeof status.agentStatus === 'string';
)JS";

// A side's page: after `ready()` and a warm-up it asks the harness for its
// turn (POST /turn, answered "go" when it is its turn, "stop" when the round
// is over), makes its turn's calls in batches timed together, and hands the
// batches' times per call over with its next request. `progress` (which the
// page's waits call while what they wait for has not come) tells the harness
// what the page is waiting for (POST /progress), shown when a side fails.
inline constexpr char kTurnPage[] = R"HTML(<!doctype html><meta charset=utf-8><script>
const progress = (value) =>
  fetch('@ORIGIN@/progress', { method: 'POST', body: JSON.stringify({ side: @SIDE@, progress: value }) }).catch(() => {});
@SETUP@
const turn = async (body) => {
  const response = await fetch('@ORIGIN@/turn', { method: 'POST', body: JSON.stringify(body) });
  return response.text();
};
window.addEventListener('load', async () => {
  let last = null;
  try {
    await ready();
    for (let i = 0; i < 200; i++) last = await call();
    if (!check(last)) throw new Error('unexpected answer: ' + JSON.stringify(last).slice(0, 200));
    let resolution = Infinity;
    for (let i = 0, first = performance.now(); i < 100000 && resolution === Infinity; i++) {
      const now = performance.now();
      if (now > first) resolution = now - first;
    }
    let samples = [];
    while ((await turn({ side: @SIDE@, samples, resolution })) === 'go') {
      samples = [];
      for (let b = 0; b < @BATCHES@; b++) {
        const start = performance.now();
        for (let i = 0; i < @BATCH@; i++) last = await call();
        samples.push((performance.now() - start) / @BATCH@);
      }
    }
    if (!check(last)) throw new Error('unexpected answer: ' + JSON.stringify(last).slice(0, 200));
  } catch (error) {
    await turn({ side: @SIDE@, error: String(error && error.code) + ': ' + String(error && error.message) });
  }
});
</script>)HTML";

inline constexpr int kBatch = 50;
inline constexpr int kBatchesPerTurn = 2;

// Start-up stage records in a usual start with the stand-in sidecar; the
// padded floor's reply is then about the size of runtimeStatus's (2.6 KB).
inline constexpr char kStatusSizedPadding[] = "23";

inline constexpr int kSides = 3;
inline const char* const kSideNames[kSides] = {"floor", "runtimeStatus", "status-sized floor"};

// The harness's side of the turns: each side's page waits in POST /turn until
// `release` lets it go (or the round is over); its next request says it has
// made its calls and carries their times.
class Turns {
public:
    Turns() : server_(std::make_unique<httplib::Server>()) {
        // A page keeps its connection for all its turns, and a thread of its
        // own waits on each: with the default pool of 8 threads, held by
        // waiting turns and idle connections the pages had opened, every few
        // turns one waited for a connection to time out (about 4.6 s).
        server_->set_keep_alive_max_count(1 << 20);
        server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
        server_->Post("/turn", [this](const httplib::Request& request, httplib::Response& response) {
            response.set_header("Access-Control-Allow-Origin", "*");
            response.set_content(onTurn(request.body), "text/plain");
        });
        server_->Post("/progress", [this](const httplib::Request& request, httplib::Response& response) {
            response.set_header("Access-Control-Allow-Origin", "*");
            onProgress(request.body);
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    ~Turns() {
        {
            std::lock_guard lock(mutex_);
            over_ = true;
            changed_.notify_all();
        }
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A new round: no side waiting, no samples.
    void reset() {
        std::lock_guard lock(mutex_);
        ++round_;
        over_ = false;
        for (auto& side : sides_) side = {};
    }
    // Waits until `side` asks for its turn (it is ready, or it made the calls
    // of its last turn); false on a failure or after `limit`.
    bool awaitWaiting(int side, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return sides_[side].waiting || !error_.empty(); });
        return sides_[side].waiting && error_.empty();
    }
    // Lets the waiting `side` make its calls.
    void release(int side) {
        std::lock_guard lock(mutex_);
        sides_[side].waiting = false;
        sides_[side].go = true;
        sides_[side].released = std::chrono::steady_clock::now();
        changed_.notify_all();
    }
    // Ends the round: every waiting side is told to stop.
    void stopAll() {
        std::lock_guard lock(mutex_);
        over_ = true;
        changed_.notify_all();
    }
    std::vector<double> samples(int side) {
        std::lock_guard lock(mutex_);
        return sides_[side].samples;
    }
    // How long its turns took, ms, median.
    double turnMillis(int side) {
        std::lock_guard lock(mutex_);
        return median(sides_[side].turnMillis);
    }
    // The page's timer resolution, ms.
    double resolution(int side) {
        std::lock_guard lock(mutex_);
        return sides_[side].resolution;
    }
    std::string error() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    // What `side`'s page last said it was waiting for (its `progress`), as
    // it sent it; empty before it said anything.
    std::string progress(int side) {
        std::lock_guard lock(mutex_);
        return sides_[side].progress;
    }
    // Waits until `side`'s page has said what it is waiting for; false on a
    // failure or after `limit`.
    bool awaitProgress(int side, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return !sides_[side].progress.empty() || !error_.empty(); });
        return !sides_[side].progress.empty() && error_.empty();
    }

private:
    struct Side {
        bool waiting = false;
        bool go = false;
        std::vector<double> samples;
        double resolution = 0;
        std::chrono::steady_clock::time_point released;
        std::vector<double> turnMillis;  // from its release until it asked again
        std::string progress;
    };

    void onProgress(const std::string& body) {
        const auto message = json::parse(body);
        const auto side = message ? json::integer(*message, "side") : std::nullopt;
        if (!side || *side < 0 || *side >= kSides) return;
        std::lock_guard lock(mutex_);
        sides_[*side].progress = body.empty() ? "{}" : body;
        changed_.notify_all();
    }

    std::string onTurn(const std::string& body) {
        const auto message = json::parse(body);
        const auto side = message ? json::integer(*message, "side") : std::nullopt;
        std::unique_lock lock(mutex_);
        if (!side || *side < 0 || *side >= kSides) {
            error_ = "a page asked for a turn without a side";
            changed_.notify_all();
            return "stop";
        }
        if (auto error = json::string(*message, "error")) {
            error_ = std::string(kSideNames[*side]) + ": " + *error;
            changed_.notify_all();
            return "stop";
        }
        Side& s = sides_[*side];
        if (auto resolution = json::number(*message, "resolution")) s.resolution = *resolution;
        if (const Json* times = json::array(*message, "samples")) {
            for (const Json& t : *times) {
                if (t.is_number()) s.samples.push_back(t.get<double>());
            }
        }
        if (s.go) s.turnMillis.push_back(microsSince(s.released) / 1e3);
        s.go = false;
        s.waiting = true;
        changed_.notify_all();
        const int round = round_;
        changed_.wait(lock, [&] { return s.go || over_ || round_ != round; });
        return s.go && round_ == round ? "go" : "stop";
    }

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<Side, kSides> sides_{};
    bool over_ = false;
    int round_ = 0;
    std::string error_;
};

struct SideProgram {
    bench::Program program;
    std::string setup;
    std::map<std::string, std::string> environment;
};

// One side's process with its page, started in `temp` (a folder of its own:
// every side's page URL is as long as the others').
inline std::unique_ptr<e2e::AppProcess> startSide(const testing::TempDir& temp, int index, const SideProgram& side,
                                           const std::string& origin) {
    std::string page = e2e::replaceAll(kTurnPage, "@SETUP@", side.setup);
    page = e2e::replaceAll(page, "@ORIGIN@", origin);
    page = e2e::replaceAll(page, "@SIDE@", std::to_string(index));
    page = e2e::replaceAll(page, "@BATCHES@", std::to_string(kBatchesPerTurn));
    page = e2e::replaceAll(page, "@BATCH@", std::to_string(kBatch));
    std::filesystem::path executable = side.program.executable;
    std::vector<std::string> arguments;
    if (side.program.inBundle) {
        executable = e2e::makeTestBundle(temp, {{"index.html", page}}, {}, side.program.executable);
    } else {
        // Where the bundle's page would be.
        const std::string file = std::string(e2e::kTestBundle) + "/Resources/web/index.html";
        temp.write(file, page);
        arguments.push_back("file://" + (temp / file).string());
    }
    auto variables = e2e::isolatedHome(temp / "home");
    variables.insert(side.environment.begin(), side.environment.end());  // the home's own variables win
    return std::make_unique<e2e::AppProcess>(executable, temp / "app.log", variables, arguments);
}


}  // namespace velmora::bench
