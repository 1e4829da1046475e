// The account client against the stand-in account service: real HTTPS
// through the libcurl client, a recording web view whose cookie store is in
// memory, a window whose activity the test plays, and a browser sign-in the
// test completes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/DesktopAccountBridge.h"
#include "platform/linux/LinuxHttpClient.h"
#include "support/FakeWebView.h"
#include "support/MainQueueFixture.h"
#include "support/NullPlatform.h"
#include "support/StandInAccountService.h"
#include "support/TempDir.h"
#include "support/WaitBound.h"

namespace velmora::testing {

// Holds a stand-in route's reply (on the server's thread) until the test
// lets it go; never longer than ten seconds.
class ReplyLatch {
public:
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A window whose user activity the test plays.
class ActivityWindow final : public NullWindow {
public:
    std::unique_ptr<platform::Observation> observeUserActivity(std::function<void()> handler) override {
        handlers_->push_back(std::move(handler));
        const std::size_t index = handlers_->size() - 1;
        struct Ends final : platform::Observation {
            std::shared_ptr<std::vector<std::function<void()>>> handlers;
            std::size_t index;
            ~Ends() override { (*handlers)[index] = nullptr; }
        };
        auto ends = std::make_unique<Ends>();
        ends->handlers = handlers_;
        ends->index = index;
        return ends;
    }
    // The user clicks, types or scrolls in this window.
    void userActs() {
        auto handlers = *handlers_;
        for (auto& handler : handlers) {
            if (handler) handler();
        }
    }
    std::size_t observers() const {
        return static_cast<std::size_t>(std::count_if(handlers_->begin(), handlers_->end(), [](auto& h) { return h != nullptr; }));
    }

private:
    std::shared_ptr<std::vector<std::function<void()>>> handlers_ = std::make_shared<std::vector<std::function<void()>>>();
};

// Sign-in sessions the test completes as the browser would.
class FakeWebAuthentication final : public platform::WebAuthentication {
public:
    class Session final : public platform::WebAuthenticationSession {
    public:
        bool start() override {
            started = true;
            return startSucceeds;
        }
        void cancel() override { cancelled = true; }
        // The browser hands back a URL or a failure (nothing after a cancel).
        void complete(Result<std::string, platform::WebAuthenticationFailure> outcome) {
            if (!cancelled && completion) completion(std::move(outcome));
        }

        std::string url;
        std::string callbackScheme;
        Completion completion;
        bool startSucceeds = true;
        bool started = false;
        bool cancelled = false;
    };

    std::shared_ptr<platform::WebAuthenticationSession> makeSession(std::string url, std::string callbackScheme,
                                                                    Completion completion) override {
        auto session = std::make_shared<Session>();
        session->url = std::move(url);
        session->callbackScheme = std::move(callbackScheme);
        session->completion = std::move(completion);
        session->startSucceeds = startSucceeds;
        sessions.push_back(session);
        return session;
    }

    bool startSucceeds = true;
    std::vector<std::shared_ptr<Session>> sessions;
};

class AccountBridgeTest : public MainQueueTest {
protected:
    void TearDown() override {
        bridge.reset();
        MainQueueTest::TearDown();
    }

    // The environment `makeBridge` uses; tests change it first.
    DesktopAccountBridge::Environment environment(bool publicBuild = false) {
        DesktopAccountBridge::Environment e;
        e.webView = webView;
        e.window = window;
        e.origin = CloudOrigin::parse(service.origin(), CloudOrigin::SchemeCase::any);
        platform::HttpSessionConfiguration network;
        network.caFile = service.caFile();
        e.networkConfiguration = network;
        e.accountDefaults = &defaults;
        e.publicV1 = publicBuild;
        e.makeHttpClient = [](const platform::HttpSessionConfiguration& configuration) {
            return platform::makeLinuxHttpClient(configuration);
        };
        e.webAuthentication = webAuthentication;
        e.presentMainWindow = [this] { ++presentations; };
        return e;
    }
    void makeBridge(DesktopAccountBridge::Environment e) { bridge = DesktopAccountBridge::create(std::move(e)); }
    void makeBridge(bool publicBuild = false) { makeBridge(environment(publicBuild)); }

    // Sends and runs the main queue until the answer. An answer that comes
    // after the wait gave up lands in storage of its own, not in this frame.
    AccountResult send(const Json& input) {
        auto answer = std::make_shared<std::optional<AccountResult>>();
        bridge->request(input, [answer](AccountResult result) { answer->emplace(std::move(result)); });
        EXPECT_TRUE(dispatch::runMainUntil([&] { return answer->has_value(); }, testing::kWaitBoundSeconds))
            << "no answer for " << input.dump();
        return *answer ? std::move(**answer)
                       : AccountResult(Failure<AccountFailure>{AccountFailure(DesktopBridgeError{"NONE", "none"})});
    }
    // The page's error object of a failed answer.
    static Json payloadOf(const AccountResult& result) {
        EXPECT_FALSE(result.ok());
        return result.ok() ? Json() : DesktopAccountBridge::errorPayload(result.error());
    }
    static Json ownError(const std::string& code, const std::string& message, int status) {
        return Json{{"code", code}, {"message", message}, {"status", status}};
    }

    // The sign-in request with the stand-in's password.
    Json passwordLogin() {
        return Json{{"path", "/api/v1/auth/password/login"},
                    {"method", "POST"},
                    {"body", json::write(Json{{"email", service.account().email},
                                              {"password", service.account().password}})
                                 .value()}};
    }
    // Signs in with the stand-in's password and returns the answer.
    AccountResult signInWithPassword() { return send(passwordLogin()); }

    StandInAccountService service;
    TempDir temp;
    UserDefaults defaults{temp / "defaults.json"};
    std::shared_ptr<FakeWebView> webView = std::make_shared<FakeWebView>();
    std::shared_ptr<ActivityWindow> window = std::make_shared<ActivityWindow>();
    std::shared_ptr<FakeWebAuthentication> webAuthentication = std::make_shared<FakeWebAuthentication>();
    int presentations = 0;
    std::shared_ptr<DesktopAccountBridge> bridge;
};

}  // namespace velmora::testing
