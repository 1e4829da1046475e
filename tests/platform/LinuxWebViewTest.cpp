// The WebKitGTK web view behind the port, in this process, on the test's
// display. Skipped without one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.h"
#include "platform/linux/GtkWidgets.h"
#include "platform/linux/LinuxShell.h"
#include "platform/linux/LinuxWebView.h"
#include "support/HttpsFixtureServer.h"
#include "base/Dispatch.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/WaitBound.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// An HTTP server on a loopback port, for one test: it keeps the head of every
// request and answers each with `page`, or, with no page, never answers
// (holding the connection open until it is closed by the client or the
// server goes).
class LoopbackHttpServer {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back for
    // url(). Listening starts before the thread does: a client that connects right after
    // construction waits in the backlog until serve() accepts it.
    explicit LoopbackHttpServer(std::optional<std::string> page) : page_(std::move(page)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(listener_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. The flag goes up first, so that serve() sees why its calls end; the two
    // shutdowns then wake an accept or a read that is blocking; and the listener is closed only
    // after the join, when the thread can no longer use its number.
    ~LoopbackHttpServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        if (const int connection = active_.load(); connection >= 0) shutdown(connection, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy made under the lock, because the server's thread may add a head at any
    // moment.
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    // Requests whose connection the client has closed.
    int closedByClient() const { return closedByClient_; }

private:
    // Takes one connection at a time on one thread. With no page, a held request therefore keeps
    // later ones waiting in the backlog until the client closes it.
    void serve() {
        while (!stopping_) {
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Shutting down the listener makes accept fail, which is how the thread ends when it
            // is idle.
            if (connection < 0) return;
            // Published so that the destructor can wake a read on this connection.
            active_ = connection;
            std::string head;
            char buffer[4096];
            ssize_t n = 0;
            // A head may arrive in pieces, so reading goes on until the blank line that ends it.
            // It also stops when the client closes (0) or on an error (-1), and what has come by
            // then is kept.
            while (head.find("\r\n\r\n") == std::string::npos && (n = read(connection, buffer, sizeof buffer)) > 0) {
                head.append(buffer, std::size_t(n));
            }
            // WebKit may open a connection ahead of its request and close it
            // unused: that is no request.
            if (head.empty()) {
                active_ = -1;
                close(connection);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                heads_.push_back(head);
            }
            if (page_) {
                // One answer for each connection: the header announces the close that follows
                // below, so the client opens a new connection for its next request.
                const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                             std::to_string(page_->size()) + "\r\nConnection: close\r\n\r\n" + *page_;
                (void)!write(connection, response.data(), response.size());
            } else {
                // Never answers: waits for the client to give up.
                while (!stopping_ && read(connection, buffer, sizeof buffer) > 0) {
                }
                // When the server is stopping, its own shutdown may have ended the read, and that
                // does not count as the client giving up.
                if (!stopping_) ++closedByClient_;
            }
            // Withdrawn before the close, since the system may give the number to another
            // descriptor afterwards.
            active_ = -1;
            close(connection);
        }
    }

    std::optional<std::string> page_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> closedByClient_{0};
    // -1 while no connection is being served.
    std::atomic<int> active_{-1};
    // Guards `heads_`, which the server's thread fills and the test's thread reads.
    std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

// Each test builds on the same chain: the factory makes the configuration, makeView() makes a view
// from it and puts it in a window, and the page talks back through the "probe" handler into
// `messages_`. Callbacks arrive while the main loop runs, so tests wait with spinUntil or spinFor
// and do not sleep.
class LinuxWebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest still calls TearDown after a skip here, so the view, the window and the
        // folder may all be unset there.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
        temp_.emplace();
        // This process's own WebKit data (tests run side by side).
        setenv("XDG_DATA_HOME", (temp_->path() / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (temp_->path() / "cache").c_str(), 1);
        // Comes after the folders are set, because GLib keeps the XDG folders it has read once.
        ASSERT_TRUE(gtk_init_check()) << "GTK cannot open the display " << std::getenv("DISPLAY");
        factory_ = std::make_unique<LinuxWebViewFactory>(VELMORA_WEBEXT_DIR);
        configuration_ = factory_->makeConfiguration();
        // Registered on the configuration before a view is made from it, so that the first page
        // already finds the handler.
        configuration_->addScriptMessageHandler("probe", [this](const ScriptMessage& message) {
            messages_.push_back(message);
        });
    }

    // The view goes before its window. The short spin then lets the main loop finish what both
    // left pending while the temporary folder still exists.
    void TearDown() override {
        view_.reset();
        if (window_) gtk_window_destroy(window_);
        spinFor(std::chrono::milliseconds(50));
        temp_.reset();
    }

    // Meant for one call in a test: `view_` owns the view behind the returned reference, and a
    // second call would replace it and lose the pointer to the first window.
    WebView& makeView() {
        view_ = factory_->makeWebView(*configuration_);
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 400, 300);
        gtk_window_set_child(window_, widgetOfWebView(*view_));
        gtk_window_present(window_);
        return *view_;
    }

    fs::path write(const std::string& name, const std::string& content) {
        return temp_->write(name, content);
    }

    // Runs the GLib main loop until `done()` or the time-out.
    static bool spinUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds timeout = testing::kWaitBound) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The blocking iteration returns only when some source is ready. This tick wakes it every
        // 10 ms, so that the condition and the deadline are looked at even when nothing else
        // happens.
        const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
        g_source_remove(tick);
        // Asked once more after the loop, so the condition must bear being called again. One that
        // comes true in the last iteration still counts.
        return done();
    }
    // Runs the loop for the whole duration; the extra second keeps the time-out from ending it
    // first. It serves the checks that something does not happen, for which there is no event to
    // wait for.
    static void spinFor(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        spinUntil([&] { return std::chrono::steady_clock::now() >= end; }, duration + std::chrono::seconds(1));
    }

