// Agent page actions: round trip of "read" and of "click" through
// VNBrowserView::performAgentActionJSON (median and 95th percentile), each
// beside a floor measured in the same run: a bare DevTools-pipe client that
// sends the same Runtime.evaluate (the same script and action) to the same
// page in a Chromium of the same build, started with the same switches, on
// one thread with blocking reads.
//
//   bench_chromium_agent [calls]      (at least 500; default 2000)
//
// The clicks are previews (no user gesture): a performed click waits 0.6 s
// for a navigation by design, which would measure the wait, not the path.
// The two sides take turns call by call, so that both meet the same load and
// each call meets a browser that sat idle while the other side's call ran
// (as an agent's calls, seconds apart, do). In batches, what one browser
// still does after its batch (on the same two processors, when pinned) falls
// on the other side's batch: the view's calls ran about 100 us slower in a
// batch right after the floor's than after a batch of their own.
// Target: median <= 1.2 x the bare client's median, for each action; the
// program ends with status 1 when an action misses it or a call fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "AgentBrowser.h"
#include "Stats.h"
#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "chromium/VNBrowserRuntime.h"
#include "chromium/VNBrowserView.h"
#include "support/TempDir.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

using bench::microsSince;

constexpr char kPage[] = R"html(<!doctype html><title>Bench</title>
<main><h1>Orders</h1><p>Recent orders of the account, newest first.</p>
<table><tbody>
<tr><td>1001</td><td>Lamp</td><td>shipped</td></tr><tr><td>1002</td><td>Desk</td><td>open</td></tr>
<tr><td>1003</td><td>Chair</td><td>open</td></tr><tr><td>1004</td><td>Shelf</td><td>returned</td></tr>
</tbody></table>
<form><input aria-label="Search orders"><select aria-label="Status"><option>open</option><option>shipped</option></select>
<button type=button id=go aria-label="Search">Search</button></form>
<p>Showing 4 of 4 orders.</p><a href="/help">Help</a></main>)html";

// A title watcher like a view's own.
constexpr char kTitleWatcher[] = R"js((function () {
  if (window !== window.top) return;
  const send = globalThis.__velmoraTitleChanged;
  if (typeof send !== 'function') return;
  let last = null;
  const report = () => { const title = String(document.title || ''); if (title === last) return; last = title; if (title) send(title.slice(0, 4096)); };
  report();
  new MutationObserver(report).observe(document, { subtree: true, childList: true, characterData: true });
})();)js";

// The floor: a DevTools client with nothing between it and the pipe.
class BareClient {
public:
    bool start(const fs::path& folder) {
        const auto session = folder / "bare-session";
        if (::mkdir(session.c_str(), 0700) != 0) return false;
        chromium::VNBrowserLaunch launch;
        launch.executable = "/usr/lib/chromium/chromium";
        launch.arguments = chromium::chromiumArguments(session, ::geteuid() == 0,
                                                       chromium::windowedUserAgent(launch.executable));
        launch.environment = chromium::chromiumEnvironment(session);
        launch.logFile = session / "chromium.log";
        auto launched = chromium::launchBrowserProcess(launch);
        if (!launched) return false;
        process_ = launched->process;
        out_ = std::move(launched->commandFd);
        in_ = std::move(launched->replyFd);
        return call("Browser.getVersion", Json::object()).has_value();
    }
    ~BareClient() {
        if (process_) {
            process_->killGroup();
            process_->waitUntilExit(5);
        }
    }

    // Sends one command and reads until its reply.
    std::optional<Json> call(const std::string& method, Json params, const std::string& session = {}) {
        Json message{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) message["sessionId"] = session;
        std::string text = json::write(message).value_or("");
        text.push_back('\0');
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out_.get(), text.data() + done, text.size() - done);
            if (n <= 0) return std::nullopt;
            done += static_cast<std::size_t>(n);
        }
        const std::int64_t wanted = id_;
        for (;;) {
            auto reply = next();
            if (!reply) return std::nullopt;
            if (json::string(*reply, "method") == "Fetch.requestPaused") {
                // The page is set up like a view's: its requests wait for a word.
                const Json* paused = json::object(*reply, "params");
                Json go{{"id", ++id_}, {"method", "Fetch.continueRequest"},
                        {"params", Json{{"requestId", paused ? json::string(*paused, "requestId").value_or("") : ""}}},
                        {"sessionId", json::string(*reply, "sessionId").value_or("")}};
                std::string goText = json::write(go).value_or("");
                goText.push_back('\0');
                if (::write(out_.get(), goText.data(), goText.size()) < 0) return std::nullopt;
                continue;
            }
            if (json::integer(*reply, "id") == wanted) {
                const Json* result = json::object(*reply, "result");
                return result ? std::optional<Json>(*result) : std::nullopt;
            }
        }
    }

