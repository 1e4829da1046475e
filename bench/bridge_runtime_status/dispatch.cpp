// The agent host's own cost of one runtimeStatus call: the script message in,
// the checks and gates, the status object, the reply serialised and evaluated
// in the web view (a web view that only counts). The main queue is drained by
// hand after each call, as the GLib loop would. The status carries as many
// start-up stage records as a usual start leaves behind.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/Bundle.h"
#include "base/Dispatch.h"
#include "host/DesktopAgentHost.h"
#include "platform/WebView.h"
#include "platform/Window.h"
#include "support/NullPlatform.h"
#include "support/PackagedBundle.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

class CountingWebView final : public testing::NullWebView {
public:
    void evaluateScript(const std::string& script, std::function<void(Result<std::string>)>) override {
        ++evaluated;
        bytes += script.size();
    }
    std::size_t evaluated = 0;
    std::size_t bytes = 0;
};

using NoWindow = testing::NullWindow;

// A bundle with a packaged page and an Application Support folder, in a
// temporary folder removed at exit.
struct Fixture {
    Fixture() {
        const auto page = testing::installPackagedBundle(temp);
        dispatch::markMainThread();
        host = DesktopAgentHost::create(temp / "Support").value();
        host->attach(webView, window);
        // A status as the page sees it after start-up: the host's and the
        // sidecar's stage records of one generation (19 in a usual start).
        for (int i = 0; i < 19; ++i) {
            host->state().startupStages.push_back(Json{{"stage", "runtime_stage_" + std::to_string(i)},
                                                       {"state", "complete"},
                                                       {"generation", 1},
                                                       {"elapsedMs", 12 + i}});
        }
        frame = {true, "file://" + page.string(), "file", "", 0};
    }
    ~Fixture() {
        host.reset();
        dispatch::drainMain();
        Bundle::overrideMain(std::nullopt);
    }
    testing::TempDir temp;  // first: removed last
    std::shared_ptr<CountingWebView> webView = std::make_shared<CountingWebView>();
    std::shared_ptr<NoWindow> window = std::make_shared<NoWindow>();
    std::shared_ptr<DesktopAgentHost> host;
    platform::FrameInfo frame;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_RuntimeStatusCall(benchmark::State& state) {
    Fixture& f = fixture();
    platform::ScriptMessage message{std::string(DesktopAgentHost::kMessageHandlerName),
                                    R"({"id":"native-1700000000000-1","method":"runtimeStatus","args":[]})", f.frame};
    std::size_t before = f.webView->evaluated;
    for (auto _ : state) {
        f.host->userContentController(message);
        dispatch::drainMain();
    }
    if (f.webView->evaluated - before != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("not every call was answered");
    }
}
BENCHMARK(BM_RuntimeStatusCall);

// The floor of the same path: an unknown method, refused by the session gate
// (no parse of arguments, no status object).
void BM_RefusedCall(benchmark::State& state) {
    Fixture& f = fixture();
    platform::ScriptMessage message{std::string(DesktopAgentHost::kMessageHandlerName),
                                    R"({"id":"native-1700000000000-1","method":"unknown","args":[]})", f.frame};
    for (auto _ : state) {
        f.host->userContentController(message);
        dispatch::drainMain();
    }
}
BENCHMARK(BM_RefusedCall);

// The page's own messages: its URL was found inside the web folder before.
void BM_TrustedSenderCheck(benchmark::State& state) {
    Fixture& f = fixture();
    platform::ScriptMessage message{std::string(DesktopAgentHost::kMessageHandlerName), "{}", f.frame};
    for (auto _ : state) benchmark::DoNotOptimize(f.host->isTrustedScriptMessage(message));
}
BENCHMARK(BM_TrustedSenderCheck);

// Two pages taking turns: every message's path is resolved.
void BM_TrustedSenderCheckNewPage(benchmark::State& state) {
    Fixture& f = fixture();
    platform::ScriptMessage first{std::string(DesktopAgentHost::kMessageHandlerName), "{}", f.frame};
    platform::ScriptMessage second = first;
    second.frame.requestUrl += "?other";
    bool turn = false;
    for (auto _ : state) {
        turn = !turn;
        benchmark::DoNotOptimize(f.host->isTrustedScriptMessage(turn ? first : second));
    }
}
BENCHMARK(BM_TrustedSenderCheckNewPage);

void BM_PublicRuntimeStatus(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.host->session().publicRuntimeStatus());
}
BENCHMARK(BM_PublicRuntimeStatus);

}  // namespace

BENCHMARK_MAIN();