    // Loads `html` as index.html of its own folder and waits for its load.
    void loadPage(WebView& view, const std::string& html, const std::string& folder = "web") {
        // Taken before the load starts, so only a later finish ends the wait. The count moves only
        // after countLoads() has been called for this view. A failed assertion here leaves just
        // this helper, not the test that called it.
        int finished = loads_;
        const auto file = write(folder + "/index.html", html);
        view.loadFile(file, file.parent_path());
        ASSERT_TRUE(spinUntil([&] { return loads_ > finished; })) << "the page did not load";
    }

    Result<std::string> evaluate(WebView& view, const std::string& script) {
        // Empty until the answer comes, which tells "no answer yet" from a script that failed.
        // After the time-out the caller gets a TIMEOUT failure as its result.
        std::optional<Result<std::string>> result;
        view.evaluateScript(script, [&](Result<std::string> value) { result = std::move(value); });
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
        return result.value_or(Result<std::string>(fail("TIMEOUT", "no answer")));
    }

    // Has to be called before the first load that a test waits for.
    void countLoads(WebView& view) {
        view.setLoadFinishedHandler([this] { ++loads_; });
    }

    // Optional because the folder is made only once a display is known to be there.
    std::optional<testing::TempDir> temp_;
    std::unique_ptr<LinuxWebViewFactory> factory_;
    std::unique_ptr<WebViewConfiguration> configuration_;
    std::unique_ptr<WebView> view_;
    // A plain pointer to a GTK toplevel, which lives until TearDown destroys it.
    GtkWindow* window_ = nullptr;
    std::vector<ScriptMessage> messages_;
    int loads_ = 0;
};

