// The exact environment the desktop sidecar is started with.
//
// The sidecar gets a fixed set of variables and, depending on the bundle's
// home mode, a few copied from this application's environment. Nothing else
// of the application's environment reaches it. `build` is a pure function of
// its inputs except for one file read (the validation authorization file in
// validation builds); the `current...` helpers gather the inputs that come
// from this process. Everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Bundle.h"
#include "base/Result.h"

namespace velmora {

class DesktopSidecarEnvironment {
public:
    using Variables = std::vector<std::pair<std::string, std::string>>;

    enum class HomeMode {
        // "VelmoraIsolatedValidation" is not true.
        Normal,
        // Isolated, and "VelmoraPublicV1Development" or "VelmoraDailyDesktop" is true.
        IsolatedWithRealHome,
        // Isolated otherwise: the user home is the Application Support folder.
        PlainIsolated,
    };

    struct Inputs {
        std::filesystem::path applicationSupport;
        std::string socketPath;
        std::string token;
        std::string sessionId;
        long parentPid = 0;
        std::int64_t generation = 0;
        InfoPlist info;
        std::string bundleIdentifier;
        std::vector<std::string> launchArguments;
        Variables applicationEnvironment;
        std::filesystem::path realHome;
        std::optional<std::string> sandboxImage;
        std::optional<std::filesystem::path> dockerClient;
    };

    // The launch argument that, in the validation build, starts the sidecar
    // as the owner's experiment.
    static constexpr std::string_view kOwnerExperimentArgument = "--velmora-owner-experiment";

    // The identifier of the product's validation build.
    static constexpr std::string_view validationBundleIdentifier = Bundle::kValidationIdentifier;

    static HomeMode homeMode(const InfoPlist& info);

    // The variables in the order they were first set. Errors: the read error
    // of the validation authorization file, DESKTOP_AGENT_FAILED when it is
    // not JSON, NATIVE_ACCEPTANCE_SCOPE_INVALID when it is not an
    // authorization for the maintenance phase.
    static Result<Variables> build(const Inputs& inputs);

    // "velmora-desktop-bash-sandbox@sha256:" followed by 64 lower-case hex digits.
    static bool isSandboxImageReference(std::string_view text);
    // The first candidate that is an executable regular file.
    static std::optional<std::filesystem::path> findDockerClient(const std::vector<std::filesystem::path>& candidates);
    static const std::vector<std::filesystem::path>& dockerClientCandidates();

    static std::vector<std::string> currentLaunchArguments();
};

}  // namespace velmora
