// The sidecar's exact environment: the home modes and optional variables of
// the builder, and what a launched stand-in really receives.
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/InfoPlist.h"
#include "sidecar/DesktopSidecarEnvironment.h"
#include "sidecar/SidecarTestSupport.h"

// Tests the environment at two levels: the list the builder makes from inputs held in memory, and
// the variables that a launched process records about itself. Both main tests start from the same
// base map, add what their mode needs and compare whole maps, so an extra variable fails a test
// just as a missing one does. The builder tests alter the shared inputs and build again. The
// launch test first prepares this process's own environment, the image file and an open
// descriptor, because the child could receive something from each of them. Smaller tests cover the
// image reference, the docker lookup and the image file.
extern char** environ;

namespace velmora::sidecar_test {
namespace {

using Env = std::map<std::string, std::string>;
using Vars = DesktopSidecarEnvironment::Variables;

// The two references differ only in their 64 digest characters, so a result shows which source it
// came from. The launch test puts A in a variable and B in a file for this reason.
const std::string kImageA = "velmora-desktop-bash-sandbox@sha256:" + std::string(64, 'a');
const std::string kImageB = "velmora-desktop-bash-sandbox@sha256:" + std::string(64, 'b');

// Wraps the given keys in a minimal property list; an empty body gives an empty dictionary. A
// parse failure is reported but doesn't stop the test, which goes on with a default InfoPlist.
InfoPlist plist(const std::string& body) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body +
                      "</dict></plist>";
    auto parsed = InfoPlist::parse(xml);
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : InfoPlist{};
}

// A map alone would hide a name that the builder lists twice. emplace keeps the first value and
// reports false for the second, which turns the duplicate into a test failure.
Env toMap(const Vars& vars) {
    Env out;
    for (const auto& [k, v] : vars) {
        EXPECT_TRUE(out.emplace(k, v).second) << "variable set twice: " << k;
    }
    return out;
}

// The variables that name one launch.
struct Launch {
    std::string socket;
    std::string token;
    std::string sessionId;
    std::string parentPid;
    std::string generation;
};

// Those of the inputs of EnvironmentBuild.
Launch builderLaunch(const std::string& support) {
    // These values repeat what SetUp puts in the inputs, with the numbers 4242 and 7 as text.
    // Change both places together, or the comparisons in HomeModes fail.
    return {support + "/desktop-agent/ipc/0123456789abcdef.sock", std::string(64, 'f'),
            "0123abcd-0123-4abc-8def-0123456789ab", "4242", "7"};
}

// The variables of every mode.
Env baseEnv(const Launch& launch, const std::string& support, const std::string& userHome,
            const std::string& realHome, bool tools) {
    // HOME is the support folder whatever the mode. userHome varies with the mode, while realHome
    // still fills the two HOST variables when userHome is the support folder. The tools flag
    // switches two entries at once: the long search path goes with "1", the plain /usr/bin:/bin
    // with "0".
    return {
        {"HOME", support},
        {"LANG", "C.UTF-8"},
        {"PATH", "/usr/bin:/bin"},
        {"VELMORA_DESKTOP_IPC_SOCKET", launch.socket},
        {"VELMORA_DESKTOP_IPC_TOKEN", launch.token},
        {"VELMORA_DESKTOP_SESSION_ID", launch.sessionId},
        {"VELMORA_DESKTOP_PARENT_PID", launch.parentPid},
        {"VELMORA_DESKTOP_GENERATION", launch.generation},
        {"VELMORA_SUBSCRIPTION_PATH", tools ? userHome + "/.local/bin:" + userHome +
                                                  "/.npm-global/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"
                                            : "/usr/bin:/bin"},
        {"VELMORA_SUBSCRIPTION_DESKTOP", tools ? "1" : "0"},
        {"VELMORA_USER_HOME", userHome},
        {"VELMORA_HOST_COMMAND_HOME", realHome},
        {"VELMORA_HOST_SKILLS_HOME", realHome},
    };
}

// Fixture with a complete set of valid inputs in normal form. A test overwrites the members it
// cares about and then calls build(), so changes made to the inputs add up within one test.
class EnvironmentBuild : public ::testing::Test {
protected:
    void SetUp() override {
        support = tmp.path().string();
        in.applicationSupport = tmp.path();
        in.socketPath = support + "/desktop-agent/ipc/0123456789abcdef.sock";
        in.token = std::string(64, 'f');
        in.sessionId = "0123abcd-0123-4abc-8def-0123456789ab";
        in.parentPid = 4242;
        in.generation = 7;
        in.bundleIdentifier = "app.velmora.desktop";
        in.realHome = "/home/someone";
        // Mixes names that the normal mode should copy with decoys. VELMORA_PIX has no underscore
        // after PI, so a prefix test that is too short would let it through. PATH and HOME carry
        // values that differ from the base map, so copying them would show up in the comparison.
        in.applicationEnvironment = {
            {"OPENAI_API_KEY", "k-openai"},   {"ANTHROPIC_API_KEY", "k-anthropic"},
            {"VELMORA_PI_MODEL", "m"},        {"QUORVANE_PI_FLAG", "q"},
            {"VELMORA_PIX", "not a pi var"},  {"GITHUB_TOKEN", "not passed"},
            {"PATH", "/opt/evil/bin"},        {"HOME", "/root"},
            {"VELMORA_ACCEPTANCE_BUDGET_JSON", "{\"runs\":1}"},
        };
        in.dockerClient = fs::path("/usr/bin/docker");
    }

