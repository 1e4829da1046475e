/*
 * Gives the engine tests a recording HTTP server, a fake surface that sends input, and a fixture
 * that drives a real Chromium. The fixture makes its runtime and server on first use and turns the
 * engine's callbacks into plain return values by running the main loop until they arrive or a time
 * bound passes. The server answers on its own threads, so its request log and handlers are shared
 * with the test thread under one mutex. At the end the browser goes first, then the server, then
 * leftover processes found by the scratch path in their command lines.
 */
#include "ChromiumTestSupport.h"

#include "support/Processes.h"

#include <httplib.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace velmora::testing {

RecordingServer::RecordingServer() : server_(std::make_unique<httplib::Server>()) {
    // One request per connection: a connection the browser keeps open would
    // hold the server's stop for its whole keep-alive time.
    server_->set_keep_alive_max_count(1);
    // How long a connection may wait for its request. On a busy machine
    // Chromium can take well over a second between connecting and writing
    // (a shorter wait dropped requests, and a context's report with them),
    // so it is a bound on hangs only. Stopping does not wait for it: the
    // tests end Chromium, and its connections, first.
    server_->set_read_timeout(10, 0);
    // A connection Chromium opens ahead of its requests holds a thread while
    // it waits: enough threads that the contexts' requests never queue
    // behind them.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        // The log keeps the raw target with its query, while handlers are looked up by the bare
        // path: "/a?x=1" is logged as such and served by the handler for "/a".
        Request seen{request.target.empty() ? request.path : request.target, request.get_header_value("Host"),
                     request.get_header_value("Cookie"), request.get_header_value("User-Agent"),
                     request.get_header_value("Sec-CH-UA")};
        Handler handler;
        {
            // The lock covers the logging and a copy of the handler, which then runs unlocked.
            // Otherwise a slow handler would hold up other requests, and one that calls requests()
            // or on() would deadlock.
            std::lock_guard lock(mutex_);
            requests_.push_back(seen);
            auto found = handlers_.find(request.path);
            if (found != handlers_.end()) handler = found->second;
        }
        if (!handler) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        Reply reply = handler(seen);
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(reply.delaySeconds);
        // Sleeps in steps of 10 ms so that stop() can cut a long delay short. With a delay of 0
        // the loop ends at once.
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        response.set_content(reply.body, reply.contentType);
    };
    // The handler is registered for GET alone, so a POST gets the library's own 404 and leaves no
    // entry in the log.
    server_->Get(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        ADD_FAILURE() << "The recording server cannot listen on 127.0.0.1";
        return;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWaitBoundSeconds);
    while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(server_->is_running()) << "The recording server did not start";
}

RecordingServer::~RecordingServer() { stop(); }

// The flag goes up first so that delayed handlers give up their wait; without it the join could
// last as long as the slowest of them. A second call, such as the destructor's after a test's own,
// skips the join.
void RecordingServer::stop() {
    stopping_ = true;
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void RecordingServer::on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

std::string RecordingServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string RecordingServer::otherSiteURL(const std::string& path) const {
    return "http://localhost:" + std::to_string(port_) + path;
}

std::vector<RecordingServer::Request> RecordingServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Compares with the logged target, query included: after a request for "/a?x=1" alone,
// received("/a") is false.
bool RecordingServer::received(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& request : requests_) {
        if (request.path == path) return true;
    }
    return false;
}

// A plain move does not reach the size handler. The new frame is stored first, so a handler that
// reads frame() gets it.
void FakeSurface::setFrame(platform::Rect frame) {
    const bool resized = frame.width != frame_.width || frame.height != frame_.height;
    frame_ = frame;
    if (resized && size_) size_(platform::Size{static_cast<int>(frame.width), static_cast<int>(frame.height)});
}

void FakeSurface::click(double x, double y) {
    if (!pointer_) return;
    platform::BrowserPointerEvent press;
    press.type = platform::BrowserPointerEvent::Type::Pressed;
    press.button = platform::BrowserPointerEvent::Button::Left;
    press.x = x;
    press.y = y;
    press.clickCount = 1;
    pointer_(press);
    auto release = press;
    release.type = platform::BrowserPointerEvent::Type::Released;
    pointer_(release);
}

