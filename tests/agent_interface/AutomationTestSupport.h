// A fixture for the external agent interface: a scratch bundle whose
// resources hold the real stand-ins and the bundle's own runtime (a copy of
// the built launcher of the system node), a scratch home, temporary folder
// and Application Support folder, user defaults in a scratch file, a fake
// web view showing the bundled page, a scripted sheet presenter and a
// window. The application's own environment is a map the test fills; the
// real one is never read, and the real home is never touched.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_interface/DesktopAutomationHost.h"
#include "base/Dispatch.h"
#include "base/Url.h"
#include "support/BundleRuntime.h"
#include "support/FakeWebView.h"
#include "support/MainQueueFixture.h"
#include "support/NullPlatform.h"
#include "support/Processes.h"
#include "support/PromptFakes.h"
#include "support/TempDir.h"

namespace velmora::testing {

namespace fs = std::filesystem;

// One request on the unix socket `fd` (made by the caller, who gives it up):
// connects, writes `bytes` (and, with `halfClose`, shuts its sending side),
// reads the reply to its end. Nothing when the connection fails.
inline std::optional<std::string> socketExchangeOn(int fd, const fs::path& socketPath, const std::string& bytes,
                                                   bool halfClose = false) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
    }
    if (halfClose) ::shutdown(fd, SHUT_WR);
    std::string reply;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return reply;
}

// The same on a socket of its own.
inline std::optional<std::string> socketExchange(const fs::path& socketPath, const std::string& bytes, bool halfClose = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    return socketExchangeOn(fd, socketPath, bytes, halfClose);
}

// Polls `probe` (draining the main queue) until it holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& probe, double seconds = 10) {
    return dispatch::runMainUntil(probe, seconds);
}

class AutomationTest : public FakeClockTest {
protected:
    void SetUp() override {
        FakeClockTest::SetUp();
        const fs::path resources = bundleRoot() / "Resources";
        fs::create_directories(resources / "runtime");
        fs::create_directories(resources / "app" / "bin");
        fs::create_directory_symlink(VELMORA_TEST_AGENT_INTERFACE_DIR, resources / "agent-interface");
        fs::copy_file(bundleNodeRuntime(), resources / "runtime" / "node");
        fs::copy_file(VELMORA_TEST_CLI_TOOL, resources / "app" / "bin" / "velmora");
        fs::permissions(resources / "app" / "bin" / "velmora", fs::perms(0755));
        page_ = temp_.write("Velmora.app/Resources/web/index.html", "<!doctype html>");
        fs::create_directories(home());
        fs::create_directories(tmp());
        fs::create_directories(applicationSupport());
        variables_["TMPDIR"] = tmp().string();
        variables_["VELMORA_CLI_INSTALL_DIR"] = (home() / "bin").string();
        fs::create_directories(home() / "bin");
        defaults_ = std::make_unique<UserDefaults>(temp_ / "defaults.json");
        window_ = std::make_shared<NullWindow>();
    }

    void TearDown() override {
        if (host_) host_->setOnStateChanged(nullptr);  // it may count into the test's locals
        host_.reset();
        // Nothing a test started may outlive it.
        EXPECT_TRUE(eventually([this] { return scratchProcesses().empty(); }, 10)) << "processes left behind";
        FakeClockTest::TearDown();
    }

    fs::path bundleRoot() const { return temp_ / "Velmora.app"; }
    fs::path home() const { return temp_ / "home"; }
    fs::path tmp() const { return temp_ / "tmp"; }
    fs::path applicationSupport() const { return temp_ / "support"; }
    fs::path supportFolder() const { return applicationSupport() / "agent-interface"; }

    // The view shows the bundled page (or `url`).
    void showPage(const std::optional<std::string>& url = std::nullopt) {
        view_.loadUrl(url.value_or(Url::fileUrl(page_)), {});
        view_.finishLoad();
    }

    DesktopAutomationHost::Environment environment() {
        DesktopAutomationHost::Environment env;
        env.webView = viewHandle_;
        env.window = window_;
        env.prompts = &sheets_;
        env.defaults = defaults_.get();
        env.preferredLanguages = {"en-GB"};
        env.bundleRoot = bundleRoot();
        env.resourceFolder = bundleRoot() / "Resources";
        env.info = info_;
        env.variable = [this](const std::string& name) -> std::optional<std::string> {
            auto found = variables_.find(name);
            if (found == variables_.end()) return std::nullopt;
            return found->second;
        };
        env.homeFolder = home();
        env.timing = timing_;
        return env;
    }

    DesktopAutomationHost& makeHost() {
        showPage();
        host_ = DesktopAutomationHost::make(environment(), applicationSupport());
        return *host_;
    }

    // Answers every page call with what `answer` returns for it.
    void answerPage(std::function<Result<std::string>(const FakeWebView::FunctionCall&)> answer) {
        view_.setFunctionResponder(std::move(answer));
    }

    // The stand-ins' faults, in the support folder (made owner-only, as the
    // host wants it).
    void writeScenario(const std::string& json) {
        fs::create_directories(supportFolder());
        fs::permissions(supportFolder(), fs::perms(0700));
        temp_.write("support/agent-interface/standin-scenario.json", json);
    }

    // Turns the interface on; fails the test when it does not come on.
    void enableHost() {
        auto enabled = host_->enable();
        ASSERT_TRUE(enabled.ok()) << enabled.error().description();
        ASSERT_TRUE(host_->enabled());
    }
    fs::path nativeSocket() const { return host_->session()->directory / "native.sock"; }
    // A request line with the session's token, the host's API version and
    // `extra` members.
    std::string requestLine(const Json& extra = Json::object()) const {
        Json request = {{"token", host_->session()->token}, {"apiVersion", host_->apiVersion()}};
        for (const auto& [key, value] : extra.items()) request[key] = value;
        return request.dump() + "\n";
    }

    // Processes whose command line mentions this test's scratch folder.
    std::vector<int> scratchProcesses() const { return processesNaming(temp_.path().string()); }

    TempDir temp_;
    FakeWebView view_;
    // The fake view, shared without ownership (the test owns it); resetting
    // this makes the view gone for the host.
    std::shared_ptr<platform::WebView> viewHandle_{&view_, [](platform::WebView*) {}};
    SheetPresenter sheets_;
    std::shared_ptr<NullWindow> window_;
    std::unique_ptr<UserDefaults> defaults_;
    InfoPlist info_;
    std::map<std::string, std::string> variables_;
    DesktopAutomationHost::Timing timing_;
    fs::path page_;
    std::shared_ptr<DesktopAutomationHost> host_;
};

}  // namespace velmora::testing
