// The runtimeStatus round trip as the page sees it, beside the floor, in one
// run. The floor is a bare call through a bare WebKitGTK window whose script
// message handler echoes it (bench_bridge_bare, as bench_bridge_roundtrip
// measures it); runtimeStatus is a packaged page of the application calling
// window.velmoraDesktopAgent.runtimeStatus() through the installed bridge
// script once the agent is ready. A third side is the bare window with its
// reply padded to runtimeStatus's size (as many records as a usual start
// leaves in the status): the bare transport doing the same work, a reply of
// that size, whatever answers it.
//
// A round trip takes a fraction of a millisecond and its cost moves with the
// machine's load and from one process start to the next by more than the
// difference being measured. So each round starts one process of each side,
// all three alive at once, and they take turns: one side makes a turn's
// calls while the others wait, the order of the sides rotating turn by turn,
// until each has made its calls for the round. A round's ratio is its
// runtimeStatus median over a floor's median (per call, over batches of 50,
// see RoundTrip.h), and the verdict is the median of the rounds' ratios;
// every round's medians and ratios are printed, then the spread, and the
// pooled figures of all rounds. Targets: runtimeStatus within 1.5 x the bare
// echo, and within 1.2 x the status-sized floor.
//
//   bench_bridge_runtime_status [calls per round] [rounds]
//       (calls at least 1000, default 1000; rounds at least 2, default 20)
//
// Needs an X display: use the `run` script, which also holds the run to two
// CPUs (see there).
#include <sched.h>
#include <unistd.h>

#include <httplib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RoundTrip.h"
#include "Stats.h"

using namespace velmora;

namespace {

// The application's own client. Measuring starts once the generation is
// ready, so its start-up does not share the main loop with the calls.
const std::string kRuntimeStatusSetup = std::string(e2e::kPageWaits) + R"JS(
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
// batches' times per call over with its next request.
constexpr char kTurnPage[] = R"HTML(<!doctype html><meta charset=utf-8><script>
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

constexpr int kBatch = 50;
constexpr int kBatchesPerTurn = 2;

constexpr double kTarget = 1.5;
constexpr double kSizedTarget = 1.2;

// The CPUs this run may use, as "2 of 8 (0,1)": the figures depend on it.
std::string cpusInUse() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
    }
    return std::to_string(CPU_COUNT(&set)) + " of " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " (" + list +
           ")";
}

// Start-up stage records in a usual start with the stand-in sidecar; the
// padded floor's reply is then about the size of runtimeStatus's (2.6 KB).
constexpr char kStatusSizedPadding[] = "23";

