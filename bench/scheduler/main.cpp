// Costs of the scheduled tasks on a large but ordinary store (100 live tasks
// with 2 KiB instructions, 500 finished runs, each run with its own copy of
// its task: about 1.6 MB of JSON) and on a store at the 16 MiB limit:
// - the idle tick, which runs every 15 s whether or not anything is due;
// - the next occurrence of a daily and a weekly schedule in a zone with
//   daylight time;
// - the admission of a scheduled run (on the run start path), with the write
//   kept in memory and with the real atomic write (fsync included);
// - the snapshot the page receives after every change;
// - opening a store at the size limit (read, parse, check).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/Dispatch.h"
#include "base/PrivateFiles.h"
#include "base/Uuid.h"
#include "platform/linux/LinuxTimeZones.h"
#include "scheduler/DesktopScheduledTasks.h"
#include "scheduler/StartRequest.h"

using namespace velmora;
namespace fs = std::filesystem;
using Tasks = DesktopScheduledTasks;

namespace {

constexpr double kNow = 1704067200000.0;  // 2024-01-01T00:00:00Z

const std::shared_ptr<platform::LinuxTimeZoneDatabase>& zones() {
    static const auto database = platform::LinuxTimeZoneDatabase::system();
    return database;
}

Tasks::Model model() {
    Json m{{"catalogId", "catalog-1"}, {"modelId", "model-1"}, {"modelLabel", "Model One"}, {"sourceKind", "user_api"}};
    return *Tasks::model(m);
}

Tasks::Job job(std::size_t promptBytes) {
    Tasks::Job j;
    j.id = uuid::make();
    j.ownerId = "user-1";
    j.name = "A scheduled task";
    j.prompt = std::string(promptBytes, 'p');
    j.model = model();
    j.schedule = Tasks::Schedule{"daily", "America/New_York", 9, 0, std::nullopt, std::nullopt};
    j.nextRunAt = kNow + 3600000;  // not due
    j.createdAt = j.updatedAt = kNow - 86400000;
    return j;
}

Tasks::State state(std::size_t tasks, std::size_t runs, std::size_t promptBytes) {
    Tasks::State s;
    for (std::size_t i = 0; i < tasks; ++i) s.tasks.push_back(job(promptBytes));
    for (std::size_t i = 0; i < runs; ++i) {
        Tasks::Run r;
        r.id = uuid::make();
        r.task = s.tasks[i % s.tasks.size()];
        r.taskId = r.task.id;
        r.ownerId = "user-1";
        r.conversationId = "scheduled-" + r.id;
        r.scheduledAt = r.createdAt = kNow - 86400000.0 + static_cast<double>(i);
        r.status = "completed";
        r.finishedAt = r.createdAt + 60000;
        s.runs.push_back(std::move(r));
    }
    return s;
}

// A store folder under /tmp, removed at exit.
struct Folder {
    Folder() {
        char pattern[] = "/tmp/velmora-bench-scheduler-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

std::shared_ptr<Tasks> openWith(const fs::path& folder, const Tasks::State& s, Tasks::Writer writer) {
    fs::create_directories(folder);
    files::writeAtomically(folder / "scheduled-tasks.json", *json::write(Tasks::toJson(s)));
    Tasks::Environment e;
    e.now = [] { return kNow; };
    e.timeZones = zones();
    e.writer = std::move(writer);
    auto made = Tasks::create(folder, e);
    if (!made) std::abort();
    auto tasks = *made;
    tasks->setAvailability("user-1", true, true);
    return tasks;
}

Tasks::Writer inMemory() {
    return [](std::string_view data, const fs::path&) -> ScheduledTasksResult<void> {
        benchmark::DoNotOptimize(data.size());
        return {};
    };
}

void BM_IdleTick(benchmark::State& st) {
    Folder folder;
    auto tasks = openWith(folder.path, state(100, 500, 2048), inMemory());
    for (auto _ : st) tasks->tick();
}
BENCHMARK(BM_IdleTick);

void BM_NextOccurrence(benchmark::State& st) {
    const bool weekly = st.range(0) == 1;
    Tasks::Schedule s{weekly ? "weekly" : "daily", "America/New_York", 2, 30, std::nullopt, std::nullopt};
    if (weekly) s.weekdays = std::vector<std::int64_t>{0, 6};
    double after = kNow;
    for (auto _ : st) {
        auto next = Tasks::nextOccurrence(s, after, zones().get());
        after = next ? *next : kNow;
    }
    st.SetLabel(weekly ? "weekly, weekends" : "daily");
}
BENCHMARK(BM_NextOccurrence)->Arg(0)->Arg(1);

void BM_MarkDispatch(benchmark::State& st) {
    const bool onDisk = st.range(0) == 1;
    Folder folder;
    auto tasks = openWith(folder.path, state(100, 500, 2048), onDisk ? Tasks::Writer() : inMemory());
    const std::string taskId = tasks->state().tasks.front().id;
    for (auto _ : st) {
        st.PauseTiming();
        // A finished run and a fresh pending one, as between two starts.
        if (!tasks->state().runs.back().manual || tasks->state().runs.back().status != "pending") {
            tasks->interruptDispatched();
        }
        for (const auto& run : tasks->state().runs) {
            if (run.status == "unknown") tasks->observe(run.id, Json{{"runId", run.id}, {"generation", 1}, {"terminal", true}});
        }
        if (!tasks->runNow(taskId, "user-1")) std::abort();
        const Json request = testing::startRequestFor(tasks->state().runs.back());
        st.ResumeTiming();
        if (!tasks->markDispatch(request, "user-1", 1)) std::abort();
    }
    st.SetLabel(onDisk ? "atomic write with fsync" : "write in memory");
}
BENCHMARK(BM_MarkDispatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& st) {
    Folder folder;
    auto tasks = openWith(folder.path, state(100, 500, 2048), inMemory());
    for (auto _ : st) benchmark::DoNotOptimize(tasks->snapshot("user-1"));
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

void BM_OpenFullStore(benchmark::State& st) {
    Folder folder;
    // 1,700 runs of tasks with 8 KB instructions: just under 16 MiB.
    const Tasks::State full = state(100, 1700, 8000);
    const std::string text = *json::write(Tasks::toJson(full));
    fs::create_directories(folder.path);
    files::writeAtomically(folder.path / "scheduled-tasks.json", text);
    for (auto _ : st) {
        Tasks::Environment e;
        e.timeZones = zones();
        auto made = Tasks::create(folder.path, e);
        if (!made) {
            const auto* error = std::get_if<DesktopScheduledTasksError>(&made.error());
            st.SkipWithError((error ? error->code : std::string("folder error")).c_str());
            break;
        }
        benchmark::DoNotOptimize(made);
    }
    st.SetLabel(std::to_string(text.size() / 1024) + " KiB");
}
BENCHMARK(BM_OpenFullStore)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    dispatch::markMainThread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
