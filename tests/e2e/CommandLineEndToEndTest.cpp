// The application's command line, answered before the application starts:
// --help and --version print and exit 0, an option it does not know is
// refused with exit status 2. None of them needs a display, and none creates
// a data folder or reaches the desktop's bus (where the running instance
// would be asked to take over). Runs the built executable without a display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "AppHarness.h"
#include "base/Bundle.h"
#include "base/ChildProcess.h"
#include "support/TempDir.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    bool ended = false;
    int status = -1;
    std::string out;
    std::string err;
};

// Every path under `folder`, relative to it.
std::vector<std::string> contentsOf(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        found.push_back(fs::relative(it->path(), folder).string());
    }
    return found;
}

class CommandLineEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home());
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all);
        // A bus address that only this test listens on: any connection the
        // application makes waits in the listening socket's queue.
        bus_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(bus_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (temp_ / "bus").string();
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.c_str(), path.size());
        ASSERT_EQ(::bind(bus_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(bus_, 8), 0);
    }
    void TearDown() override {
        if (bus_ >= 0) ::close(bus_);
    }

    fs::path home() const { return temp_ / "home"; }
    fs::path runtime() const { return temp_ / "runtime"; }

    // Runs the application with `arguments`, without a display, in a home of
    // its own, until it ends (within what is left of the hang guard: a start
    // that waits for a display or a bus would otherwise hold the test).
    Outcome run(const std::vector<std::string>& arguments) { return run(VELMORA_APPLICATION, arguments, {}); }
    // The same for `executable`, with `extra` added to its environment.
    Outcome run(const std::string& executable, const std::vector<std::string>& arguments,
                const std::vector<std::pair<std::string, std::string>>& extra) {
        auto environment = ChildProcess::currentEnvironment();
        std::erase_if(environment, [](const auto& variable) {
            return variable.first == "DISPLAY" || variable.first == "WAYLAND_DISPLAY" ||
                   variable.first == "DBUS_SESSION_BUS_ADDRESS" || variable.first == "XDG_RUNTIME_DIR";
        });
        for (const auto& [name, value] : isolatedHome(home())) {
            std::erase_if(environment, [&](const auto& variable) { return variable.first == name; });
            environment.emplace_back(name, value);
        }
        environment.emplace_back("XDG_RUNTIME_DIR", runtime().string());
        environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp_ / "bus").string());
        for (const auto& [name, value] : extra) {
            std::erase_if(environment, [&](const auto& variable) { return variable.first == name; });
            environment.emplace_back(name, value);
        }

        const fs::path outFile = temp_ / "out";
        const fs::path errFile = temp_ / "err";
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ChildProcess::Options options;
        options.executable = executable;
        options.arguments = arguments;
        options.environment = environment;
        options.descriptors = {{1, out}, {2, err}};
        options.newProcessGroup = true;
        options.endGroupWithChild = true;
        auto child = ChildProcess::launch(options, nullptr);
        ::close(out);
        ::close(err);
        Outcome outcome;
        if (!child) {
            ADD_FAILURE() << "could not start the application: " << child.error().message();
            return outcome;
        }
        outcome.ended = child.value()->waitUntilExit(std::chrono::duration<double>(guard_.left()).count());
        if (!outcome.ended) {
            child.value()->kill();
            child.value()->waitUntilExit(testing::kWaitBoundSeconds);
        } else if (child.value()->terminationReason() == ChildProcess::TerminationReason::Exit) {
            outcome.status = child.value()->terminationStatus();
        }
        outcome.out = readFile(outFile);
        outcome.err = readFile(errFile);
        return outcome;
    }

    // Whether anything connected to the test's bus so far.
    bool busReached() {
        const int connection = ::accept4(bus_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return false;
        ::close(connection);
        return true;
    }

    // The test's one bound on its waits, below its ctest TIMEOUT.
    testing::HangGuard guard_{testHangGuard()};
    testing::TempDir temp_{"/tmp"};
    int bus_ = -1;
};

