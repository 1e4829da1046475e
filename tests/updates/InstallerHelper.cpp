// The executable inside the installer tests' bundles. As the application
// ("--act-as-app CURRENT NEW VERSION") it installs NEW over CURRENT and
// exits; as the installer it is what the application starts; relaunched, it
// leaves a mark. VELMORA_TEST_KILL_AT="step" (or "step:N" for its N-th
// time) ends the process with SIGKILL just before that step, after writing
// "killed-<step>" into VELMORA_TEST_MARKS.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "updates/DesktopUpdateInstaller.h"
#include "updates/UpdatesTestSupport.h"

namespace {

namespace fs = std::filesystem;
using velmora::DesktopUpdateInstaller;

fs::path marks() {
    const char* folder = std::getenv("VELMORA_TEST_MARKS");
    return folder ? fs::path(folder) : fs::path("/tmp");
}

void mark(const std::string& name) { std::ofstream(marks() / name) << "1"; }

void maybeDie(std::string_view step) {
    static std::map<std::string, int> seen;
    const char* wanted = std::getenv("VELMORA_TEST_KILL_AT");
    if (!wanted) return;
    std::string target = wanted;
    int times = 1;
    if (auto colon = target.find(':'); colon != std::string::npos) {
        times = std::stoi(target.substr(colon + 1));
        target.resize(colon);
    }
    if (target != step || ++seen[target] != times) return;
    mark("killed-" + target);
    std::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) return 2;
    if (arguments[0] == DesktopUpdateInstaller::kInstallArgument) {
        return DesktopUpdateInstaller::runInstallerProcess({arguments.begin() + 1, arguments.end()}, maybeDie);
    }
    if (arguments[0] == DesktopUpdateInstaller::kRelaunchedArgument) {
        mark("relaunched");
        return 0;
    }
    if (arguments[0] == "--act-as-app" && arguments.size() == 4) {
        DesktopUpdateInstaller::Environment environment;
        environment.checkBundle = [](const fs::path& bundle, const velmora::DesktopUpdateController::Manifest&) {
            return velmora::updates::CodeSealVerifier(velmora::testing::releaseKey())
                .verify(bundle, std::string(velmora::testing::kBundleIdentifier), std::string(velmora::testing::kTeam));
        };
        environment.onStep = maybeDie;
        DesktopUpdateInstaller installer(environment);
        velmora::DesktopUpdateController::InstallationPlan plan;
        plan.manifest.payload.version = arguments[3];
        plan.currentApplicationURL = arguments[1];
        plan.applicationURL = arguments[2];
        auto installed = installer.install(plan);
        mark(installed ? "installer-started" : "install-failed");
        return installed ? 0 : 3;
    }
    return 2;
}