TEST_F(LinuxWebViewTest, EvaluatesScriptsToJson) {
    auto& view = makeView();
    countLoads(view);
    loadPage(view, "<!doctype html><p>x</p>");
    struct Case {
        const char* script;
        const char* json;
    };
    // Both sides are parsed before they are compared, so spacing does not matter. `undefined` has
    // no JSON form of its own and is expected as null.
    for (const Case& c : {Case{"1 + 1", "2"}, Case{"({a: [1, 'x', null], b: true})", R"({"a":[1,"x",null],"b":true})"},
                          Case{"'text'", R"("text")"}, Case{"undefined", "null"}}) {
        const auto result = evaluate(view, c.script);
        ASSERT_TRUE(result.ok()) << c.script << ": " << result.error().message;
        EXPECT_EQ(json::parse(*result), json::parse(c.json)) << c.script;
    }
    const auto thrown = evaluate(view, "throw new Error('boom')");
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().code, "SCRIPT_FAILED");
    // The script itself runs without error here; it is its result, a function, that cannot be
    // written as JSON. That is why the code differs from the one for a thrown error.
    const auto function = evaluate(view, "(() => 1)");
    ASSERT_FALSE(function.ok());
    EXPECT_EQ(function.error().code, "SCRIPT_RESULT_UNSUPPORTED");
}

TEST_F(LinuxWebViewTest, RunsUserScriptsAtDocumentStartInTheMainFrameOnly) {
    // Added before makeView(), so the view starts with it. Run in the inner frame as well, it
    // would post a second message with `top` false; run after parsing, it would report another
    // readyState than "loading".
    configuration_->addUserScript({"window.webkit.messageHandlers.probe.postMessage({readyState: document.readyState,"
                                   " top: window === window.top});",
                                   true, true});
    auto& view = makeView();
    countLoads(view);
    loadPage(view, "<!doctype html><iframe srcdoc='<p>inner</p>'></iframe>");
    // The page's load has finished, but a message from the inner frame could still be on its way.
    spinFor(std::chrono::milliseconds(200));
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(json::parse(messages_[0].body), json::parse(R"({"readyState":"loading","top":true})"));
    EXPECT_TRUE(messages_[0].frame.isMainFrame);
    EXPECT_EQ(messages_[0].name, "probe");
}

TEST_F(LinuxWebViewTest, AskTheHandlerForNavigationsAndNeverOpensWindows) {
    auto& view = makeView();
    countLoads(view);
    std::vector<NavigationAction> actions;
    // Every question is recorded, and only an address containing "refused" is turned down. The
    // popup is allowed here, so it is not the handler's answer that keeps a window from opening.
    view.setNavigationHandler([&](const NavigationAction& action) {
        actions.push_back(action);
        return action.url.find("refused") != std::string::npos ? NavigationDecision::Cancel : NavigationDecision::Allow;
    });
    loadPage(view, "<!doctype html><p>start</p>");
    const std::string start = view.currentUrl();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back().url, start);
    EXPECT_FALSE(actions.back().opensNewWindow);

    // Without a user gesture WebKit's popup blocker would stop window.open
    // before asking.
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widgetOfWebView(view))), TRUE);
    // Drops what the first load asked, so that the two entries awaited below come from the two
    // scripts.
    actions.clear();
    // The closing `1` gives each script a plain number as its result, whatever the assignment or
    // window.open returns.
    evaluate(view, "location.href = 'refused.html'; 1");
    evaluate(view, "window.open('https://example.invalid/popup'); 1");
    ASSERT_TRUE(spinUntil([&] { return actions.size() >= 2; }));
    spinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(view.currentUrl(), start) << "the cancelled navigation stayed put";
    // The navigation decision and the new-window request come from different
    // WebKit paths, so their order is not fixed.
    auto find = [&](const std::string& url) -> const NavigationAction* {
        // The pointer leads into `actions`, so it holds only while nothing is added. The main loop
        // does not run between these look-ups and the checks on them.
        for (const auto& action : actions) {
            if (action.url == url) return &action;
        }
        return nullptr;
    };
    // A relative address replaces the last part of the page's own: ".../web/index.html" becomes
    // ".../web/refused.html".
    const NavigationAction* refused = find(start.substr(0, start.rfind('/') + 1) + "refused.html");
    const NavigationAction* popup = find("https://example.invalid/popup");
    ASSERT_NE(refused, nullptr);
    ASSERT_NE(popup, nullptr);
    EXPECT_FALSE(refused->opensNewWindow);
    EXPECT_TRUE(popup->opensNewWindow);
    EXPECT_EQ(view.currentUrl(), start);
    // The fixture's window is the one toplevel expected; a popup that opened would make it two.
    EXPECT_EQ(gtk_window_list_toplevels() ? g_list_length(gtk_window_list_toplevels()) : 0u, 1u);
}