private:
    std::optional<Json> next() {
        for (;;) {
            const auto nul = buffer_.find('\0');
            if (nul != std::string::npos) {
                auto parsed = json::parse(std::string_view(buffer_).substr(0, nul), 512);
                buffer_.erase(0, nul + 1);
                if (parsed) return parsed;
                continue;
            }
            char chunk[65536];
            const ssize_t n = ::read(in_.get(), chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::shared_ptr<chromium::VNBrowserProcess> process_;
    files::UniqueFd out_;
    files::UniqueFd in_;
    std::string buffer_;
    std::int64_t id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int calls = std::max(500, argc > 1 ? std::atoi(argv[1]) : 2000);
    dispatch::markMainThread();
    const testing::TempDir folder("/tmp");
    const bench::OrdersPage orders(kPage);
    const std::string page = orders.url();
    int status = 1;
    {
        auto runtime =
            chromium::VNBrowserRuntime::create(bench::runtimeEnvironment(VELMORA_BENCH_RESOURCES, folder.path()));
        BareClient bare;
        bench::NullSurfaceHost host;
        std::shared_ptr<chromium::VNBrowserView> view;
        std::string script;
        int context = 0;
        std::string bareSession;

        status = [&]() -> int {
            auto started = runtime->startWithProfilePath((folder / "profiles").string());
            if (!started) {
                std::fprintf(stderr, "runtime: %s\n", started.error().message.c_str());
                return 1;
            }
            if (!bare.start(folder.path())) {
                std::fprintf(stderr, "the bare client's Chromium did not start\n");
                return 1;
            }
            {
                auto created = runtime->createBrowser(host, platform::Rect{0, 0, 1024, 768},
                                                      (folder / "profiles" / "bench").string(), nullptr);
                if (!created) return 1;
                view = std::static_pointer_cast<chromium::VNBrowserView>(created.value());
            }

            // Ours: navigate (waits for the load) and a first snapshot for a ref.
            auto agent = [&](const std::string& action) { return bench::agentAction(*view, action); };
            {
                auto snapshot = json::parse(agent(json::write(Json{{"action", "navigate"}, {"url", page}}).value_or("")));
                // On a busy machine the load may outlast the navigate call: as
                // its answer says, a snapshot is asked for shortly after.
                for (int tries = 0; tries < 120 && snapshot && json::string(*snapshot, "status") == "loading"; ++tries) {
                    dispatch::runMainUntil([] { return false; }, 0.5);
                    snapshot = json::parse(agent(R"({"action":"snapshot"})"));
                }
                if (!snapshot || json::string(*snapshot, "action") != "snapshot") {
                    std::fprintf(stderr, "navigate: %s\n", snapshot ? json::write(*snapshot)->c_str() : "?");
                    return 1;
                }
            }

            // The floor's page and isolated world, set up the same way.
            {
                // Behind the browser's first page, as a view's page is made.
                auto target = bare.call("Target.createTarget", Json{{"url", "about:blank"}, {"background", true}});
                auto attached = target ? bare.call("Target.attachToTarget",
                                                   Json{{"targetId", json::string(*target, "targetId").value_or("")},
                                                        {"flatten", true}})
                                       : std::nullopt;
                bareSession = attached ? json::string(*attached, "sessionId").value_or("") : "";
                // The same domains and page scripts a view has, so that Chromium does the
                // same work for both.
                for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"}) {
                    bare.call(domain, Json::object(), bareSession);
                }
                bare.call("Runtime.addBinding",
                          Json{{"name", "__velmoraTitleChanged"}, {"executionContextName", "Velmora browser view"}}, bareSession);
                bare.call("Page.addScriptToEvaluateOnNewDocument",
                          Json{{"source", kTitleWatcher}, {"worldName", "Velmora browser view"}}, bareSession);
                bare.call("Fetch.enable",
                          Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}},
                                                         Json{{"urlPattern", "*"}, {"resourceType", "Document"},
                                                              {"requestStage", "Response"}}})}},
                          bareSession);
                bare.call("Target.setAutoAttach", Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                          bareSession);
                bare.call("Emulation.setDeviceMetricsOverride",
                          Json{{"width", 1024}, {"height", 768}, {"deviceScaleFactor", 1}, {"mobile", false}}, bareSession);
                bare.call("Page.navigate", Json{{"url", page}}, bareSession);
                for (int i = 0; i < 200; ++i) {
                    auto ready = bare.call("Runtime.evaluate",
                                           Json{{"expression", "document.readyState"}, {"returnByValue", true}}, bareSession);
                    const Json* result = ready ? json::object(*ready, "result") : nullptr;
                    if (result && json::string(*result, "value") == "complete") break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                auto tree = bare.call("Page.getFrameTree", Json::object(), bareSession);
                const Json* frameTree = tree ? json::object(*tree, "frameTree") : nullptr;
                const Json* frame = frameTree ? json::object(*frameTree, "frame") : nullptr;
                auto world = bare.call("Page.createIsolatedWorld",
                                       Json{{"frameId", frame ? json::string(*frame, "id").value_or("") : ""},
                                            {"worldName", "Velmora bounded browser controls"},
                                            {"grantUniveralAccess", false}},
                                       bareSession);
                context = world ? static_cast<int>(json::integer(*world, "executionContextId").value_or(0)) : 0;
                auto read = files::readBounded(fs::path(VELMORA_BENCH_RESOURCES) / "browser-agent.js", 8u << 20);
                if (context == 0 || !read) {
                    std::fprintf(stderr, "the bare client has no isolated world\n");
                    return 1;
                }
                script = *read;
            }
            {
                // The same snapshot in both, for the click's ref.
                auto snapshot = json::parse(agent(R"({"action":"snapshot"})"));
                std::string ref;
                if (const Json* elements = snapshot ? json::array(*snapshot, "elements") : nullptr) {
                    for (const auto& element : *elements) {
                        if (json::string(element, "name") == "Search") ref = json::string(element, "ref").value_or("");
                    }
                }
                bare.call("Runtime.evaluate",
                          Json{{"expression", "(" + script + ")({\"action\":\"snapshot\",\"controlEpoch\":0})"},
                               {"contextId", context}, {"returnByValue", true}},
                          bareSession);
                if (ref.empty()) {
                    std::fprintf(stderr, "no button in the snapshot\n");
                    return 1;
                }

                const std::vector<std::pair<std::string, Json>> actions = {
                    {"read", Json{{"action", "read"}}},
                    {"click", Json{{"action", "click"}, {"ref", ref}, {"preview", true}}},
                };
                std::printf("agent page actions, %d calls each, %s on Chromium %s\n", calls, page.c_str(),
                            runtime->engineVersion().c_str());
                bench::Targets targets("chromium_agent");
                for (const auto& [name, action] : actions) {
                    const std::string ours = json::write(action).value_or("");
                    Json withEpoch = action;
                    withEpoch["controlEpoch"] = 0;
                    const std::string expression = "(" + script + ")(" + json::write(withEpoch).value_or("") + ")";
                    std::vector<double> viewSamples, bareSamples;
                    int failures = 0;
                    for (int i = 0; i < 20; ++i) {  // warm both
                        agent(ours);
                        bare.call("Runtime.evaluate",
                                  Json{{"expression", expression}, {"contextId", context}, {"returnByValue", true},
                                       {"awaitPromise", false}, {"userGesture", false}},
                                  bareSession);
                    }
                    while (static_cast<int>(viewSamples.size()) < calls) {
                        {
                            const auto t0 = Clock::now();
                            const std::string result = agent(ours);
                            viewSamples.push_back(microsSince(t0));
                            if (result.find("\"error\"") != std::string::npos) ++failures;
                        }
                        {
                            const auto t0 = Clock::now();
                            auto reply = bare.call("Runtime.evaluate",
                                                   Json{{"expression", expression}, {"contextId", context},
                                                        {"returnByValue", true}, {"awaitPromise", false},
                                                        {"userGesture", false}},
                                                   bareSession);
                            bareSamples.push_back(microsSince(t0));
                            if (!reply) ++failures;
                        }
                    }
                    const bench::Figures v = bench::figures(viewSamples);
                    const bench::Figures b = bench::figures(bareSamples);
                    const double ratio = v.median / b.median;
                    std::printf("  %-5s  view      median %8.1f us   p95 %8.1f us\n", name.c_str(), v.median, v.p95);
                    std::printf("         bare      median %8.1f us   p95 %8.1f us\n", b.median, b.p95);
                    targets.ratio(name + " view / bare, median", ratio, 1.2);
                    if (failures) targets.failed(name + ": " + std::to_string(failures) + " calls failed");
                }
                return targets.finish();
            }
        }();
        if (view) view->close();
        bool finished = false;
        runtime->shutdownWithCompletion([&] { finished = true; });
        dispatch::runMainUntil([&] { return finished; }, 10.0);
    }
    return status;
}