TEST_F(CommandLineEndToEnd, HelpVersionAndUnknownOptionsAreAnsweredWithoutStarting) {
    const auto bundle = Bundle::at(fs::path(VELMORA_APPLICATION).parent_path());
    ASSERT_TRUE(bundle.ok());
    const std::string version = bundle.value().info().string("CFBundleShortVersionString").value_or("?");
    const std::string build = bundle.value().info().string("CFBundleVersion").value_or("?");
    const std::string name = bundle.value().info().string("CFBundleDisplayName").value_or("?");

    struct Case {
        std::vector<std::string> arguments;
        int status;
        // Each must be in standard output (or, for a refusal, in standard
        // error); the other stream stays empty.
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {{"--help"}, 0, {"Usage: velmora-desktop ", "--version", "--velmora-agent-background"}},
        {{"-h"}, 0, {"Usage: velmora-desktop "}},
        {{"--velmora-agent-background", "velmora:oauth?x=1", "--help"}, 0, {"Usage: velmora-desktop "}},
        {{"--version"}, 0, {name + " " + version + " (build " + build + ")\n"}},
        {{"--bogus"}, 2, {"velmora-desktop: unknown option '--bogus'", "--help"}},
        {{"--velmora-agent-background", "--no-such-thing", "--help"}, 2, {"unknown option '--no-such-thing'"}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += " " + argument;
        SCOPED_TRACE("velmora-desktop" + shown);
        const Outcome outcome = run(c.arguments);
        ASSERT_TRUE(outcome.ended) << "still running without a display:\n" << outcome.out << outcome.err;
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        const std::string& said = c.status == 0 ? outcome.out : outcome.err;
        const std::string& quiet = c.status == 0 ? outcome.err : outcome.out;
        for (const auto& text : c.said) EXPECT_NE(said.find(text), std::string::npos) << text << " not in:\n" << said;
        EXPECT_EQ(quiet, "");
        EXPECT_EQ(contentsOf(home()), std::vector<std::string>{}) << "it wrote into its home";
        EXPECT_EQ(contentsOf(runtime()), std::vector<std::string>{}) << "it wrote into its runtime folder";
        EXPECT_FALSE(busReached()) << "it went to the desktop's bus";
    }
}

// What a user new to it meets on the command line: the scripts' own usage,
// refusals that say what to type, and a start without a display that says
// what is missing. Each case names what must be on standard output and on
// standard error, and what must be on neither.
TEST_F(CommandLineEndToEnd, TheScriptsAndAStartWithoutADisplaySayWhatToDo) {
    const std::string source = VELMORA_SOURCE_DIR;
    const std::string runScript = source + "/scripts/run";
    const std::string makeUpdate = source + "/scripts/make-update";
    const fs::path build = fs::path(VELMORA_APPLICATION).parent_path().parent_path();
    // A fresh clone: nothing built yet.
    const fs::path unbuilt = temp_ / "unbuilt";
    fs::create_directories(unbuilt);

    struct Case {
        const char* name;
        std::string executable;
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, std::string>> environment;
        int status;
        std::vector<std::string> out;
        std::vector<std::string> err;
        std::vector<std::string> neither;
    };
    const std::vector<std::string> scriptUsage = {"scripts/run: installs what is missing", "VELMORA_CLOUD_ORIGIN"};
    const Case cases[] = {
        {"the application without a display",
         VELMORA_APPLICATION,
         {},
         {},
         1,
         {},
         {"neither DISPLAY nor WAYLAND_DISPLAY is set", "scripts/run", "virtual"},
         {"cannot open display:"}},
        {"the application with a display it cannot open",
         VELMORA_APPLICATION,
         {},
         {{"DISPLAY", ":4093"}},
         1,
         {},
         {"cannot open the display (DISPLAY=\":4093\", WAYLAND_DISPLAY is not set)", "scripts/run"},
         {"cannot open display:"}},
        {"scripts/run --help before the first build",
         runScript,
         {"--help"},
         {{"VELMORA_BUILD_DIR", unbuilt.string()}},
         0,
         {scriptUsage[0], scriptUsage[1], "once it is built"},
         {},
         {"virtual display :"}},
        {"scripts/run --help once built",
         runScript,
         {"--help"},
         {{"VELMORA_BUILD_DIR", build.string()}},
         0,
         {scriptUsage[0], "Usage: scripts/run [OPTION...]", "--velmora-agent-background"},
         {},
         {"virtual display :", "velmora-desktop"}},
        {"scripts/run with an unknown option",
         runScript,
         {"--bogus"},
         {{"VELMORA_BUILD_DIR", build.string()}},
         2,
         {},
         {"scripts/run: unknown option '--bogus'", "Try 'scripts/run --help'"},
         {"virtual display", "velmora-desktop --help"}},
        {"scripts/run with an unknown option after a link",
         runScript,
         {"velmora:oauth?code=1", "--velmora-agent-background", "-x"},
         {{"VELMORA_BUILD_DIR", build.string()}},
         2,
         {},
         {"unknown option '-x'", "Try 'scripts/run --help'"},
         {"virtual display"}},
        {"scripts/make-update --help", makeUpdate, {"--help"}, {}, 0, {"Usage: scripts/make-update", "--bundle", "--key-id"},
         {}, {"unexpected argument"}},
        {"scripts/make-update with nothing",
         makeUpdate,
         {},
         {},
         2,
         {},
         {"missing --bundle, --key, --url and --out", "Usage: scripts/make-update"},
         {"is required"}},
        {"scripts/make-update with some",
         makeUpdate,
         {"--bundle", "b", "--url", "https://example.com/u.zip"},
         {},
         2,
         {},
         {"missing --key and --out", "Usage: scripts/make-update"},
         {}},
        {"scripts/make-update with an unknown option",
         makeUpdate,
         {"--bogus"},
         {},
         2,
         {},
         {"unexpected argument: --bogus", "Try 'scripts/make-update --help'"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.executable, c.arguments, c.environment);
        ASSERT_TRUE(outcome.ended) << "still running:\n" << outcome.out << outcome.err;
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        for (const auto& text : c.out) EXPECT_NE(outcome.out.find(text), std::string::npos) << text << " not in:\n" << outcome.out;
        for (const auto& text : c.err) EXPECT_NE(outcome.err.find(text), std::string::npos) << text << " not in:\n" << outcome.err;
        for (const auto& text : c.neither) {
            EXPECT_EQ((outcome.out + outcome.err).find(text), std::string::npos) << text << " in:\n" << outcome.out << outcome.err;
        }
        // The script's usage comes first, before anything else it says.
        if (c.executable == runScript && c.status == 0) {
            EXPECT_EQ(outcome.out.rfind(scriptUsage[0], 0), 0u) << outcome.out;
        }
        EXPECT_FALSE(busReached()) << "it went to the desktop's bus";
    }
    // Nothing was built for the fresh clone's help.
    EXPECT_EQ(contentsOf(unbuilt), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::e2e
