// The app-library tool against a real page in WebKitGTK, in this process, on
// the test's display: the packaged page's library answers a query, and a
// write goes through the journal, the approval and the page's claim of its
// permit through the bridge to its commit; a write the page never settles is
// given up after ten seconds (of a fake clock). Skipped without a display.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "RunsTestSupport.h"
#include "platform/linux/GtkWidgets.h"
#include "platform/linux/LinuxWebView.h"
#include "runs/DesktopAppLibraryMutation.h"
#include "support/WaitBound.h"

namespace velmora::testing {
namespace {

// The page's side of the library: reads describe one copy; a write claims its
// permit through the bridge and commits, unless its title is "never", which
// never settles.
constexpr const char* kLibraryPage = R"HTML(<!doctype html><meta charset=utf-8><title>library</title><script>
window.pageLog = [];
window.Velmora = { AppLibrary: {
  query(input) {
    window.pageLog.push({ query: input });
    return { title: 'Spring sale', text: 'Ten percent off.', updatedAt: '2024-03-05T08:30:00.250Z' };
  },
  async mutate(input, envelope) {
    window.pageLog.push({ mutate: input, envelope });
    if (input.record && input.record.title === 'never') return new Promise(() => {});
    const permit = await window.velmoraDesktopAgent.claimAppLibraryWrite(
      { nonce: envelope.nonce, operationKey: envelope.operationKey, digest: envelope.digest });
    window.pageLog.push({ permit });
    if (!permit || permit.allowed !== true) return { isError: true, code: 'APP_WRITE_NOT_ALLOWED' };
    return { status: 'committed', id: input.id || 'copy-1', revision: 3, currentRevision: 3 };
  },
} };
</script>)HTML";

// Key order is the page's own: values are compared with their keys sorted.
std::string sorted(const Json& value) { return json::write(value, json::WriteOptions{true}).value_or("?"); }

constexpr const char* kPageOperation = "6b1e2d3c-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

class AppLibraryPageTest : public RunsTest {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No display (DISPLAY is unset).";
        RunsTest::SetUp();
        // This process's own WebKit data (tests run side by side).
        setenv("XDG_DATA_HOME", (data_.path() / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (data_.path() / "cache").c_str(), 1);
        ASSERT_TRUE(gtk_init_check()) << "GTK cannot open the display " << std::getenv("DISPLAY");

        factory_ = std::make_unique<platform::LinuxWebViewFactory>(VELMORA_WEBEXT_DIR);
        configuration_ = factory_->makeConfiguration();
        host->install(*configuration_);
        page_ = factory_->makeWebView(*configuration_);
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 400, 300);
        gtk_window_set_child(window_, platform::widgetOfWebView(*page_));
        gtk_window_present(window_);
        bool loaded = false;
        page_->setLoadFinishedHandler([&loaded] { loaded = true; });
        const auto index = bundle().web() / "index.html";
        std::ofstream(index) << kLibraryPage;
        page_->loadFile(index, bundle().web());
        ASSERT_TRUE(spinUntil([&] { return loaded; }, testing::kWaitBound)) << "the page did not load";
        page_->setLoadFinishedHandler(nullptr);
        // The host's page is this one from now on.
        host->state().webView = page_;

        bindToolRun();
        permissions->decide = [](const std::string&, const Json&) { return true; };
    }
    void TearDown() override {
        if (host) host->state().webView.reset();
        page_.reset();
        if (window_) gtk_window_destroy(window_);
        spinUntil([] { return false; }, std::chrono::milliseconds(50));
        RunsTest::TearDown();
    }
    void prepare(DesktopAgentHost::Components& c) override {
        c.libraryMutations = [](const std::filesystem::path& folder) {
            return std::make_shared<DesktopAppLibraryMutation>(folder);
        };
    }

