/*
 * Turns the bundle's settings, the launch arguments and this application's environment into the
 * list of variables the sidecar starts with. The home mode is worked out first and decides which
 * home, search path and provider keys are passed. `build` then settles the maintenance
 * authorization, writes the fixed variables and lets later conditional steps add to or replace
 * them, so the order of those steps matters. The remaining functions check an image reference,
 * look for a Docker client and split the process's command line; `build` calls none of them and
 * takes such values from its inputs.
 */
#include "sidecar/DesktopSidecarEnvironment.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "sidecar/DesktopAgentFailure.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// Serves both as the folder name under Application Support and as the "phase" the authorization
// file must state, so the two change together.
constexpr std::string_view kMaintenancePhase = "daily-maintenance-20260930";
// The authorization file is a small JSON object; anything larger is not one.
constexpr std::size_t kAuthorizationMaxBytes = 1 << 20;

bool plistTrue(const InfoPlist& info, std::string_view key) { return info.boolean(key) == true; }

// Replaces the value in place when the name is already there, so names stay unique, a later call
// wins and the variable keeps its first position.
void set(DesktopSidecarEnvironment::Variables& vars, std::string name, std::string value) {
    for (auto& [n, v] : vars) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    vars.emplace_back(std::move(name), std::move(value));
}

// The two prefixes admit whole families of names; the listed keys must match exactly.
bool copiedProviderVariable(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kKeys = {"XIAOMI_API_KEY", "DEEPSEEK_API_KEY",
                                                              "ANTHROPIC_API_KEY", "OPENCODE_API_KEY",
                                                              "OPENAI_API_KEY"};
    if (name.starts_with("VELMORA_PI_") || name.starts_with("QUORVANE_PI_")) return true;
    for (auto key : kKeys) {
        if (name == key) return true;
    }
    return false;
}

Failure<DesktopBridgeError> scopeInvalid() {
    return fail("NATIVE_ACCEPTANCE_SCOPE_INVALID", "Native acceptance authorization is invalid.");
}

// Reads the maintenance authorization: true when it is active.
Result<bool> maintenanceAuthorization(const fs::path& file) {
    auto bytes = files::readBounded(file, kAuthorizationMaxBytes);
    if (!bytes) return Failure<DesktopBridgeError>{bytes.error()};
    auto parsed = json::parse(*bytes);
    if (!parsed) return Failure<DesktopBridgeError>{desktopAgentFailure()};
    // Valid JSON of the wrong shape or phase is an error that stops `build`, not an inactive
    // authorization.
    if (!parsed->is_object() || parsed->empty() || json::string(*parsed, "phase") != kMaintenancePhase) {
        return scopeInvalid();
    }
    // A matching file whose "active" is not true gives false, and `build` goes on without the
    // maintenance variables.
    return json::boolean(*parsed, "active") == true;
}

}  // namespace

DesktopSidecarEnvironment::HomeMode DesktopSidecarEnvironment::homeMode(const InfoPlist& info) {
    if (!plistTrue(info, "VelmoraIsolatedValidation")) return HomeMode::Normal;
    // These two flags count only in an isolated build; without isolation the mode is already
    // Normal.
    if (plistTrue(info, "VelmoraPublicV1Development") || plistTrue(info, "VelmoraDailyDesktop")) {
        return HomeMode::IsolatedWithRealHome;
    }
    return HomeMode::PlainIsolated;
}

