// chromium_browser_owner: a process that owns a browser engine runtime, for
// the tests that end such a process. Not part of the product.
//
//   chromium_browser_owner <scratch folder> [shutdown]
// Starts Chromium with a profile root in the scratch folder, opens a view,
// writes "ready" to standard output and then waits to be killed; with
// "shutdown" it shuts the engine down, writes "done" and exits.
#include <cstdio>
#include <string>
#include <thread>

#include "ChromiumTestSupport.h"
#include "base/Dispatch.h"
#include "chromium/VNBrowserRuntime.h"

int main(int argc, char** argv) {
    using namespace velmora;
    if (argc < 2) return 2;
    const std::string scratch = argv[1];
    const bool shutdown = argc > 2 && std::string(argv[2]) == "shutdown";
    dispatch::markMainThread();
    auto environment = chromium::VNBrowserRuntime::defaultEnvironment();
    environment.temporaryFolder = scratch;
    auto runtime = chromium::VNBrowserRuntime::create(environment);
    if (!runtime->startWithProfilePath(scratch + "/profiles").ok()) return 3;
    velmora::testing::FakeSurfaceHost host;
    auto view = runtime->createBrowser(host, platform::Rect{0, 0, 400, 300}, scratch + "/profiles/owner", nullptr);
    if (!view.ok()) return 4;
    bool open = false;
    view.value()->setStateHandler([&](const std::string&) { open = true; });
    dispatch::runMainUntil([&] { return open; }, 10.0);
    std::printf("ready\n");
    std::fflush(stdout);
    if (!shutdown) {
        for (;;) dispatch::runMainUntil([] { return false; }, 3600.0);
    }
    bool finished = false;
    runtime->shutdownWithCompletion([&] { finished = true; });
    dispatch::runMainUntil([&] { return finished; }, 10.0);
    std::printf("done\n");
    return finished ? 0 : 5;
}
