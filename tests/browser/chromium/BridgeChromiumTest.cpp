// The browser bridge on the real Chromium (headless, pages served on
// 127.0.0.1): the page's commands open and load a tab, the state reaches the
// page, an agent click that opens a window answers with the new tab, and an
// imported site sign-in is sent to its site. Nothing of the test's Chromium
// outlives it.
#include <gtest/gtest.h>

#include "support/HttpsFixtureServer.h"
#include "support/PromptFakes.h"

#include "ChromiumTestSupport.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "browser/DesktopBrowserBridge.h"
#include "support/FakeWebView.h"

namespace velmora::testing {
namespace {

class BridgeChromiumTest : public ChromiumTest {
protected:
    void SetUp() override {
        ChromiumTest::SetUp();
        bundle_.write("Resources/web/index.html", "<!doctype html><title>shell</title>");
        engine_ = chromium::VNBrowserRuntime::create(environment());
        browser::DesktopBrowserBridge::Environment environment;
        environment.applicationSupport = root_.path() / "support";
        environment.identity = [] { return std::optional<std::string>("user-1"); };
        environment.resourceFolder = bundle_ / "Resources";
        environment.engine = engine_;
        environment.prompts = &prompts_;
        environment.filePanels = &panels_;
        bridge_ = browser::DesktopBrowserBridge::make(std::move(environment));
        FakeWebViewConfiguration configuration;
        bridge_->install(configuration);
        webView_ = std::make_shared<FakeWebView>(configuration);
        bridge_->attach(webView_, &host_);
    }

    void TearDown() override {
        if (bridge_) {
            bool finished = false;
            bridge_->shutdown([&] { finished = true; });
            EXPECT_TRUE(eventually([&] { return finished; }));
            EXPECT_TRUE(noProcessLeftWith(root_.path().string())) << "Chromium outlived the shutdown";
        }
        bridge_.reset();
        engine_.reset();
        ChromiumTest::TearDown();
    }

    // Sends a page command; returns its id.
    std::string send(const std::string& name, Json payload = Json::object()) {
        payload["contextToken"] = bridge_->contextToken();
        const std::string id = uuid::make();
        platform::FrameInfo frame;
        frame.isMainFrame = true;
        frame.requestUrl = Url::fileUrl(bundle_ / "Resources/web/index.html");
        webView_->post("velmoraBrowser", Json{{"id", id}, {"command", name}, {"payload", payload}}.dump(), frame);
        return id;
    }

    std::optional<Json> replyTo(const std::string& id) const {
        const std::string prefix = "window.__velmoraBrowserReceive?.(";
        for (const auto& script : webView_->evaluatedScripts()) {
            if (script.rfind(prefix, 0) != 0) continue;
            auto reply = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
            if (reply && json::string(*reply, "id") == id) return reply;
        }
        return std::nullopt;
    }

    // A command answered at once.
    std::optional<Json> command(const std::string& name, Json payload = Json::object()) {
        return replyTo(send(name, std::move(payload)));
    }

    // Waits for a published state that `wanted` accepts.
    std::optional<Json> awaitState(const std::function<bool(const Json&)>& wanted,
                                   double seconds = kWaitBoundSeconds) {
        const std::string prefix = "window.dispatchEvent(new CustomEvent('velmora:browser-state',{detail:";
        std::optional<Json> found;
        std::size_t seen = 0;
        dispatch::runMainUntil(
            [&] {
                const auto& scripts = webView_->evaluatedScripts();
                for (; seen < scripts.size(); ++seen) {
                    if (scripts[seen].rfind(prefix, 0) != 0) continue;
                    auto state = json::parse(scripts[seen].substr(prefix.size(), scripts[seen].size() - prefix.size() - 4));
                    if (state && wanted(*state)) found = state;
                }
                return found.has_value();
            },
            seconds);
        return found;
    }

    Json agent(const Json& input, const std::string& run = "run-1") {
        std::optional<Json> result;
        int answers = 0;
        bridge_->performAgent(run, "conversation-1", 1, input, [] { return true; }, [&](Json r) {
            ++answers;
            result = std::move(r);
        });
        EXPECT_TRUE(eventually([&] { return result.has_value(); })) << input.dump();
        EXPECT_EQ(answers, 1);
        return result.value_or(Json::object());
    }

