// The agent host as the application builds it (real supervisor, stand-in
// sidecar over a real socket, real confirmation queue, keys in the
// private-file store of a scratch data folder) with a fake account client, a
// recording external opener and a prompt presenter the test answers.
#pragma once

#include <csignal>
#include <cstdlib>

#include "base/Crypto.h"
#include "host/HostTestSupport.h"
#include "host/wiring/HostWiring.h"
#include "sidecar/SidecarTestSupport.h"
#include "support/FakeExternalOpener.h"
#include "support/PromptFakes.h"

namespace velmora::testing {

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    // Reads the old value before setenv overwrites it. An unset variable leaves previous_ empty,
    // which the destructor tells apart from one that was set to "".
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly over a value set in between.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Kept as the caller's pointer, not copied: it must stay valid until the destructor has run,
    // as a string literal does.
    const char* name_;
    std::optional<std::string> previous_;
};

// Base for the model tests: SetUp returns only after waiting for the agent to be ready, and
// TearDown checks that no tracked sidecar process is left. Derived fixtures change the build
// through info() and ports().
class ModelsHostTest : public HostTest {
protected:
    Info info() override {
        return {{"VelmoraCloudOrigin", std::string("https://cloud.example")},
                {"VelmoraCredentialStorage", std::string("private-file")}};
    }

    void SetUp() override {
        HostTest::SetUp();
        // The credential store's state is static, so it is reset here and again in TearDown;
        // otherwise keys of one test could show up in the next.
        DesktopProviderCredentialStore::resetForTesting();
        bundle().linkSidecar(VELMORA_TEST_NODE, VELMORA_TEST_SIDECAR_SCRIPT);
        auto components = applicationHostComponents(ports());
        // The bridge hands out this same shared account, so a test that changes
        // fakes.account->userId changes what the host sees. The local copy keeps the lambda from
        // capturing the fixture.
        auto account = fakes.account;
        components.accountBridge = [account](DesktopAccountBridgeSeam::Arguments) { return account; };
        // Leaves SetUp when makeHost fails fatally, before host is dereferenced.
        ASSERT_NO_FATAL_FAILURE(makeHost(components, false));
        // The window, opener and prompt presenter are in place before start(), so nothing the host
        // starts can miss them.
        host->attach(webView, visibleWindow);
        DesktopHostShellServices services;
        services.opener = &opener;
        services.prompts = &presenter;
        host->setShellServices(services);
        host->start();
        runUntil([&] { return host->state().agentStatus == "ready"; }, 15);
        trackSidecar();
        // Drops what the host sent to the page while starting, so that a test counts only the
        // events it causes.
        clearEvaluations();
    }
    // Stops the host first, then expects each noted process to be gone. One that is still there
    // fails the test and is killed, so it can't disturb later tests.
    void TearDown() override {
        if (host) host->stop();
        for (int pid : pids_) {
            EXPECT_TRUE(sidecar_test::processGone(pid)) << "sidecar " << pid << " outlived its test";
            if (!sidecar_test::processGone(pid, 0)) ::kill(pid, SIGKILL);
        }
        HostTest::TearDown();
        DesktopProviderCredentialStore::resetForTesting();
    }

    virtual ApplicationPorts ports() { return {}; }

    // Asks the running sidecar for its process id and notes it for TearDown. SetUp calls it once;
    // a test that restarts the sidecar must call it again, or the new process goes unchecked.
    void trackSidecar() {
        auto health = host->supervisor()->request("health", Json::object(), 2);
        ASSERT_TRUE(health.ok());
        pids_.insert(static_cast<int>(json::integer(*health, "pid").value_or(0)));
    }

    fs::path applicationSupport() const { return supportRoot() / "Support"; }
    fs::path authorityFolder() const { return applicationSupport() / "desktop-agent"; }
    fs::path privateCredentials() const { return dataHome_.path() / "Velmora" / "private-credentials"; }
    // With the error_code overload a folder that doesn't exist yet counts as 0 files instead of
    // throwing.
    std::size_t storedKeyFiles() const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(privateCredentials(), ec)) {
            if (entry.path().extension() == ".secret") ++n;
        }
        return n;
    }
    void scenario(const Json& value) { sidecar_test::writeScenario(applicationSupport(), value); }
    // A stand-in journal ("user-models" or "subscriptions").
    Json journal(const std::string& name) const {
        // A journal that is absent or can't be parsed reads as an empty object, so a test may ask
        // for entries before the first one is written.
        auto value = json::parse(sidecar_test::readFile(applicationSupport() / ("sidecar-" + name + ".json")));
        return value ? *value : Json::object();
    }

    // Shared with the host through attach(), so setting "visible" in a test acts on the host's own
    // window.
    std::shared_ptr<VisibilityWindow> visibleWindow = std::make_shared<VisibilityWindow>();
    FakeExternalOpener opener;
    SheetPresenter presenter;
    std::set<int> pids_;

private:
    // Private-file keys of this test only.
    sidecar_test::TempDir dataHome_;
    // Must stay below dataHome_, whose path it reads. Members are destroyed in reverse order, so
    // the variable is restored before the folder goes.
    ScopedVariable dataHomeVariable_{"XDG_DATA_HOME", dataHome_.path().string()};
};

}  // namespace velmora::testing