    // Runs GLib and the main queue until `done()` or the time-out.
    static bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            const bool busy = g_main_context_iteration(nullptr, FALSE);
            if (dispatch::drainMain() == 0 && !busy) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }
    // The tool on a worker, as a delivery runs it.
    Json perform(const Json& input) {
        return onWorkerThread([&] { return runs().performAppLibrary(kRun, "conv-1", 3, input); },
                              [](const std::function<bool()>& done) {
                                  EXPECT_TRUE(spinUntil(done, testing::kWaitBound));
                              });
    }
    Json pageLog() {
        std::optional<Result<std::string>> text;
        page_->evaluateScript("window.pageLog", [&](Result<std::string> value) { text = std::move(value); });
        EXPECT_TRUE(spinUntil([&] { return text.has_value(); }, testing::kWaitBound));
        if (!text || !*text) return Json::array();
        return json::parse(**text).value_or(Json::array());
    }

    TempDir data_;
    std::unique_ptr<platform::LinuxWebViewFactory> factory_;
    std::unique_ptr<platform::WebViewConfiguration> configuration_;
    std::shared_ptr<platform::WebView> page_;
    GtkWindow* window_ = nullptr;
};

TEST_F(AppLibraryPageTest, AnUpdateReadsItsTargetClaimsItsPermitAndCommits) {
    const Json mutation{{"collection", "copies"},
                        {"action", "update"},
                        {"operationId", kPageOperation},
                        {"id", "copy-7"},
                        {"expectedRevision", 2},
                        {"record", {{"body", "Twenty percent off."}}}};
    const Json result = perform(Json{{"mutation", mutation}});
    EXPECT_EQ(json::string(result, "status"), "committed") << result;

    // The approval showed the target the page described.
    const auto asked = permissions->askedSoFar();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].tool, "app_library_write");
    EXPECT_EQ(asked[0].input["targetTitle"], "Spring sale");
    EXPECT_EQ(asked[0].input["targetPreview"], "Ten percent off.");
    EXPECT_TRUE(asked[0].input["targetUpdatedAt"].is_string());

    const Json log = pageLog();
    ASSERT_EQ(log.size(), 3u) << log;
    EXPECT_EQ(sorted(log[0]["query"]),
              sorted(Json{{"collection", "copies"}, {"action", "read"}, {"id", "copy-7"}, {"limit", 160}}));
    EXPECT_EQ(sorted(log[1]["mutate"]), sorted(mutation)) << "the mutation exactly as the run sent it";
    const Json& envelope = log[1]["envelope"];
    EXPECT_EQ(envelope["runId"], kRun);
    EXPECT_EQ(envelope["conversationId"], "conv-1");
    EXPECT_EQ(envelope["generation"], 3);
    EXPECT_TRUE(envelope["nonce"].is_string());
    EXPECT_EQ(log[2]["permit"]["allowed"], true) << log[2];
    EXPECT_TRUE(runs().records().appWriteClaims.empty());
}

// The host's waits run on the installed clock: this one is moved on once the
// write reached the page, instead of the test waiting ten real seconds.
class AppLibraryPageClockTest : public AppLibraryPageTest {
protected:
    ScopedFakeClock clock_;
};

TEST_F(AppLibraryPageClockTest, AWriteThePageNeverSettlesIsUnknownAfterTenSeconds) {
    const Json mutation{{"collection", "copies"},
                        {"action", "create"},
                        {"operationId", kPageOperation},
                        {"record", {{"title", "never"}, {"body", "text"}}}};
    const double started = dispatch::monotonicNow();
    const Json result = onWorkerThread(
        [&] { return runs().performAppLibrary(kRun, "conv-1", 3, Json{{"mutation", mutation}}); },
        [this](const std::function<bool()>& done) {
            EXPECT_TRUE(spinUntil(
                [&] {
                    if (done()) return true;
                    // Its permit is out once the write was handed to the page.
                    if (!runs().records().appWriteClaims.empty()) clock_.advance(0.25);
                    return false;
                },
                std::chrono::seconds(30)));
        });
    const double waited = dispatch::monotonicNow() - started;
    EXPECT_EQ(json::string(result, "code"), "APP_MUTATION_UNKNOWN") << result;
    EXPECT_GE(waited, 10.0);
    // Its permit is gone: a late claim would be refused.
    EXPECT_TRUE(spinUntil([&] { return runs().records().appWriteClaims.empty(); }, testing::kWaitBound));
}

}  // namespace
}  // namespace velmora::testing