// For "a" without modifiers this sends code "KeyA", key code 65 and text "a"; with a modifier the
// text is empty. A named key such as "Enter" is its own code, with key code 0 and no text.
void FakeSurface::press(const std::string& key, unsigned modifiers) {
    if (!key_) return;
    platform::BrowserKeyEvent down;
    down.type = platform::BrowserKeyEvent::Type::Down;
    down.key = key;
    down.code = key.size() == 1 ? "Key" + std::string(1, static_cast<char>(std::toupper(key[0]))) : key;
    down.windowsKeyCode = key.size() == 1 ? std::toupper(key[0]) : 0;
    down.text = modifiers == 0 && key.size() == 1 ? key : "";
    down.modifiers = modifiers;
    key_(down);
    auto up = down;
    up.type = platform::BrowserKeyEvent::Type::Up;
    up.text.clear();
    key_(up);
}

void ChromiumTest::SetUp() {
    MainQueueTest::SetUp();
    environment_ = chromium::VNBrowserRuntime::defaultEnvironment();
    environment_.resourceFolder = VELMORA_TEST_RESOURCES;
    environment_.temporaryFolder = root_.path();
}

// Starting late lets a test change environment() after SetUp. After a failed start runtime_ stays
// set, so later calls return the same runtime and do not try again.
chromium::VNBrowserRuntime& ChromiumTest::runtime() {
    if (!runtime_) {
        runtime_ = chromium::VNBrowserRuntime::create(environment_);
        auto started = runtime_->startWithProfilePath((root_.path() / "accounts").string());
        EXPECT_TRUE(started.ok()) << "Chromium did not start: " << (started.ok() ? "" : started.error().message);
        // Chromium comes up in the background; the tests start from a running
        // engine (a loaded machine takes its time).
        if (started.ok()) {
            EXPECT_TRUE(eventually([this] { return runtime_->isStarted(); })) << "Chromium did not start";
        }
    }
    return *runtime_;
}

// The view's handler points at log, so log must outlive the view's reports; declare it before the
// view.
std::shared_ptr<chromium::VNBrowserView> ChromiumTest::makeView(const std::string& profileName, StateLog& log) {
    auto created = runtime().createBrowser(host_, platform::Rect{0, 0, 800, 600}, profile(profileName), log.handler());
    EXPECT_TRUE(created.ok()) << "no view for " << profileName << ": "
                              << (created.ok() ? "" : created.error().message);
    if (!created.ok()) return nullptr;
    return std::static_pointer_cast<chromium::VNBrowserView>(created.value());
}

// A prefix counts, so a wait for "/a" is also met by "/a?x=1". ASSERT leaves this function but not
// the caller, which runs on after a timeout.
void ChromiumTest::waitLoaded(StateLog& log, const std::string& url, double seconds) {
    const bool done = dispatch::runMainUntil(
        [&] { return !log.loading() && log.url().rfind(url, 0) == 0 && log.reports() > 0; }, seconds);
    ASSERT_TRUE(done) << "state: " << json::write(log.state()).value_or("");
}

Json ChromiumTest::agent(chromium::VNBrowserView& view, const Json& action, double seconds) {
    // Held by the completion too: one that comes after the wait gave up
    // finds it still there.
    struct Completions {
        std::optional<std::string> result;
        int count = 0;
    };
    auto completions = std::make_shared<Completions>();
    view.performAgentActionJSON(json::write(action).value_or(""), [completions](const std::string& text) {
        ++completions->count;
        completions->result = text;
    });
    EXPECT_TRUE(dispatch::runMainUntil([&] { return completions->result.has_value(); }, seconds)) << "no completion";
    EXPECT_EQ(completions->count, 1);
    if (!completions->result) return Json::object();
    auto parsed = json::parse(*completions->result);
    return parsed ? *parsed : Json::object();
}

void ChromiumTest::settle(double seconds) { dispatch::runMainUntil([] { return false; }, seconds); }

