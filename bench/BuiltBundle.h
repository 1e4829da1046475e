// The built bundle as the process's own, for benchmarks that run the
// application's code the way it runs inside the bundle.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "base/Bundle.h"
#include "metered/DesktopLocalTransport.h"

namespace velmora::bench {

// Makes the built bundle at `folder` the process's own, so that the runtime
// reads its resources and a supervisor starts its stand-in sidecar; false,
// said on stderr, when it is missing.
inline bool useBuiltBundle(const char* folder) {
    auto bundle = Bundle::at(folder);
    if (!bundle) {
        std::fprintf(stderr, "bundle missing at %s\n", folder);
        return false;
    }
    Bundle::overrideMain(*bundle);
    return true;
}

// A run script's build has just assembled the bundle, writing its files anew.
// Every metered request with a body looks at the transport contract, and one
// written in the last two seconds is read and parsed again at each use (file
// times may not show a rewrite that soon), which the application meets only
// in the seconds after its bundle was written. Waits, at most 5 s, until the
// main bundle's contract is older than that; false, said on stderr, when it
// cannot be looked at.
inline bool waitForSettledContract() {
    const std::string file = Bundle::mainResourcePath(std::string(DesktopLocalTransport::kResourceFolder) + "/" +
                                                      std::string(DesktopLocalTransport::kResourceName));
    struct stat st {};
    if (file.empty() || ::stat(file.c_str(), &st) != 0) {
        std::fprintf(stderr, "the bundle's transport contract is missing\n");
        return false;
    }
    using namespace std::chrono;
    const auto written = system_clock::time_point(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
    const auto settled = written + milliseconds(3500);
    const auto wait = std::min<system_clock::duration>(settled - system_clock::now(), seconds(5));
    if (wait > system_clock::duration::zero()) std::this_thread::sleep_for(wait);
    return true;
}

}  // namespace velmora::bench
