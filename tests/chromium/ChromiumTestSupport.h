// Shared pieces of the Chromium engine tests: HTTP servers on 127.0.0.1 that
// record what reached them, fake browser surfaces, and a runtime on the real
// Chromium that never outlives its test.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.h"
#include "chromium/VNBrowserRuntime.h"
#include "chromium/VNBrowserView.h"
#include "platform/BrowserSurface.h"
#include "support/ContextProbeSite.h"
#include "support/MainQueueFixture.h"
#include "support/TempDir.h"
#include "support/WaitBound.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace velmora::testing {

// An HTTP server on 127.0.0.1 that records every request it answers.
class RecordingServer {
public:
    struct Request {
        std::string path;  // with the query
        std::string host;
        std::string cookie;
        std::string userAgent;
        std::string brands;  // the "Sec-CH-UA" client hint
    };
    struct Reply {
        int status = 200;
        std::string contentType = "text/html";
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Sleep this long before answering (a slow page).
        double delaySeconds = 0;
    };
    using Handler = std::function<Reply(const Request&)>;

    RecordingServer();
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    // Serves `path` (exact, without the query).
    void on(const std::string& path, Handler handler);
    void page(const std::string& path, std::string html) {
        on(path, [html = std::move(html)](const Request&) { return Reply{200, "text/html", html, {}, 0}; });
    }

    int port() const { return port_; }
    // "http://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;
    // The same server under the name "localhost" (another site).
    std::string otherSiteURL(const std::string& path) const;
    std::vector<Request> requests() const;
    bool received(const std::string& path) const;
    // Stops answering slow requests at once (tests end quickly).
    void stop();

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::map<std::string, Handler> handlers_;
    std::atomic<bool> stopping_{false};
};

// A surface that records what the view asks of it.
class FakeSurface final : public platform::BrowserSurface {
public:
    explicit FakeSurface(platform::Rect frame) : frame_(frame) {}
    void setFrame(platform::Rect frame) override;
    platform::Rect frame() const override { return frame_; }
    void setVisible(bool visible) override { visible_ = visible; }
    bool isVisible() const override { return visible_; }
    double scaleFactor() const override { return 1.0; }
    void showFrame(const std::string& encodedImage) override {
        ++frames_;
        lastFrame_ = encodedImage;
    }
    void resignFocus() override {}
    std::optional<platform::Screen> screen() const override { return screen_; }
    void setScreenHandler(std::function<void()> handler) override { screenChanged_ = std::move(handler); }
    void setSizeHandler(std::function<void(platform::Size)> handler) override { size_ = std::move(handler); }
    void setPointerHandler(std::function<void(const platform::BrowserPointerEvent&)> handler) override {
        pointer_ = std::move(handler);
    }
    void setKeyHandler(std::function<void(const platform::BrowserKeyEvent&)> handler) override {
        key_ = std::move(handler);
    }
    void removeFromHost() override { removed_ = true; }

    int frames() const { return frames_; }
    bool removed() const { return removed_; }
    // The window goes to (or its monitor becomes) `screen`, and says so.
    void moveTo(platform::Screen screen) {
        screen_ = screen;
        if (screenChanged_) screenChanged_();
    }
    void click(double x, double y);
    // A key pressed and released (DOM key value, platform modifier bits).
    void press(const std::string& key, unsigned modifiers = 0);

private:
    platform::Rect frame_;
    bool visible_ = false;
    bool removed_ = false;
    int frames_ = 0;
    std::string lastFrame_;
    std::optional<platform::Screen> screen_;
    std::function<void()> screenChanged_;
    std::function<void(platform::Size)> size_;
    std::function<void(const platform::BrowserPointerEvent&)> pointer_;
    std::function<void(const platform::BrowserKeyEvent&)> key_;
};