TEST_F(LinuxWebViewTest, AnotherFileLoadMovesTheReadableFolder) {
    auto& view = makeView();
    countLoads(view);
    // Each script names the folder it came from, so the messages tell which files the page could
    // read.
    write("first/shared.js", "window.webkit.messageHandlers.probe.postMessage('first');");
    write("second/own.js", "window.webkit.messageHandlers.probe.postMessage('second');");
    loadPage(view, "<!doctype html><script src='shared.js'></script>", "first");
    ASSERT_EQ(messages_.size(), 1u);
    // The running web process is told about the new folder: the first one is
    // no longer readable.
    loadPage(view,
             "<!doctype html><script src='../first/shared.js'></script><script src='own.js'></script>"
             "<iframe src='../first/index.html'></iframe>",
             "second");
    spinFor(std::chrono::milliseconds(300));
    // The second page tries shared.js directly, its own script, and a frame whose page would load
    // shared.js again. Only own.js may report: one message from the first page and one from this
    // one. Any reach into the old folder would add a third.
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_EQ(messages_[1].body, R"("second")");
}

TEST_F(LinuxWebViewTest, AppliesSettingsAndReportsLifecycle) {
    auto& view = makeView();
    countLoads(view);
    // Set before the page is loaded, since the page is asked for its user agent afterwards.
    view.setUserAgent("VelmoraTest/1.0");
    view.setZoom(1.5);
    view.setUnderPageBackground(0x123456);
    EXPECT_DOUBLE_EQ(view.zoom(), 1.5);
    loadPage(view, "<!doctype html><p>x</p>");
    const auto userAgent = evaluate(view, "navigator.userAgent");
    ASSERT_TRUE(userAgent.ok());
    EXPECT_EQ(*userAgent, R"("VelmoraTest/1.0")");

    bool flushed = false;
    // The answer is awaited on the main loop, where the other callbacks of the view arrive too.
    view.flushCookies([&] { flushed = true; });
    EXPECT_TRUE(spinUntil([&] { return flushed; }));

    // A failed load is not a finished one.
    const int before = loads_;
    // Nothing should be listening on this port, so the load fails, and the finished handler must
    // stay quiet through the spin that follows.
    view.loadUrl("http://127.0.0.1:" + std::to_string(testing::closedLocalPort()) + "/unreachable", {});
    spinFor(std::chrono::milliseconds(500));
    EXPECT_EQ(loads_, before);

    bool terminated = false;
    view.setContentProcessTerminatedHandler([&] { terminated = true; });
    // Ends the web process through WebKit itself, past the port, to see that the port notices. It
    // comes last because the page is gone after it.
    webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(widgetOfWebView(view)));
    EXPECT_TRUE(spinUntil([&] { return terminated; }));
}