    TempDir bundle_;
    SheetPresenter prompts_;
    PanelState panels_;
    // Outlives the browser (stopped after TearDown), so no connection the
    // browser keeps open holds its stop.
    std::unique_ptr<HttpsFixtureServer> site_;
    std::shared_ptr<chromium::VNBrowserRuntime> engine_;
    std::shared_ptr<FakeWebView> webView_;
    std::shared_ptr<browser::DesktopBrowserBridge> bridge_;
};

TEST_F(BridgeChromiumTest, ThePageOpensATabAndAnAgentClickOpensAnother) {
    server().page("/opener", "<title>Opener</title><a href=\"/popup\" target=\"_blank\">Open popup</a>");
    server().page("/popup", "<title>Popup</title><p>the popup page</p>");
    bridge_->syncIdentity();

    // The user's tab: created, loaded, and its state published.
    ASSERT_EQ(json::boolean(*command("createTab"), "ok"), true);
    ASSERT_EQ(json::boolean(*command("navigate", Json{{"url", server().url("/opener")}}), "ok"), true);
    auto loaded = awaitState([&](const Json& state) {
        return state["url"] == server().url("/opener") && state["loading"] == false && state["title"] == "Opener";
    });
    ASSERT_TRUE(loaded) << webView_->evaluatedScripts().back();
    // The account's first tab, and the one the page created and loaded.
    ASSERT_EQ((*loaded)["tabs"].size(), 2u);
    EXPECT_EQ((*loaded)["tabs"][1]["id"], (*loaded)["selectedTab"]);
    EXPECT_EQ((*loaded)["tabs"][1]["title"], "Opener");
    EXPECT_EQ(engine_->engineVersion().empty(), false);

    // The agent's own tab; its click opens a window, which becomes the run's
    // next tab.
    Json snapshot = agent(Json{{"action", "navigate"}, {"url", server().url("/opener")}});
    ASSERT_FALSE(snapshot.contains("error")) << snapshot.dump();
    const std::string agentTab = json::string(snapshot, "tabId").value_or("");
    std::string ref;
    for (const auto& element : snapshot["elements"]) {
        if (element["name"] == "Open popup") ref = element["ref"];
    }
    ASSERT_FALSE(ref.empty()) << snapshot.dump();
    Json click = agent(Json{{"action", "click"}, {"ref", ref}});
    EXPECT_EQ(click["openedNewTab"], true) << click.dump();
    EXPECT_EQ(click["performed"], "click");
    const std::string popupTab = json::string(click, "tabId").value_or("");
    EXPECT_NE(popupTab, agentTab);
    EXPECT_EQ(bridge_->agentTabs().at("conversation-1"), popupTab);
    EXPECT_EQ(bridge_->agentLeases().at(popupTab), "run-1");
    // The new tab loads its page on its own time: the answer may come first.
    EXPECT_TRUE(eventually([&] { return server().received("/popup"); }));
    // Neither agent tab is the user's selection.
    EXPECT_NE(bridge_->tabs().selected("default"), popupTab);
    EXPECT_NE(bridge_->tabs().selected("default"), agentTab);

    // The user takes over: the run is done with the browser.
    ASSERT_EQ(json::boolean(*command("takeover", Json{{"tabId", popupTab}}), "ok"), true);
    EXPECT_EQ(agent(Json{{"action", "read"}}), browser::DesktopBrowserBridge::takenOver());
}

TEST_F(BridgeChromiumTest, AnImportedSiteSignInIsSentToItsSite) {
    // The site echoes the Cookie header it receives as the page's title.
    site_ = std::make_unique<HttpsFixtureServer>();
    HttpsFixtureServer& site = *site_;
    site.server().Get("/echo", [](const httplib::Request& request, httplib::Response& response) {
        const std::string cookie = request.get_header_value("Cookie");
        response.set_content("<!doctype html><title>cookie:" + (cookie.empty() ? std::string("none") : cookie) +
                                 "</title>",
                             "text/html");
    });
    site.start();
    const std::string origin = site.origin() + "/";
    const Json row{{"domain", "127.0.0.1"}, {"name", "sid"},     {"value", "imported-1"}, {"path", "/"},
                   {"hostOnly", true},      {"secure", true},    {"httpOnly", true},      {"session", true},
                   {"sameSite", "lax"}};
    bundle_.write("export.json", Json{{"format", "velmora.chrome-site-cookies"},
                                      {"version", 1},
                                      {"origin", origin},
                                      {"cookies", Json::array({row})}}
                                     .dump());
    bridge_->syncIdentity();

    // The user picks the file and confirms; the cookies go into the account's
    // browser, which starts for it.
    const std::string import = send("importCookies");
    ASSERT_TRUE(panels_.openCompletion);
    auto choose = std::move(panels_.openCompletion);
    panels_.openCompletion = nullptr;
    choose(std::vector<std::filesystem::path>{bundle_ / "export.json"});
    ASSERT_EQ(prompts_.sheets.size(), 1u);
    EXPECT_EQ(prompts_.sheets.front().content.informativeText.substr(0, 10), "127.0.0.1\n");
    prompts_.click(0);
    ASSERT_TRUE(eventually([&] { return replyTo(import).has_value(); }));
    const Json reply = *replyTo(import);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["result"], (Json{{"imported", true}, {"importedCount", 1}, {"requestedCount", 1}}));
    EXPECT_FALSE(bridge_->importing());

    // The fixture's certificate comes from an authority made by the test,
    // which this browser has no reason to trust.
    std::optional<bool> ignoring;
    engine_->call("Security.setIgnoreCertificateErrors", Json{{"ignore", true}}, "",
                  [&](chromium::VNDevToolsClient::Reply r) { ignoring = r.ok(); });
    ASSERT_TRUE(eventually([&] { return ignoring.has_value(); }));
    ASSERT_EQ(ignoring, true);

    // The selected tab loads the site, which receives the imported cookie.
    const std::string page = site.origin() + "/echo";
    ASSERT_EQ(json::boolean(*command("navigate", Json{{"url", page}}), "ok"), true);
    auto loaded = awaitState([&](const Json& state) {
        return state["url"] == page && state["loading"] == false &&
               json::string(state, "title").value_or("").rfind("cookie:", 0) == 0;
    });
    ASSERT_TRUE(loaded) << webView_->evaluatedScripts().back();
    EXPECT_EQ((*loaded)["title"], "cookie:sid=imported-1");
}

}  // namespace
}  // namespace velmora::testing
