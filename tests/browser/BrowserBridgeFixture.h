// A browser bridge on fakes: a fake engine whose views the test drives, a
// recording shell web view, prompts and panels whose sheets the test opens,
// a menu bar whose menus the test opens, a fake clock and an application
// bundle's resources in a scratch folder. The test plays the shell page
// (`command`) and reads what the page was sent (`replyTo`, `lastState`).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/Crypto.h"
#include "base/PrivateFiles.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "browser/DesktopBrowserBridge.h"
#include "support/FakeBrowserEngine.h"
#include "support/FakeExternalOpener.h"
#include "support/FakeWebView.h"
#include "support/MainQueueFixture.h"
#include "support/PromptFakes.h"
#include "support/TempDir.h"

namespace velmora::testing {

class TestSurfaceHost final : public platform::BrowserSurfaceHost {
public:
    std::unique_ptr<platform::BrowserSurface> makeSurface(platform::Rect) override { return nullptr; }
    platform::Size size() const override { return bounds; }
    void focusPage() override { ++pageFocused; }
    platform::Size bounds{1200, 800};
    int pageFocused = 0;
};

class TestMenuBar final : public platform::MenuBar {
public:
    void install(const std::vector<platform::MenuItem>&, std::function<void(const std::string&)>) override {}
    void setEnabled(const std::string&, bool) override {}
    void setChecked(const std::string&, bool) override {}
    void setTrackingHandler(std::function<void(bool)> handler) override { tracking = std::move(handler); }
    void open() { tracking(true); }
    void close() { tracking(false); }
    std::function<void(bool)> tracking;
};

class BrowserBridgeTest : public FakeClockTest {
protected:
    void SetUp() override {
        FakeClockTest::SetUp();
        temp_.write("bundle/Resources/web/index.html", "<!doctype html><title>shell</title>");
        temp_.write("bundle/Resources/web/other.html", "<!doctype html><title>other</title>");
        temp_.write("bundle/Resources/desktop-agent/browser-tool.json", R"({"name":"browser"})");
        std::filesystem::create_directories(resources() / "chrome-login-import");
        engine = std::make_shared<FakeBrowserEngine>();
        makeBridge();
    }

    void TearDown() override {
        bridge.reset();
        FakeClockTest::TearDown();
    }

    void makeBridge() {
        browser::DesktopBrowserBridge::Environment environment;
        environment.applicationSupport = temp_ / "support";
        environment.identity = [this] { return signedIn; };
        environment.resourceFolder = resources();
        environment.engine = engine;
        environment.prompts = &prompts;
        environment.filePanels = &panels;
        environment.opener = &opener;
        environment.menuBar = &menu;
        bridge = browser::DesktopBrowserBridge::make(std::move(environment));
        FakeWebViewConfiguration configuration;
        bridge->install(configuration);
        installedScripts = configuration.userScripts;
        installedHandlers = configuration.handlers.size();
        webView = std::make_shared<FakeWebView>(configuration);
        bridge->attach(webView, &host);
    }

    std::filesystem::path resources() const { return temp_ / "bundle/Resources"; }
    std::filesystem::path accountFolder(const std::string& user) const {
        return temp_ / "support/BrowserSessionSettings" / crypto::sha256Hex(user);
    }

    platform::FrameInfo shellFrame(const std::string& url = "") const {
        platform::FrameInfo frame;
        frame.isMainFrame = true;
        frame.requestUrl = url.empty() ? Url::fileUrl(resources() / "web/index.html") : url;
        frame.originProtocol = "file";
        return frame;
    }

    // Posts a raw message body as the page would.
    void post(const std::string& body, const platform::FrameInfo& frame) {
        ASSERT_TRUE(webView->post(browser::DesktopBrowserBridge::kMessageHandler, body, frame));
    }

    // Sends a command as the shell page does, with the current context token
    // unless the payload names one; returns the reply (nothing when none came).
    std::optional<Json> command(const std::string& name, Json payload = Json::object(), bool withToken = true) {
        if (withToken && payload.is_object() && !payload.contains("contextToken")) {
            payload["contextToken"] = bridge->contextToken();
        }
        const std::string id = uuid::make();
        post(Json{{"id", id}, {"command", name}, {"payload", payload}}.dump(), shellFrame());
        return replyTo(id);
    }

    // The reply's error code, or "ok".
    std::string outcome(const std::optional<Json>& reply) const {
        if (!reply) return "no reply";
        if (json::boolean(*reply, "ok") == true) return "ok";
        return json::string(*reply, "error").value_or("?");
    }

    std::optional<Json> replyTo(const std::string& id) const {
        static const std::string prefix = "window.__velmoraBrowserReceive?.(";
        for (auto it = webView->evaluatedScripts().rbegin(); it != webView->evaluatedScripts().rend(); ++it) {
            if (it->rfind(prefix, 0) != 0) continue;
            auto reply = json::parse(it->substr(prefix.size(), it->size() - prefix.size() - 2));
            if (reply && json::string(*reply, "id") == id) return reply;
        }
        return std::nullopt;
    }

    std::optional<Json> lastState() const {
        static const std::string prefix = "window.dispatchEvent(new CustomEvent('velmora:browser-state',{detail:";
        for (auto it = webView->evaluatedScripts().rbegin(); it != webView->evaluatedScripts().rend(); ++it) {
            if (it->rfind(prefix, 0) != 0) continue;
            const std::string text = it->substr(prefix.size(), it->size() - prefix.size() - 4);
            auto state = json::parse(text);
            // The state is written straight to its text: it must be the text
            // the sorted writer makes of the same value.
            json::WriteOptions sorted;
            sorted.sortKeys = true;
            if (state) {
                EXPECT_EQ(json::write(*state, sorted).value_or(""), text);
            }
            return state;
        }
        return std::nullopt;
    }

    int stateEvents() const {
        int count = 0;
        for (const auto& script : webView->evaluatedScripts()) {
            if (script.find("'velmora:browser-state'") != std::string::npos) ++count;
        }
        return count;
    }

    // Binds the account now (as the next timer tick would).
    void bind() { bridge->syncIdentity(); }

    // A visible layout over the page for the current tab.
    Json layout(double x = 100, double y = 60, double width = 800, double height = 600) {
        return Json{{"visible", true}, {"x", x}, {"y", y}, {"width", width}, {"height", height},
                    {"viewportHeight", 800}, {"contextToken", bridge->contextToken()}};
    }

    void place(const Json& payload) { ASSERT_EQ(outcome(command("layout", payload, false)), "ok"); }

    // The view of a tab as the fake engine made it.
    FakeEngineView* viewOf(const std::string& tab) const {
        const auto& views = bridge->views();
        const auto found = views.find(tab);
        return found == views.end() ? nullptr : static_cast<FakeEngineView*>(found->second.get());
    }
    FakeEngineView* shown() const { return static_cast<FakeEngineView*>(bridge->browser().get()); }

    TempDir temp_;
    std::optional<std::string> signedIn = std::string("user-1");
    std::shared_ptr<FakeBrowserEngine> engine;
    SheetPresenter prompts;
    PanelState panels;
    FakeExternalOpener opener;
    TestMenuBar menu;
    TestSurfaceHost host;
    std::vector<platform::UserScript> installedScripts;
    std::size_t installedHandlers = 0;
    std::shared_ptr<FakeWebView> webView;
    std::shared_ptr<browser::DesktopBrowserBridge> bridge;
};

}  // namespace velmora::testing