Result<DesktopSidecarEnvironment::Variables> DesktopSidecarEnvironment::build(const Inputs& in) {
    const HomeMode mode = homeMode(in.info);
    const bool isolated = mode != HomeMode::Normal;
    const bool subscriptionTools = mode != HomeMode::PlainIsolated;
    const std::string support = in.applicationSupport.string();
    const std::string realHome = in.realHome.string();
    // Only the user home varies with the mode: HOME is the support folder in every mode, and the
    // two host homes are always the real one.
    const std::string userHome = mode == HomeMode::PlainIsolated ? support : realHome;

    const bool validationBuild = in.bundleIdentifier == validationBundleIdentifier;
    // Everything that can fail is settled before the token is copied in, so
    // no failure drops a copy of it unwiped.
    const fs::path maintenance = in.applicationSupport / std::string(kMaintenancePhase);
    bool maintenanceActive = false;
    std::error_code ec;
    // A missing file is normal and leaves maintenance inactive; one that exists but cannot be read
    // or accepted fails the whole build.
    if (validationBuild && fs::exists(maintenance / "authorization.json", ec)) {
        auto active = maintenanceAuthorization(maintenance / "authorization.json");
        if (!active) return Failure<DesktopBridgeError>{active.error()};
        maintenanceActive = *active;
    }

    Variables vars;
    set(vars, "HOME", support);
    set(vars, "LANG", "C.UTF-8");
    set(vars, "PATH", "/usr/bin:/bin");
    set(vars, "VELMORA_DESKTOP_IPC_SOCKET", in.socketPath);
    set(vars, "VELMORA_DESKTOP_IPC_TOKEN", in.token);
    set(vars, "VELMORA_DESKTOP_SESSION_ID", in.sessionId);
    set(vars, "VELMORA_DESKTOP_PARENT_PID", std::to_string(in.parentPid));
    set(vars, "VELMORA_DESKTOP_GENERATION", std::to_string(in.generation));
    set(vars, "VELMORA_SUBSCRIPTION_PATH",
        subscriptionTools ? userHome + "/.local/bin:" + userHome + "/.npm-global/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"
                          : std::string("/usr/bin:/bin"));
    set(vars, "VELMORA_SUBSCRIPTION_DESKTOP", subscriptionTools ? "1" : "0");
    set(vars, "VELMORA_USER_HOME", userHome);
    set(vars, "VELMORA_HOST_COMMAND_HOME", realHome);
    set(vars, "VELMORA_HOST_SKILLS_HOME", realHome);

    if (mode == HomeMode::IsolatedWithRealHome) {
        set(vars, "VELMORA_CODEX_ISOLATED_HOME", (in.applicationSupport / "desktop-agent" / "codex-isolated").string());
    }
    if (isolated && in.info.string("VelmoraOwnerPiSdk") == std::string("workspace")) {
        set(vars, "VELMORA_OWNER_PI_SDK", "workspace");
    }
    if (validationBuild) {
        for (const auto& arg : in.launchArguments) {
            if (arg == kOwnerExperimentArgument) {
                set(vars, "VELMORA_OWNER_EXPERIMENT", "1");
                set(vars, "VELMORA_OWNER_DELIVERY_ROOT", (in.applicationSupport / "owner-delivery").string());
                break;
            }
        }
        // Runs after the launch argument is handled, so when both apply the delivery root ends as
        // the maintenance folder, not "owner-delivery".
        if (maintenanceActive) {
            set(vars, "VELMORA_OWNER_EXPERIMENT", "1");
            set(vars, "VELMORA_OWNER_DELIVERY_ROOT", maintenance.string());
        }
    }
    // Isolated builds get none of the user's provider keys from the environment.
    if (mode == HomeMode::Normal) {
        for (const auto& [name, value] : in.applicationEnvironment) {
            if (copiedProviderVariable(name)) set(vars, name, value);
        }
    }
    // Unlike the provider keys, this one variable is copied in every mode.
    for (const auto& [name, value] : in.applicationEnvironment) {
        if (name == "VELMORA_ACCEPTANCE_BUDGET_JSON") set(vars, name, value);
    }
    if (in.sandboxImage) set(vars, "VELMORA_DESKTOP_BASH_IMAGE", *in.sandboxImage);
    if (mode == HomeMode::Normal && in.dockerClient) {
        set(vars, "VELMORA_DESKTOP_DOCKER_BINARY", in.dockerClient->string());
    }
    return vars;
}

bool DesktopSidecarEnvironment::isSandboxImageReference(std::string_view text) {
    constexpr std::string_view prefix = "velmora-desktop-bash-sandbox@sha256:";
    // The exact length, 36 + 64 = 100 characters, rules out a short digest or anything after it
    // before the digits are looked at.
    if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) return false;
    for (char c : text.substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<fs::path> DesktopSidecarEnvironment::findDockerClient(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        struct stat st {};
        // `stat` follows symbolic links, so a link to a regular file qualifies and the link's own
        // path is returned. The regular-file test is needed because directories usually pass the
        // execute check too.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The order is the preference, since `findDockerClient` stops at the first match.
const std::vector<fs::path>& DesktopSidecarEnvironment::dockerClientCandidates() {
    static const std::vector<fs::path> kCandidates = {"/usr/local/bin/docker", "/opt/homebrew/bin/docker",
                                                      "/usr/bin/docker"};
    return kCandidates;
}

// Includes the program name as the first element, and is empty when the file cannot be read.
std::vector<std::string> DesktopSidecarEnvironment::currentLaunchArguments() {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        // Each argument normally ends with a zero byte; this covers a last one that does not. For
        // "app\0--x\0" (8 bytes) the ends are 3 and 7, giving "app" and "--x", and `start` reaches
        // 8 and stops. Two zero bytes in a row yield an empty argument, which is kept.
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace velmora