// The store the port hands out is the one the page's own requests use: a
// cookie written through it goes out with the page's fetch, one the page sets
// shows up in it, and an expired write removes a cookie.
TEST_F(LinuxWebViewTest, TheCookieStoreIsThePagesOwn) {
    httplib::Server server;
    server.set_keep_alive_max_count(1);  // stopping then waits for no idle connection
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!doctype html><script>document.cookie = 'fromPage=2; path=/';"
                             "fetch('/echo').then((r) => r.text()).then((t) => "
                             "window.webkit.messageHandlers.probe.postMessage(t));</script>",
                             "text/html");
    });
    server.Get("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_header_value("Cookie"), "text/plain");
    });
    // Bound on this thread, so the port is known before any address is built from it.
    // listen_after_bind blocks until stop(), hence the thread of its own.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    auto& view = makeView();
    countLoads(view);
    CookieStore* store = view.cookieStore();
    ASSERT_NE(store, nullptr);
    int changes = 0;
    // The observer hears changes only as long as this handle is kept.
    auto observation = store->observeChanges([&] { ++changes; });
    cookies::Cookie cookie;
    cookie.name = "fromStore";
    cookie.value = "1";
    // Cookies are matched by host and not by port, so this one goes out to the server whatever
    // port it was given.
    cookie.domain = "127.0.0.1";
    cookie.path = "/";
    bool written = false;
    store->setCookie(cookie, [&] { written = true; });
    EXPECT_FALSE(written);  // never inside the call
    ASSERT_TRUE(spinUntil([&] { return written; }));
    ASSERT_TRUE(spinUntil([&] { return changes > 0; })) << "the observer hears the store's own change";

    view.loadUrl("http://127.0.0.1:" + std::to_string(port) + "/", {});
    ASSERT_TRUE(spinUntil([&] { return !messages_.empty(); }));
    // The body is the Cookie header that /echo received, so it shows what the page's request
    // really carried.
    EXPECT_NE(messages_.front().body.find("fromStore=1"), std::string::npos) << messages_.front().body;

    // The names are sorted because the store's order is not what is tested. The list is created
    // before it is filled, so an empty store still counts as an answer and ends the wait.
    auto names = [&] {
        std::optional<std::vector<std::string>> found;
        store->allCookies([&](std::vector<cookies::Cookie> all) {
            found.emplace();
            for (const auto& c : all) found->push_back(c.name);
            std::sort(found->begin(), found->end());
        });
        EXPECT_TRUE(spinUntil([&] { return found.has_value(); }));
        return found.value_or(std::vector<std::string>{});
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"fromPage", "fromStore"}));
    // One change for the store's write and one for the page's; more than one notice for a change
    // is accepted.
    EXPECT_GE(changes, 2) << "and the page's";

    // A dropped handle hears nothing more.
    observation.reset();
    const int heard = changes;
    // One second after the epoch is long past. Name, domain and path stay as they were, because
    // they decide which cookie the expired write removes.
    cookie.expiresMillis = 1000;  // 1970: removes it
    written = false;
    store->setCookie(cookie, [&] { written = true; });
    ASSERT_TRUE(spinUntil([&] { return written; }));
    EXPECT_EQ(names(), (std::vector<std::string>{"fromPage"}));
    // Leaves time for a notice that should not come before the count is compared.
    spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(changes, heard);

    // Makes listen_after_bind return, so that the join can end. The thread must be joined before
    // it goes out of scope, or its destructor would end the process.
    server.stop();
    serving.join();
}

// A URL load that asks for a fresh copy says so to every cache on the way.
TEST_F(LinuxWebViewTest, AFreshLoadAsksNoCacheToAnswer) {
    LoopbackHttpServer server(std::string("<!doctype html><p>remote</p>"));
    auto& view = makeView();
    countLoads(view);
    // The first option asks for the fresh copy; the second leaves the load without a time-out.
    view.loadUrl(server.url("/fresh"), UrlLoadOptions{true, std::nullopt});
    // Each load is awaited before the next begins, so the heads are in a known order: /fresh
    // first, /plain second.
    ASSERT_TRUE(spinUntil([&] { return loads_ == 1; }));
    view.loadUrl(server.url("/plain"), {});
    ASSERT_TRUE(spinUntil([&] { return loads_ == 2; }));
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 2u) << ::testing::PrintToString(heads);
    // rfind from position 0 can match only at the very start, so this checks what the head begins
    // with.
    EXPECT_EQ(heads[0].rfind("GET /fresh ", 0), 0u) << heads[0];
    EXPECT_NE(heads[0].find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find("\r\nPragma: no-cache\r\n"), std::string::npos) << heads[0];
    EXPECT_EQ(heads[1].find("Pragma: no-cache"), std::string::npos) << heads[1];
}

