// The floor of the agent browser benchmarks: a DevTools client with nothing
// between it and the pipe, driving its own Chromium of the same build started
// with the same switches, on one thread with blocking reads; and a page opened
// in it the way a view opens one, so that Chromium does the same work for the
// agent's script on both sides.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "chromium/VNBrowserRuntime.h"

namespace velmora::bench {

// A title watcher like a view's own, the page script `BareDevTools::open`
// installs.
constexpr char kViewTitleWatcher[] = R"js((function () {
  if (window !== window.top) return;
  const send = globalThis.__velmoraTitleChanged;
  if (typeof send !== 'function') return;
  let last = null;
  const report = () => { const title = String(document.title || ''); if (title === last) return; last = title; if (title) send(title.slice(0, 4096)); };
  report();
  new MutationObserver(report).observe(document, { subtree: true, childList: true, characterData: true });
})();)js";

class BareDevTools {
public:
    // Starts Chromium with its session in `folder`/bare-session.
    bool start(const std::filesystem::path& folder) {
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
    ~BareDevTools() {
        if (process_) {
            process_->killGroup();
            process_->waitUntilExit(5);
        }
    }

    // Sends one command and reads until its reply: its result, or nothing.
    std::optional<Json> call(const std::string& method, Json params, const std::string& session = {}) {
        Json message{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) message["sessionId"] = session;
        if (!send(message)) return std::nullopt;
        const std::int64_t wanted = id_;
        for (;;) {
            auto reply = next();
            if (!reply) return std::nullopt;
            if (json::string(*reply, "method") == "Fetch.requestPaused") {
                // The page is set up like a view's: its requests wait for a word.
                const Json* paused = json::object(*reply, "params");
                Json go{{"id", ++id_},
                        {"method", "Fetch.continueRequest"},
                        {"params", Json{{"requestId", paused ? json::string(*paused, "requestId").value_or("") : ""}}},
                        {"sessionId", json::string(*reply, "sessionId").value_or("")}};
                if (!send(go)) return std::nullopt;
                continue;
            }
            if (json::integer(*reply, "id") == wanted) {
                const Json* result = json::object(*reply, "result");
                return result ? std::optional<Json>(*result) : std::nullopt;
            }
        }
    }

    // A page at `url` in a new target, with the domains, binding, title
    // watcher and request interception a view sets up, loaded, and an
    // isolated world for the agent's script.
    struct Page {
        std::string session;
        int context = 0;
    };
    std::optional<Page> open(const std::string& url) {
        // Behind the browser's first page, as a view's page is made.
        auto target = call("Target.createTarget", Json{{"url", "about:blank"}, {"background", true}});
        auto attached = target ? call("Target.attachToTarget",
                                      Json{{"targetId", json::string(*target, "targetId").value_or("")}, {"flatten", true}})
                               : std::nullopt;
        Page page;
        page.session = attached ? json::string(*attached, "sessionId").value_or("") : "";
        if (page.session.empty()) return std::nullopt;
        for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"}) {
            call(domain, Json::object(), page.session);
        }
        call("Runtime.addBinding",
             Json{{"name", "__velmoraTitleChanged"}, {"executionContextName", "Velmora browser view"}}, page.session);
        call("Page.addScriptToEvaluateOnNewDocument", Json{{"source", kViewTitleWatcher}, {"worldName", "Velmora browser view"}},
             page.session);
        call("Fetch.enable",
             Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}},
                                            Json{{"urlPattern", "*"}, {"resourceType", "Document"},
                                                 {"requestStage", "Response"}}})}},
             page.session);
        call("Target.setAutoAttach", Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
             page.session);
        call("Emulation.setDeviceMetricsOverride",
             Json{{"width", 1024}, {"height", 768}, {"deviceScaleFactor", 1}, {"mobile", false}}, page.session);
        call("Page.navigate", Json{{"url", url}}, page.session);
        for (int i = 0; i < 200; ++i) {
            auto ready = call("Runtime.evaluate", Json{{"expression", "document.readyState"}, {"returnByValue", true}},
                              page.session);
            const Json* result = ready ? json::object(*ready, "result") : nullptr;
            if (result && json::string(*result, "value") == "complete") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto tree = call("Page.getFrameTree", Json::object(), page.session);
        const Json* frameTree = tree ? json::object(*tree, "frameTree") : nullptr;
        const Json* frame = frameTree ? json::object(*frameTree, "frame") : nullptr;
        auto world = call("Page.createIsolatedWorld",
                          Json{{"frameId", frame ? json::string(*frame, "id").value_or("") : ""},
                               {"worldName", "Velmora bounded browser controls"},
                               {"grantUniveralAccess", false}},
                          page.session);
        page.context = world ? static_cast<int>(json::integer(*world, "executionContextId").value_or(0)) : 0;
        if (page.context == 0) return std::nullopt;
        return page;
    }

    // The expression that runs the agent's script with `action` (JSON text,
    // with its control epoch), made once outside the timed calls.
    static std::string agentExpression(const std::string& script, const std::string& action) {
        return "(" + script + ")(" + action + ")";
    }

    // `expression` evaluated in `page`'s isolated world, as a view evaluates
    // the agent's script.
    std::optional<Json> agent(const Page& page, const std::string& expression) {
        return call("Runtime.evaluate",
                    Json{{"expression", expression}, {"contextId", page.context}, {"returnByValue", true},
                         {"awaitPromise", false}, {"userGesture", false}},
                    page.session);
    }

private:
    bool send(const Json& message) {
        // The JSON library's own writer and parser (below), as a bare
        // client would use them, not the application's json::write and
        // json::parse.
        std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
        text.push_back('\0');
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out_.get(), text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::optional<Json> next() {
        for (;;) {
            const auto nul = buffer_.find('\0');
            if (nul != std::string::npos) {
                Json parsed = Json::parse(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(nul), nullptr,
                                          false);
                buffer_.erase(0, nul + 1);
                if (!parsed.is_discarded()) return parsed;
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

}  // namespace velmora::bench