// Unwraps two levels: a reply result of {"result": {"type": "number", "value": 3}} gives 3. A
// failed call or a result without a value, such as undefined, gives nullopt.
std::optional<Json> ChromiumTest::evaluate(chromium::VNBrowserView& view, const std::string& expression,
                                           bool userGesture) {
    // Held by the reply too: one that comes after the wait gave up finds it
    // still there.
    struct Answer {
        std::optional<Json> value;
        bool done = false;
    };
    auto answer = std::make_shared<Answer>();
    runtime().call("Runtime.evaluate",
                   Json{{"expression", expression}, {"returnByValue", true}, {"userGesture", userGesture}},
                   view.pageSession(),
                   [answer](chromium::VNDevToolsClient::Reply reply) {
                       answer->done = true;
                       const Json* result = reply.ok() ? json::object(reply.result, "result") : nullptr;
                       if (const Json* v = result ? json::member(*result, "value") : nullptr) answer->value = *v;
                   });
    EXPECT_TRUE(eventually([&] { return answer->done; })) << "no answer to " << expression;
    return answer->value;
}

// Does nothing if no runtime was made. runtime_ stays set, so after a test's own call TearDown
// asks for the shutdown again and waits for that completion too.
void ChromiumTest::shutdown() {
    if (!runtime_) return;
    bool finished = false;
    runtime_->shutdownWithCompletion([&] { finished = true; });
    EXPECT_TRUE(eventually([&] { return finished; })) << "the shutdown did not finish";
}

RecordingServer& ChromiumTest::server() {
    if (!server_) server_ = std::make_unique<RecordingServer>();
    return *server_;
}

void ChromiumTest::expectNoContextConnectsASocket(const ContextProbeSite& site, const std::string& profileName) {
    RecordingServer& server = this->server();
    for (const auto& [path, file] : site.files()) {
        // The server keeps this handler beyond the loop, so it holds its own copy of the file.
        server.on(path, [file](const RecordingServer::Request&) {
            return RecordingServer::Reply{200, file.contentType, file.body, {}, 0};
        });
    }
    const auto seen = [&] {
        std::vector<std::string> targets;
        for (const auto& request : server.requests()) targets.push_back(request.path);
        return ContextProbeSite::seen(targets);
    };

    StateLog log;
    auto view = makeView(profileName, log);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->navigate(site.pageURL()).ok());
    waitLoaded(log, site.pageURL());
    EXPECT_TRUE(eventually([&] { return seen().missing.empty(); }, 60.0))
        << "contexts that never reported: " << seen().missingDescribed;
    const auto result = seen();
    for (const auto& [tag, rounds] : result.reports) {
        if (auto failed = rounds.find(0); failed != rounds.end()) {
            ADD_FAILURE() << tag << " did not start: " << failed->second.at("failed");
        }
    }
    // An empty list means something here because the contexts have been waited for; earlier it
    // could just mean that none had run yet.
    EXPECT_TRUE(result.handshakes.empty())
        << "handshakes that reached the server: " << json::write(Json(result.handshakes)).value_or("");
}

// A shutdown that times out is recorded without leaving this function, so the kill below is
// reached even when Chromium hangs.
void ChromiumTest::TearDown() {
    shutdown();
    runtime_.reset();
    server_.reset();
    // Whatever happened above, nothing of this test's browser stays.
    killLeftovers(root_.path().string());
    MainQueueTest::TearDown();
}

// Both strings must occur, in this exact case. An empty marker would match each Chromium process
// on the machine, so pass a path that belongs to the test.
std::vector<int> processesWith(const std::string& marker) {
    return processesWhoseCommandLine([&marker](const std::string& commandLine) {
        return commandLine.find(marker) != std::string::npos && commandLine.find("chromium") != std::string::npos;
    });
}

bool noProcessLeftWith(const std::string& marker, double seconds) {
    return noProcessFound([&marker] { return processesWith(marker); }, seconds);
}

void killLeftovers(const std::string& marker) {
    for (int pid : processesWith(marker)) ::kill(pid, SIGKILL);
}

}  // namespace velmora::testing
