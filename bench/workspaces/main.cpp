// The workspace bindings with as many conversations as the argument: every
// conversation of a long-used installation keeps its binding, spread over a
// tenth as many folders. Lookups walk the whole map and every change rewrites
// the whole file, so these grow with it; the file write includes its fsync.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/Bundle.h"
#include "base/Dispatch.h"
#include "host/DesktopAgentHost.h"
#include "permissions/DesktopWorkspaceFileAccess.h"
#include "permissions/DesktopWorkspaces.h"
#include "support/PackagedBundle.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

struct Fixture {
    explicit Fixture(int conversations) {
        testing::installPackagedBundle(temp);
        dispatch::markMainThread();
        defaults = std::make_unique<UserDefaults>(temp / "defaults.json");
        DesktopAgentHost::Components components;
        components.workspaces = [this](std::weak_ptr<DesktopAgentHost> weak) {
            workspaces = DesktopWorkspaces::make(std::move(weak), *defaults);
            return workspaces;
        };
        host = DesktopAgentHost::create(temp / "Support", std::move(components)).value();
        const int folders = std::max(1, conversations / 10);
        for (int i = 0; i < conversations; ++i) {
            const int f = i % folders;
            workspaces->state().conversationWorkspaces["conversation-" + std::to_string(i)] = {
                {"path", "/home/user/projects/project-" + std::to_string(f)},
                {"rootId", "root-" + std::to_string(f)},
                {"mode", "workspace-agent"},
            };
        }
        lastFolder = "/home/user/projects/project-" + std::to_string(folders - 1);
        lastRoot = "root-" + std::to_string(folders - 1);
    }
    ~Fixture() {
        host.reset();
        dispatch::drainMain();
        Bundle::overrideMain(std::nullopt);
    }
    DesktopWorkspaceBindings bindings() {
        return DesktopWorkspaceBindings(workspaces->state().conversationWorkspaces, host->workspaceBindingsURL(),
                                        host->defaultWorkspaceURL());
    }

    testing::TempDir temp;  // first: removed last
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<DesktopWorkspaces> workspaces;
    std::shared_ptr<DesktopAgentHost> host;
    std::string lastFolder;
    std::string lastRoot;
};

void BM_ListProjects(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(f.workspaces->listProjects(*f.host));
}
BENCHMARK(BM_ListProjects)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The authority of a folder bound last in the map's order: the longest walk.
void BM_AuthorityForAFolder(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    const std::filesystem::path folder = f.lastFolder;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.host->session().authority(DesktopMode::workspaceReadonly, folder, f.lastRoot));
    }
}
BENCHMARK(BM_AuthorityForAFolder)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One more conversation bound to the default folder: map copy, JSON, file.
void BM_BindAndWrite(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    int next = 0;
    for (auto _ : state) {
        auto bindings = f.bindings();
        if (!bindings.ensureDefaultWorkspaceBinding("new-" + std::to_string(next++))) {
            state.SkipWithError("the write failed");
        }
    }
}
BENCHMARK(BM_BindAndWrite)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The checks of opening a file eight folders deep.
void BM_OpenFileChecks(benchmark::State& state) {
    testing::TempDir temp;
    const std::string relative = "a/b/c/d/e/f/g/h/page.html";
    temp.write("project/" + relative, "<!doctype html>");
    const std::string root = (temp / "project").string();
    for (auto _ : state) {
        auto action = DesktopWorkspaceFileAccess::resolve(root, relative, false);
        if (!action) state.SkipWithError("refused");
        benchmark::DoNotOptimize(action);
    }
}
BENCHMARK(BM_OpenFileChecks)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