class FakeSurfaceHost final : public platform::BrowserSurfaceHost {
public:
    std::unique_ptr<platform::BrowserSurface> makeSurface(platform::Rect frame) override {
        auto surface = std::make_unique<FakeSurface>(frame);
        if (screen) surface->moveTo(*screen);
        last_ = surface.get();
        return surface;
    }
    platform::Size size() const override { return platform::Size{1200, 800}; }
    void focusPage() override {}
    // The last surface made (owned by its view).
    FakeSurface* last() const { return last_; }
    // The monitor of the window new surfaces are in (none: not shown yet).
    std::optional<platform::Screen> screen;

private:
    FakeSurface* last_ = nullptr;
};

// The latest state a view reported, parsed.
class StateLog {
public:
    chromium::VNBrowserEngineView::StateHandler handler() {
        return [this](const std::string& text) {
            ++reports_;
            auto parsed = json::parse(text);
            if (parsed) state_ = *parsed;
        };
    }
    const Json& state() const { return state_; }
    std::string url() const { return json::string(state_, "url").value_or(""); }
    bool loading() const { return json::boolean(state_, "isLoading").value_or(false); }
    std::optional<std::int64_t> errorCode() const {
        const Json* error = json::object(state_, "error");
        return error ? json::integer(*error, "code") : std::nullopt;
    }
    int reports() const { return reports_; }

private:
    Json state_ = Json::object();
    int reports_ = 0;
};

// A test on the real Chromium: a runtime started on a scratch profile root,
// shut down at the end; its browser's process group is killed whatever
// happens, so no Chromium outlives the test.
class ChromiumTest : public MainQueueTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the runtime (once per test). A start that fails is a failure of
    // the test, saying why; views cannot be made then.
    chromium::VNBrowserRuntime& runtime();
    chromium::VNBrowserRuntime::Environment& environment() { return environment_; }
    std::string profile(const std::string& name) const { return (root_.path() / "accounts" / name).string(); }
    // A view on the runtime, or nothing (and a failure saying why) when the
    // runtime did not start or refused it: callers ASSERT on it.
    std::shared_ptr<chromium::VNBrowserView> makeView(const std::string& profileName, StateLog& log);
    // Waits (real time) for the view's page to have loaded `url` (or a
    // prefix of it).
    void waitLoaded(StateLog& log, const std::string& url, double seconds = kWaitBoundSeconds);
    // Runs an agent action and waits for its one completion.
    Json agent(chromium::VNBrowserView& view, const Json& action, double seconds = kWaitBoundSeconds);
    // Evaluates a script in the page's main world (through the runtime's own
    // pipe), returning its value.
    std::optional<Json> evaluate(chromium::VNBrowserView& view, const std::string& expression, bool userGesture = false);
    // Runs the main loop until `done` holds; false when the bound (real time)
    // passed first.
    static bool eventually(const std::function<bool()>& done, double seconds = kWaitBoundSeconds) {
        return dispatch::runMainUntil(done, seconds);
    }
    // Runs the main loop for `seconds` of real time.
    void settle(double seconds);
    void shutdown();
    // A recording server that outlives the browser (stopped after it, so no
    // connection Chromium keeps open holds the stop).
    RecordingServer& server();
    // Serves `site` on server() and opens its page in a new view of
    // `profileName`; checks that every context of the site ran and
    // reported, and that no WebSocket handshake reached the server.
    void expectNoContextConnectsASocket(const ContextProbeSite& site, const std::string& profileName);

    TempDir root_;
    FakeSurfaceHost host_;

private:
    chromium::VNBrowserRuntime::Environment environment_;
    std::shared_ptr<chromium::VNBrowserRuntime> runtime_;
    std::unique_ptr<RecordingServer> server_;
};

// Chromium processes whose command line holds `marker` (their session folder
// lies in the test's scratch folder, which every command line names).
std::vector<int> processesWith(const std::string& marker);
// Waits (real time, at most `seconds`) until no process names `marker`: a
// browser's helper processes end a moment after the browser itself.
bool noProcessLeftWith(const std::string& marker, double seconds = kWaitBoundSeconds);
void killLeftovers(const std::string& marker);

}  // namespace velmora::testing