    // On an error this reports the code and returns an empty map, so the caller's own comparison
    // fails too instead of reading a result that isn't there.
    Env build() {
        auto vars = DesktopSidecarEnvironment::build(in);
        EXPECT_TRUE(vars.ok()) << (vars.ok() ? "" : vars.error().code);
        return vars.ok() ? toMap(*vars) : Env{};
    }

    TempDir tmp;
    std::string support;
    DesktopSidecarEnvironment::Inputs in;
};

// The normal mode copies the provider keys and the docker client; the
// isolated modes do neither.
TEST_F(EnvironmentBuild, HomeModes) {
    // extra holds the variables a row adds to the base map. realHome chooses both the user home
    // and the tools flag. normal adds the provider variables and the docker client, and isolated
    // rows leave it at false.
    struct Case {
        const char* name;
        std::string plist;
        Env extra;
        bool realHome;
        bool normal = false;
    };
    // The last row gives the isolation key as the string "true" and still expects the normal mode,
    // because only a real Boolean switches isolation on. Two different keys, one daily and one for
    // public development, each bring the real home back into an isolated build.
    const std::vector<Case> cases = {
        {"normal", "", {}, true, true},
        {"plain isolated", "<key>VelmoraIsolatedValidation</key><true/>", {}, false},
        {"plain isolated, owner sdk",
         "<key>VelmoraIsolatedValidation</key><true/><key>VelmoraOwnerPiSdk</key><string>workspace</string>",
         {{"VELMORA_OWNER_PI_SDK", "workspace"}},
         false},
        {"isolated with real home (daily)",
         "<key>VelmoraIsolatedValidation</key><true/><key>VelmoraDailyDesktop</key><true/>",
         {{"VELMORA_CODEX_ISOLATED_HOME", support + "/desktop-agent/codex-isolated"}},
         true},
        {"isolated with real home (public dev), owner sdk",
         "<key>VelmoraIsolatedValidation</key><true/><key>VelmoraPublicV1Development</key><true/>"
         "<key>VelmoraOwnerPiSdk</key><string>workspace</string>",
         {{"VELMORA_CODEX_ISOLATED_HOME", support + "/desktop-agent/codex-isolated"},
          {"VELMORA_OWNER_PI_SDK", "workspace"}},
         true},
        {"isolation key not a Boolean true", "<key>VelmoraIsolatedValidation</key><string>true</string>", {}, true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        in.info = plist(c.plist);
        // For "plain isolated" this gives the support folder as VELMORA_USER_HOME, the short
        // search path and "0", yet /home/someone in both HOST variables.
        Env expected = baseEnv(builderLaunch(support), support, c.realHome ? "/home/someone" : support,
                               "/home/someone", c.realHome);
        for (const auto& [k, v] : c.extra) expected[k] = v;
        // Set outside the normal branch because the budget is expected in the isolated modes as
        // well.
        expected["VELMORA_ACCEPTANCE_BUDGET_JSON"] = "{\"runs\":1}";
        if (c.normal) {
            expected["OPENAI_API_KEY"] = "k-openai";
            expected["ANTHROPIC_API_KEY"] = "k-anthropic";
            expected["VELMORA_PI_MODEL"] = "m";
            expected["QUORVANE_PI_FLAG"] = "q";
            expected["VELMORA_DESKTOP_DOCKER_BINARY"] = "/usr/bin/docker";
        }
        EXPECT_EQ(build(), expected);
    }
}

// The list lacks the isolation key, so this is the normal mode and the owner key must have no
// effect. The image input must arrive unchanged; HomeModes leaves it unset and expects no such
// variable.
TEST_F(EnvironmentBuild, NormalModeIgnoresOwnerSdkAndSandboxImageIsPassed) {
    in.info = plist("<key>VelmoraOwnerPiSdk</key><string>workspace</string>");
    in.sandboxImage = kImageA;
    Env env = build();
    EXPECT_EQ(env.count("VELMORA_OWNER_PI_SDK"), 0u);
    EXPECT_EQ(env["VELMORA_DESKTOP_BASH_IMAGE"], kImageA);
}

TEST_F(EnvironmentBuild, OwnerExperimentOnlyInTheValidationBuild) {
    // The launch argument stays the same in both halves and only the bundle identifier changes.
    // That shows that the argument alone isn't enough.
    in.launchArguments = {"/app/velmora-desktop", "--velmora-owner-experiment"};
    EXPECT_EQ(build().count("VELMORA_OWNER_EXPERIMENT"), 0u);

    in.bundleIdentifier = std::string(DesktopSidecarEnvironment::validationBundleIdentifier);
    // Pins the length of the constant, so an edit that lengthens or shortens the identifier stops
    // the test here.
    ASSERT_EQ(in.bundleIdentifier.size(), 31u);
    Env env = build();
    EXPECT_EQ(env["VELMORA_OWNER_EXPERIMENT"], "1");
    EXPECT_EQ(env["VELMORA_OWNER_DELIVERY_ROOT"], support + "/owner-delivery");
}

TEST_F(EnvironmentBuild, MaintenanceAuthorization) {
    in.bundleIdentifier = std::string(DesktopSidecarEnvironment::validationBundleIdentifier);
    const fs::path folder = tmp.path() / "daily-maintenance-20260930";
    fs::create_directories(folder);
    // A row without an error must build successfully, and active then says whether the experiment
    // variable is present. A row with an error names the code that must stop the build.
    struct Case {
        const char* content;
        std::optional<std::string> error;  // code
        bool active;
    };
    // There are three outcomes. With the right phase the build succeeds, and only a Boolean true
    // activates it. Well-formed JSON with another phase, no phase or no object gives the scope
    // error. Text cut off in the middle isn't JSON and gives the general failure code.
    const std::vector<Case> cases = {
        {R"({"phase":"daily-maintenance-20260930","active":true})", std::nullopt, true},
        {R"({"phase":"daily-maintenance-20260930","active":"true"})", std::nullopt, false},
        {R"({"phase":"daily-maintenance-20260930"})", std::nullopt, false},
        {R"({"phase":"daily-maintenance-20261001","active":true})", "NATIVE_ACCEPTANCE_SCOPE_INVALID", false},
        {R"({})", "NATIVE_ACCEPTANCE_SCOPE_INVALID", false},
        {R"([1])", "NATIVE_ACCEPTANCE_SCOPE_INVALID", false},
        {R"({"phase":)", "DESKTOP_AGENT_FAILED", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before build() reads the file.
        std::ofstream(folder / "authorization.json", std::ios::trunc) << c.content;
        auto vars = DesktopSidecarEnvironment::build(in);
        if (c.error) {
            ASSERT_FALSE(vars.ok());
            EXPECT_EQ(vars.error().code, *c.error);
            continue;
        }
        ASSERT_TRUE(vars.ok());
        Env env = toMap(*vars);
        EXPECT_EQ(env.count("VELMORA_OWNER_EXPERIMENT"), c.active ? 1u : 0u);
        if (c.active) {
            // The delivery root is the maintenance folder here, not the owner-delivery folder that
            // goes with the launch argument.
            EXPECT_EQ(env["VELMORA_OWNER_DELIVERY_ROOT"], folder.string());
        }
    }
    // Outside the validation build the file is not even read.
    in.bundleIdentifier = "app.velmora.desktop";
    std::ofstream(folder / "authorization.json", std::ios::trunc) << "not json";
    EXPECT_TRUE(DesktopSidecarEnvironment::build(in).ok());
}

// The whole string has to match. Each refused value breaks one property: a space after or before,
// capital hex digits, 63 digits instead of 64, and another image name. The launch test relies on
// the refused trailing space.
TEST(SandboxImageReference, Pattern) {
    EXPECT_TRUE(DesktopSidecarEnvironment::isSandboxImageReference(kImageA));
    EXPECT_FALSE(DesktopSidecarEnvironment::isSandboxImageReference(kImageA + " "));
    EXPECT_FALSE(DesktopSidecarEnvironment::isSandboxImageReference(" " + kImageA));
    EXPECT_FALSE(DesktopSidecarEnvironment::isSandboxImageReference(
        "velmora-desktop-bash-sandbox@sha256:" + std::string(64, 'A')));
    EXPECT_FALSE(DesktopSidecarEnvironment::isSandboxImageReference(
        "velmora-desktop-bash-sandbox@sha256:" + std::string(63, 'a')));
    EXPECT_FALSE(DesktopSidecarEnvironment::isSandboxImageReference("other@sha256:" + std::string(64, 'a')));
}

// Each earlier candidate fails for its own reason: one is missing, one has no execute permission
// and one is a folder. Folders normally carry execute bits, so a check of that permission alone
// would accept the third. With no usable candidate the result is empty, not an error.
TEST(DockerClient, FirstExecutableRegularFileWins) {
    TempDir tmp;
    const fs::path notExecutable = tmp.path() / "plain";
    const fs::path folder = tmp.path() / "folder";
    const fs::path executable = tmp.path() / "docker";
    std::ofstream(notExecutable) << "x";
    fs::create_directories(folder);
    std::ofstream(executable) << "#!/bin/sh\n";
    ::chmod(executable.c_str(), 0755);
    EXPECT_EQ(DesktopSidecarEnvironment::findDockerClient({tmp.path() / "missing", notExecutable, folder, executable}),
              executable);
    EXPECT_EQ(DesktopSidecarEnvironment::findDockerClient({notExecutable}), std::nullopt);
}

// --- What the launched sidecar sees -------------------------------------------

class ScopedEnv {
public:
    // Replaces a value that is already set, because the last argument of setenv is 1. The name is
    // kept for the destructor.
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    // Removes the variable and doesn't bring back an earlier value.
    ~ScopedEnv() { ::unsetenv(name_.c_str()); }

private:
    std::string name_;
};

// Works out which docker client this machine should yield, so the expectation fits hosts with and
// without docker. stat follows symbolic links, so a link to an executable regular file counts. The
// order of the paths decides when several exist.
std::optional<std::string> firstDocker() {
    for (const char* p : {"/usr/local/bin/docker", "/opt/homebrew/bin/docker", "/usr/bin/docker"}) {
        struct stat st {};
        if (::stat(p, &st) == 0 && S_ISREG(st.st_mode) && ::access(p, X_OK) == 0) return std::string(p);
    }
    return std::nullopt;
}

Json readRecord(const fs::path& support) {
    auto parsed = json::parse(readFile(support / "sidecar-environment.json"));
    EXPECT_TRUE(parsed.has_value()) << "the stand-in did not record its environment";
    return parsed.value_or(Json::object());
}

// booleans go into the bundle's property list. isolated and realHome state by hand what those keys
// should lead to, and only the expected map uses them.
struct LaunchedCase {
    const char* name;
    std::vector<std::pair<std::string, bool>> booleans;
    bool isolated;
    bool realHome;
};

// GoogleTest finds this function through the parameter's namespace and prints the case name in
// place of raw bytes.
void PrintTo(const LaunchedCase& c, std::ostream* os) { *os << c.name; }

class LaunchedEnvironment : public SidecarTest, public ::testing::WithParamInterface<LaunchedCase> {};

TEST_P(LaunchedEnvironment, SidecarSeesExactlyItsEnvironment) {
    const auto& c = GetParam();
    BundleSpec spec;
    spec.booleans = c.booleans;
    useBundle(spec);

    // Provider variables of whoever runs the tests must not disturb the table.
    std::vector<std::string> scrub;
    // Names are collected first and removed afterwards, because unsetenv changes the array this
    // loop walks. rfind with position 0 tests for a prefix.
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (name.rfind("VELMORA_PI_", 0) == 0 || name.rfind("QUORVANE_PI_", 0) == 0 || name.find("_API_KEY") != std::string::npos) {
            scrub.push_back(name);
        }
    }
    for (const auto& name : scrub) ::unsetenv(name.c_str());

    // These must follow the removal above: OPENAI_API_KEY and the VELMORA_PI_ names match its
    // patterns and would be deleted again.
    ScopedEnv openai("OPENAI_API_KEY", "sk-test-openai");
    ScopedEnv pi("VELMORA_PI_MODEL", "stand-in-model");
    ScopedEnv piToken("VELMORA_PI_AUTH_TOKEN", "pi-test-token");
    ScopedEnv budget("VELMORA_ACCEPTANCE_BUDGET_JSON", "{\"usd\":0}");
    // Missing from the expected map on purpose, so the comparison fails if it is passed on.
    ScopedEnv unrelated("VELMORA_UNRELATED_SECRET", "must not leak");
    // Trailing space: not a valid image, so the private file is consulted.
    ScopedEnv image("VELMORA_DESKTOP_BASH_IMAGE", kImageA + " ");
    // The file names image B while the variable holds image A with a space, so seeing B in the
    // child proves that the file was used.
    const fs::path imageRef = support() / "desktop-agent" / "sandbox-image-ref";
    std::ofstream(imageRef) << kImageB << "\n";
    ::chmod(imageRef.c_str(), 0600);

    // A descriptor this process leaves open across exec must not reach the child.
    const fs::path marker = root() / "inherited-marker";
    // Opened without O_CLOEXEC, so the descriptor would survive an exec. It has to stay open until
    // startReady() returns, or the check at the end would prove nothing.
    int leaked = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leaked, 0);

    writeScenario(support(), {{"recordEnvironment", true}});
    startReady();
    ::close(leaked);

    const char* homeVar = std::getenv("HOME");
    const std::string realHome = homeVar ? homeVar : "/";
    const std::string s = support().string();
    const std::string userHome = c.realHome ? realHome : s;
    // The stand-in records only the token's shape, and of the provider keys
    // and tokens only that they are there, never a value.
    const Launch launch{supervisor_->socketURL().string(), "[redacted]", supervisor_->sessionId(),
                        std::to_string(::getpid()), std::to_string(supervisor_->generation())};
    Env expected = baseEnv(launch, s, userHome, realHome, c.realHome);
    expected["VELMORA_ACCEPTANCE_BUDGET_JSON"] = "{\"usd\":0}";
    expected["VELMORA_DESKTOP_BASH_IMAGE"] = kImageB;
    // Needs both conditions: the normal mode also has the real home but gets no separate codex
    // folder.
    if (c.isolated && c.realHome) expected["VELMORA_CODEX_ISOLATED_HOME"] = s + "/desktop-agent/codex-isolated";
    if (!c.isolated) {
        expected["OPENAI_API_KEY"] = "[redacted]";
        expected["VELMORA_PI_MODEL"] = "stand-in-model";
        expected["VELMORA_PI_AUTH_TOKEN"] = "[redacted]";
        if (auto docker = firstDocker()) expected["VELMORA_DESKTOP_DOCKER_BINARY"] = *docker;
    }

    const std::string recordText = readFile(support() / "sidecar-environment.json");
    // Searches the raw text as well, since the map comparison looks at the environment part alone
    // and a value could turn up elsewhere in the record.
    for (const char* secret : {"sk-test-openai", "pi-test-token"}) {
        EXPECT_EQ(recordText.find(secret), std::string::npos) << secret << " reached the record";
    }
    Json record = readRecord(support());
    Env seen;
    for (auto& [k, v] : record["environment"].items()) seen[k] = v.get<std::string>();
    EXPECT_EQ(record["tokenShaped"], true);
    EXPECT_EQ(seen, expected);

    // The child reports its folder with symbolic links resolved, so the expected path is made
    // canonical before comparing.
    EXPECT_EQ(fs::path(record["cwd"].get<std::string>()), fs::canonical(bundle_ / "Resources" / "desktop-agent"));
    ASSERT_EQ(record["argv"].size(), 2u);
    EXPECT_EQ(fs::path(record["argv"][1].get<std::string>()).filename(), "sidecar.cjs");
    // A descriptor missing from the record reads as an empty string and fails too, so all three
    // must be open on /dev/null.
    for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(record["fds"].value(fd, ""), "/dev/null") << "fd " << fd;
    // Compares targets, not numbers, because an inherited file could sit under any descriptor
    // number.
    for (auto& [fd, target] : record["fds"].items()) EXPECT_NE(target.get<std::string>(), marker.string()) << fd;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LaunchedEnvironment,
    ::testing::Values(LaunchedCase{"Normal", {}, false, true},
                      LaunchedCase{"PlainIsolated", {{"VelmoraIsolatedValidation", true}}, true, false},
                      LaunchedCase{"IsolatedWithRealHome",
                                   {{"VelmoraIsolatedValidation", true}, {"VelmoraDailyDesktop", true}},
                                   true,
                                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SidecarTest, SandboxImageFileMustBePrivate) {
    const fs::path imageRef = support() / "desktop-agent" / "sandbox-image-ref";
    // Surrounding spaces and line feeds are tolerated: the expected result is the bare reference.
    std::ofstream(imageRef) << "  " << kImageB << "\n\n";
    ::chmod(imageRef.c_str(), 0600);
    EXPECT_EQ(supervisor_->validatedSandboxImageConfig(), kImageB);
    ::chmod(imageRef.c_str(), 0644);
    // The content is unchanged and valid, so the refusal can only come from the wider permissions.
    EXPECT_EQ(supervisor_->validatedSandboxImageConfig(), std::nullopt);
    ::chmod(imageRef.c_str(), 0600);
    // Rewriting keeps the mode 0600, which leaves the extra character as the one reason for the
    // refusal.
    std::ofstream(imageRef, std::ios::trunc) << kImageB << "x";
    EXPECT_EQ(supervisor_->validatedSandboxImageConfig(), std::nullopt);
    fs::remove(imageRef);
    // The link may be made before its target exists. The target then gets valid content and mode
    // 0600, so being a link is all that is left to refuse.
    fs::create_symlink(root() / "elsewhere", imageRef);
    std::ofstream(root() / "elsewhere") << kImageB;
    ::chmod((root() / "elsewhere").c_str(), 0600);
    EXPECT_EQ(supervisor_->validatedSandboxImageConfig(), std::nullopt);
}

}  // namespace
}  // namespace velmora::sidecar_test
