// A test that starts the application from a test bundle and reads the reports
// its page sends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppHarness.h"
#include "E2EPages.h"
#include "support/Processes.h"

namespace velmora::e2e {

class AppTest : public ::testing::Test {
protected:
    using Files = std::map<std::string, std::string>;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
    }

    // Copies the bundle with these files ("@ORIGIN@" filled in) into the
    // test's folder; returns the executable to start.
    std::filesystem::path makeBundle(const Files& webFiles, const Files& otherFiles = {}) {
        return makeTestBundle(temp_, withOrigin(webFiles, server_.origin()), withOrigin(otherFiles, server_.origin()),
                              executable_);
    }

    // Starts `executable` in the test's own home (isolatedHome) with
    // `environment_`, then `environment`, over the home's variables, through
    // `launcher_` when one is set.
    void launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments = {},
                const Files& environment = {}) {
        Files variables = isolatedHome(home());
        for (const auto& [name, value] : environment_) variables[name] = value;
        for (const auto& [name, value] : environment) variables[name] = value;
        if (launcher_.empty()) {
            app_ = std::make_unique<AppProcess>(executable, temp_ / "app.log", variables, arguments);
            return;
        }
        std::vector<std::string> through(launcher_.begin() + 1, launcher_.end());
        through.push_back(executable.string());
        through.insert(through.end(), arguments.begin(), arguments.end());
        app_ = std::make_unique<AppProcess>(launcher_.front(), temp_ / "app.log", variables, through);
    }

    // Starts the application with these files.
    void start(const Files& webFiles, const Files& otherFiles = {}) { launch(makeBundle(webFiles, otherFiles)); }

    // The next report of the page. When none comes within `bound` the test
    // fails and its body ends here (GoogleTest reports the exception, and
    // what the page last said it was waiting for): what follows reads the
    // report and has nothing to read. Without a bound: what is left of the
    // test's hang guard, the one bound on its waits.
    Json awaitReport() { return awaitReport(left()); }
    Json awaitReport(std::chrono::milliseconds bound) {
        auto report = server_.takeReport(bound);
        if (!report) {
            ADD_FAILURE() << "The page sent no report. It was last waiting for: " << server_.lastProgress()
                          << "\nApplication output:\n" << app_->log() << "\nIts stacks:\n" << app_->stacks();
            throw std::runtime_error("the page sent no report");
        }
        return *report;
    }

    // What the application is doing, for a test that waited in vain: whether
    // it runs (or how it ended), its visible windows, its stacks while it
    // runs, and its output.
    std::string appReport() {
        const std::string state = app_->state();
        std::string out = "The application: " + state + "\nIts windows:\n" + describeAppWindows();
        if (state == "running") out += "Its stacks:\n" + app_->stacks();
        return out + "Its output:\n" + app_->log();
    }

    // Starts the application with these files and waits for its page's
    // report, which must not be an error.
    Json runPage(const Files& webFiles, const Files& otherFiles = {}) {
        start(webFiles, otherFiles);
        Json report = awaitReport();
        if (report.contains("error")) ADD_FAILURE() << "The page failed: " << report.dump();
        return report;
    }

    // What is left of the test's one bound on its waits (guard_): for a test
    // that waits through several steps, each of which only a fault keeps
    // from coming.
    std::chrono::milliseconds left() const { return guard_.left(); }

    // What is left of it in seconds, for the waits that count in seconds.
    double leftSeconds() const { return std::chrono::duration<double>(left()).count(); }

    // Asks the application to quit; true when it did so by itself and cleanly
    // within `timeout` (by default, what is left of the hang guard).
    bool quitApp(std::chrono::milliseconds timeout = hangGuardLeft()) {
        const auto status = app_->stop(timeout);
        if (status != 0) ADD_FAILURE() << "Quit status " << status.value_or(-1) << ". Output:\n" << app_->log();
        return status == 0;
    }

    void TearDown() override {
        app_.reset();
        // Whatever else runs from the test's bundle (an instance the desktop
        // started, a sidecar) goes too: its windows would be on the display
        // the next test looks at.
        for (int pid : testing::processesNaming(temp_.path().string())) ::kill(pid, SIGKILL);
        EXPECT_TRUE(testing::noProcessNaming(temp_.path().string(), testing::kWaitBoundSeconds))
            << "a process of the test's bundle outlived it";
    }

    std::filesystem::path home() const { return temp_ / "home"; }
    std::filesystem::path bundle() const { return temp_ / kTestBundle; }

    // Writes `bytes` to `file` below home() (0600), its folders made (0700),
    // as the application's stores leave their files.
    void seedPrivateFile(const std::filesystem::path& file, const std::string& bytes) {
        namespace fs = std::filesystem;
        fs::create_directories(file.parent_path());
        for (fs::path folder = file.parent_path(); folder != home(); folder = folder.parent_path()) {
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }

    // Which executable of the bundle runs: the application, or the echo
    // shell for tests of the bare bridge transport.
    std::string executable_ = kApplication;
    // Added to the environment of every launch.
    Files environment_;
    // When set, every launch runs this command with the executable and its
    // arguments after it (a launcher that execs it, so that the process is
    // the application's: SmallDisk::enter()).
    std::vector<std::string> launcher_;
    // The test's one hang guard, from its start (left()); below the test's
    // ctest TIMEOUT (testHangGuard()), so that a hang is reported by the test
    // with the application's output and stacks.
    testing::HangGuard guard_{testHangGuard()};
    HangGuardInEffect guardInEffect_{guard_};
    testing::TempDir temp_;
    ReportServer server_;
    std::unique_ptr<AppProcess> app_;
};

}  // namespace velmora::e2e
