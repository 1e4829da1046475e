// The build's bundle step (cmake/AssembleBundle.cmake), run by a test on a
// bundle folder of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::testing {

struct BundleStepRun {
    int status = -1;     // the step's exit status; -1 when it did not run
    std::string output;  // what it printed (standard output and error)
};

// Assembles `bundle` from `source` (the repository's resources/ unless given)
// with VELMORA_CLOUD_ORIGIN set to `origin`, or unset for nullopt. The test's
// own environment is left as it is.
BundleStepRun runBundleStep(const std::filesystem::path& bundle, const std::optional<std::string>& origin,
                            const std::optional<std::filesystem::path>& source = std::nullopt);

// The repository's resources/ folder.
std::filesystem::path bundleSources();

}  // namespace velmora::testing