constexpr int kSides = 3;
const char* const kSideNames[kSides] = {"floor", "runtimeStatus", "status-sized floor"};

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
    bool awaitWaiting(int side, std::chrono::seconds limit) {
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
        return bench::median(sides_[side].turnMillis);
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

private:
    struct Side {
        bool waiting = false;
        bool go = false;
        std::vector<double> samples;
        double resolution = 0;
        std::chrono::steady_clock::time_point released;
        std::vector<double> turnMillis;  // from its release until it asked again
    };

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
        if (s.go) s.turnMillis.push_back(bench::microsSince(s.released) / 1e3);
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
std::unique_ptr<e2e::AppProcess> startSide(const testing::TempDir& temp, int index, const SideProgram& side,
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

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (calls < 1000 || rounds < 2) {
        std::fprintf(stderr, "usage: %s [calls per round >= 1000] [rounds >= 2]\n", argv[0]);
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "No display: run through bench/bridge_runtime_status/run.\n");
        return 2;
    }
    std::printf("CPUs: %s\n", cpusInUse().c_str());
    const SideProgram sides[kSides] = {
        {bench::kBareEcho, bench::kFloorSetup, {}},
        {{e2e::kApplication}, kRuntimeStatusSetup, {}},
        {bench::kBareEcho, bench::kFloorSetup, {{"VELMORA_ECHO_PADDING_RECORDS", kStatusSizedPadding}}},
    };
    const int turnsPerRound = (calls + kBatch * kBatchesPerTurn - 1) / (kBatch * kBatchesPerTurn);
    std::printf("%d rounds; each round one fresh process of each side, alive together, taking turns of %d calls, "
                "%d turns each\n",
                rounds, kBatch * kBatchesPerTurn, turnsPerRound);

    Turns turns;
    std::vector<bench::RoundTrip> runs[kSides];
    bench::RoundRatios echoRatios, sizedRatios;
    for (int round = 0; round < rounds; ++round) {
        turns.reset();
        const auto started = std::chrono::steady_clock::now();
        testing::TempDir temps[kSides];
        std::unique_ptr<e2e::AppProcess> processes[kSides];
        for (int i = 0; i < kSides; ++i) processes[i] = startSide(temps[i], i, sides[i], turns.origin());
        const auto fail = [&](int i) {
            const std::string error = turns.error();
            std::fprintf(stderr, "%s: %s. Output:\n%s\n", kSideNames[i],
                         error.empty() ? "no turn asked for in time" : error.c_str(), processes[i]->log().c_str());
            turns.stopAll();
            return 1;
        };
        for (int i = 0; i < kSides; ++i) {
            if (!turns.awaitWaiting(i, std::chrono::seconds(180))) return fail(i);
        }
        const double readyAfter = bench::microsSince(started) / 1e6;
        for (int t = 0; t < turnsPerRound; ++t) {
            for (int k = 0; k < kSides; ++k) {
                const int i = (t + k) % kSides;
                turns.release(i);
                if (!turns.awaitWaiting(i, std::chrono::seconds(60))) return fail(i);
            }
        }
        turns.stopAll();
        for (int i = 0; i < kSides; ++i) {
            bench::RoundTrip r;
            r.batch = kBatch;
            r.samples = turns.samples(i);
            r.resolution = turns.resolution(i);
            r.calls = static_cast<long long>(r.samples.size()) * kBatch;
            double total = 0;
            for (const double s : r.samples) total += s;
            r.mean = r.samples.empty() ? 0 : total / static_cast<double>(r.samples.size());
            bench::summarise(r);
            runs[i].push_back(std::move(r));
        }
        // Their figures are in: the three are let go at once, the ones that
        // do not quit within a second killed.
        {
            std::vector<std::thread> stopping;
            for (auto& process : processes) {
                stopping.emplace_back([&process] { process->stop(std::chrono::milliseconds(1000)); });
            }
            for (auto& thread : stopping) thread.join();
        }
        const double floor = runs[0].back().median;
        const double status = runs[1].back().median;
        const double sized = runs[2].back().median;
        echoRatios.add(status, floor);
        sizedRatios.add(status, sized);
        std::printf("round %d: floor median %.3f ms, runtimeStatus median %.3f ms, status-sized floor median %.3f ms; "
                    "%.2fx, %.2fx (all ready after %.1f s, turns %.1f s; a turn %.0f, %.0f, %.0f ms)\n",
                    round + 1, floor, status, sized, floor > 0 ? status / floor : 0, sized > 0 ? status / sized : 0,
                    readyAfter, bench::microsSince(started) / 1e6 - readyAfter, turns.turnMillis(0), turns.turnMillis(1),
                    turns.turnMillis(2));
        std::fflush(stdout);
    }
    const auto floor = bench::pooled(runs[0]);
    const auto status = bench::pooled(runs[1]);
    const auto paddedFloor = bench::pooled(runs[2]);
    bench::printRoundTrip("bridge round trip floor (bare WebKitGTK echo: page -> native -> page), all rounds", floor);
    bench::printRoundTrip("status-sized floor (bare WebKitGTK echo, reply padded to runtimeStatus's size), all rounds",
                          paddedFloor);
    bench::printRoundTrip("runtimeStatus round trip (application: page -> agent host -> page), all rounds", status);
    if (floor.median > 0 && paddedFloor.median > 0) {
        std::printf("pooled, not judged: runtimeStatus / floor median %.2fx, mean %.2fx; / status-sized floor median "
                    "%.2fx, mean %.2fx\n",
                    status.median / floor.median, status.mean / floor.mean, status.median / paddedFloor.median,
                    status.mean / paddedFloor.mean);
    }
    echoRatios.print("runtimeStatus / bare echo floor");
    sizedRatios.print("runtimeStatus / status-sized floor");

    bench::Targets targets("bridge_runtime_status");
    if (floor.median > 0 && paddedFloor.median > 0) {
        targets.ratio("runtimeStatus / bare echo floor, median of the rounds' ratios", echoRatios.median(), kTarget);
        targets.ratio("runtimeStatus / status-sized floor, median of the rounds' ratios", sizedRatios.median(),
                      kSizedTarget);
    } else {
        targets.failed("a floor measured as zero");
    }
    return targets.finish();
}
