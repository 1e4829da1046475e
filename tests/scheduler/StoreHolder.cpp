// scheduled_tasks_holder <folder>: a test helper, not part of the product.
// Opens the scheduled-task store in <folder>, saves a daily task, runs it now
// and admits its start, prints "dispatched <run id>" and then waits to be
// killed, holding the store's lock.
#include <csignal>
#include <cstdio>

#include <sys/prctl.h>
#include <unistd.h>

#include "base/Dispatch.h"
#include "platform/linux/LinuxTimeZones.h"
#include "scheduler/DesktopScheduledTasks.h"
#include "scheduler/StartRequest.h"

using namespace velmora;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // Never outlives the test that started it.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 1;
    ::alarm(60);
    dispatch::markMainThread();
    DesktopScheduledTasks::Environment environment;
    environment.timeZones = platform::LinuxTimeZoneDatabase::system();
    auto made = DesktopScheduledTasks::create(argv[1], environment);
    if (!made) return 3;
    auto tasks = *made;
    const std::string owner = "user-1";
    tasks->setAvailability(owner, true, true);
    const Json task{{"name", "Holder"},
                    {"prompt", "Hold."},
                    {"model", Json{{"catalogId", "c"}, {"modelId", "m"}, {"modelLabel", "l"}, {"sourceKind", "user_api"}}},
                    {"schedule", Json{{"kind", "daily"}, {"timeZone", "Etc/UTC"}, {"hour", 9}, {"minute", 0}}}};
    if (!tasks->save(task, owner)) return 4;
    const std::string taskId = tasks->state().tasks.back().id;
    if (!tasks->runNow(taskId, owner)) return 5;
    const auto run = tasks->state().runs.back();
    if (!tasks->markDispatch(testing::startRequestFor(run), owner, 7)) return 6;
    const std::string runId = run.id;
    std::printf("dispatched %s\n", runId.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