// A load with a time-out that has not ended by then is stopped and ends as a
// failed load; a load that ended in time leaves later navigations alone.
TEST_F(LinuxWebViewTest, ALoadStillGoingAtItsTimeOutIsStopped) {
    dispatch::markMainThread();
    // The time-out is measured on this clock, so a minute passes by advancing it. Work that has
    // come due then runs in drainMain(), and WebKit's side of it needs the main loop to spin.
    velmora::testing::ScopedFakeClock clock;
    LoopbackHttpServer silent(std::nullopt);
    LoopbackHttpServer answering(std::string("<!doctype html><p>remote</p>"));
    auto& view = makeView();
    countLoads(view);
    auto* webView = WEBKIT_WEB_VIEW(widgetOfWebView(view));

    view.loadUrl(silent.url("/never"), UrlLoadOptions{true, 60.0});
    // The request has reached the server before the clock moves, so the load is certainly under
    // way and unanswered.
    ASSERT_TRUE(spinUntil([&] { return silent.heads().size() == 1; }));
    // 59 of the 60 seconds: the load must still be going. The 2 seconds added further down make
    // 61, just past the limit.
    clock.advance(59);
    dispatch::drainMain();
    spinFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(webkit_web_view_is_loading(webView)) << "not before its time";
    clock.advance(2);
    dispatch::drainMain();
    EXPECT_TRUE(spinUntil([&] { return !webkit_web_view_is_loading(webView); }));
    // The silent server counts a connection only when the client closes it, so the request was
    // dropped and not merely hidden from the view.
    EXPECT_TRUE(spinUntil([&] { return silent.closedByClient() == 1; })) << "the request was given up";
    EXPECT_EQ(loads_, 0) << "a stopped load is not a finished one";

    // In time: the page's own later navigation is not the timed load.
    view.loadUrl(answering.url("/app"), UrlLoadOptions{true, 60.0});
    ASSERT_TRUE(spinUntil([&] { return loads_ == 1; }));
    // The page that loaded in time now goes to the server that does not answer, so this navigation
    // stays open. Its request is the second head there, after /never.
    evaluate(view, "location.href = '" + silent.url("/later") + "'; 1");
    ASSERT_TRUE(spinUntil([&] { return silent.heads().size() == 2; }));
    // Past the 60 seconds given to /app. If that limit were still running, it would stop this
    // load, which had none of its own.
    clock.advance(61);
    dispatch::drainMain();
    spinFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(webkit_web_view_is_loading(webView));
    // The silent server is still holding /later; the load is ended here and not left to the
    // clean-up.
    webkit_web_view_stop_loading(webView);
}

// The window outlives the shell window made around it (the application lets
// the shell window go first at exit): nothing the window keeps, its event
// controllers included, may still call into the shell window.
TEST_F(LinuxWebViewTest, AShellWindowLeavesNoHandlerOnItsWindow) {
    auto& view = makeView();
    auto shell = makeLinuxShellWindow(view, Size{400, 300});
    ASSERT_TRUE(shell);
    shell->setPointerFilter([](const PointerEvent&) { return PointerDisposition::Dispatch; });
    // Kept only as an address to compare with: after the reset it no longer points at an object
    // and must not be followed.
    const gpointer self = shell.get();
    // Counts objects, not handlers: the window and each of its event controllers add one if any
    // handler of theirs carries the shell's address as its data. The list and every item taken
    // from it come with a reference, which is given back here.
    auto handlersLeft = [&] {
        int found = g_signal_handler_find(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, self) != 0;
        GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(window_));
        for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
            auto* controller = g_list_model_get_item(controllers, i);
            found += g_signal_handler_find(controller, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, self) != 0;
            g_object_unref(controller);
        }
        g_object_unref(controllers);
        return found;
    };
    // Shows that the search does find the shell's handlers while it lives; without this, the zero
    // after the reset would prove nothing.
    EXPECT_GE(handlersLeft(), 2);
    shell.reset();
    EXPECT_EQ(handlersLeft(), 0);
}

}  // namespace
}  // namespace velmora::platform
