// A test that starts the application from a test bundle and reads the one
// report its page sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "AppHarness.h"
#include "E2EPages.h"

namespace velmora::e2e {

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
    }

    // Starts the application with these files and waits for its page's report.
    Json runPage(const std::map<std::string, std::string>& webFiles,
                 const std::map<std::string, std::string>& otherFiles = {}) {
        const auto& root = temp_.path();
        const auto executable = makeTestBundle(VELMORA_BUILT_BUNDLE, root / "VelmoraDesktop.app",
                                               withOrigin(webFiles, server_.origin()),
                                               withOrigin(otherFiles, server_.origin()), executable_);
        // Its own home and data folders: tests run side by side. WebKitGTK
        // crashes when $HOME does not exist.
        std::filesystem::create_directories(root / "home");
        app_ = std::make_unique<AppProcess>(executable, root / "app.log",
                                            std::map<std::string, std::string>{
                                                {"HOME", (root / "home").string()},
                                                {"XDG_DATA_HOME", (root / "home/data").string()},
                                                {"XDG_CACHE_HOME", (root / "home/cache").string()},
                                                {"XDG_CONFIG_HOME", (root / "home/config").string()},
                                            });
        auto report = server_.takeReport(std::chrono::seconds(30));
        if (!report) {
            ADD_FAILURE() << "The page sent no report. Application output:\n" << app_->log();
            return Json::object();
        }
        if (report->contains("error")) ADD_FAILURE() << "The page failed: " << report->dump();
        return *report;
    }

    // Asks the application to quit; true when it did so by itself and cleanly.
    bool quitApp() {
        const auto status = app_->stop();
        if (status != 0) ADD_FAILURE() << "Quit status " << status.value_or(-1) << ". Output:\n" << app_->log();
        return status == 0;
    }

    void TearDown() override { app_.reset(); }

    // Which executable of the bundle runs: the application, or the echo
    // shell for tests of the bare bridge transport.
    std::string executable_ = kApplication;
    TempFolder temp_;
    ReportServer server_;
    std::unique_ptr<AppProcess> app_;
};

}  // namespace velmora::e2e
