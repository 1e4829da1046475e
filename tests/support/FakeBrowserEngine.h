// A browser engine and views for tests of the agent browser: no Chromium,
// every call recorded, every answer scripted by the test.
//
// The engine keeps the real engine's rules for starting (one root per
// process, codes 2, 3 and 7), creating views inside the root and shutting
// down; a view keeps a state object that the test changes and reports
// through the view's state handler, and answers agent actions and cookie
// imports from queues the test fills (or with a default).
//
// Main-thread only, like the real one.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "chromium/VNBrowserEngine.h"

namespace velmora::testing {

class FakeEngineView final : public chromium::VNBrowserEngineView {
public:
    FakeEngineView(std::string profilePath, platform::Rect frame, std::string engineVersion)
        : profilePath_(std::move(profilePath)), frame_(frame) {
        state_ = Json{{"engine", "chromium"}, {"engineVersion", std::move(engineVersion)}, {"url", "about:blank"},
                      {"title", ""},          {"isLoading", false},    {"canGoBack", false},
                      {"canGoForward", false}, {"error", nullptr},      {"closed", false}};
    }

    const std::string& profilePath() const override { return profilePath_; }
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void setOpenURLHandler(OpenURLHandler handler) override { openURLHandler_ = std::move(handler); }
    void setInputHandler(InputHandler handler) override { inputHandler_ = std::move(handler); }

    Result<void, chromium::VNChromiumError> navigate(const std::string& address) override {
        calls.push_back("navigate " + address);
        if (closed_ || !(address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0)) {
            return Failure<chromium::VNChromiumError>{chromium::chromiumError(
                chromium::kBrowserSessionRefused, "Only HTTP and HTTPS pages can be opened in this browser")};
        }
        change({{"url", address}, {"isLoading", true}, {"error", nullptr}});
        return {};
    }
    Result<void, chromium::VNChromiumError> openLocalHTML(const std::string& fileURL) override {
        calls.push_back("openLocalHTML " + fileURL);
        if (closed_) {
            return Failure<chromium::VNChromiumError>{
                chromium::chromiumError(chromium::kBrowserSessionRefused, "Choose an existing local HTML file")};
        }
        change({{"url", fileURL}, {"isLoading", true}, {"error", nullptr}});
        return {};
    }
    void goBack() override { calls.push_back("goBack"); }
    void goForward() override { calls.push_back("goForward"); }
    void reload() override { calls.push_back("reload"); }
    void stopLoading() override {
        calls.push_back("stopLoading");
        change({{"isLoading", false}});
    }
    void findText(const std::string& text, bool forward, bool next) override {
        calls.push_back("findText " + text + (forward ? " forward" : " backward") + (next ? " next" : ""));
    }
    void stopFinding() override {
        calls.push_back("stopFinding");
        change({{"findCount", 0}, {"findActive", 0}});
    }
    void setZoomPercent(long percent) override {
        calls.push_back("setZoomPercent " + std::to_string(percent));
        change({{"zoom", std::max(50L, std::min(200L, percent))}});
    }
    void printPage() override { calls.push_back("printPage"); }
    void setVisible(bool visible) override { visible_ = visible; }
    bool isVisible() const override { return visible_; }
    void setFrame(platform::Rect frame) override { frame_ = frame; }
    platform::Rect frame() const override { return frame_; }
    void close() override {
        if (closed_) return;
        calls.push_back("close");
        cancelAgentActions();
        closed_ = true;
        visible_ = false;
        stateHandler_ = nullptr;
        openURLHandler_ = nullptr;
        inputHandler_ = nullptr;
        state_["closed"] = true;
    }

    // Answers with the next queued result, or `defaultAgentResult`; held
    // actions answer only when the test calls `releaseAgentActions`.
    void performAgentActionJSON(const std::string& actionJSON,
                                std::function<void(const std::string&)> completion) override {
        agentActions.push_back(actionJSON);
        if (closed_) {
            completion(R"({"error":"browser_busy_or_invalid"})");
            return;
        }
        if (holdAgentActions) {
            held_.push_back(std::move(completion));
            return;
        }
        std::string result = defaultAgentResult;
        if (!agentResults.empty()) {
            result = agentResults.front();
            agentResults.pop_front();
        }
        completion(result);
    }
    void cancelAgentActions() override {
        auto held = std::move(held_);
        held_.clear();
        for (auto& completion : held) completion(R"({"error":"browser_taken_over"})");
    }
    bool engineLost() const override { return lost_; }
    std::string committedURL() const override { return committed; }
    // The engine goes away under the view, as Chromium's end leaves it: held
    // actions answer, "error" tells, the view ends.
    void loseEngine() {
        if (closed_) return;
        releaseAgentActions(R"({"error":"browser_not_ready","hint":"The browser stopped."})");
        change({{"isLoading", false}, {"error", Json{{"code", -2}, {"message", "Chromium ended"}}}});
        lost_ = true;
        close();
    }
    void releaseAgentActions(const std::string& result) {
        auto held = std::move(held_);
        held_.clear();
        for (auto& completion : held) completion(result);
    }
    void importCookiesJSON(const std::string& cookiesJSON, const std::string& siteAddress,
                           std::function<void(bool, const std::string&)> completion) override {
        cookieImports.push_back({cookiesJSON, siteAddress});
        completion(cookieImportOk, cookieImportResult);
    }

    // The test changes the state as the page would; the handler hears it.
    void change(const Json& entries) {
        for (const auto& [key, value] : entries.items()) state_[key] = value;
        if (!closed_ && stateHandler_) stateHandler_(stateJSON());
    }
    // The page asks for a popup.
    void openPopup(const std::string& address) {
        if (!closed_ && openURLHandler_) openURLHandler_(address);
    }
    // The user clicks, types or scrolls on the view: true when the input
    // handler kept it from the page (the page then sees nothing).
    bool userInput(chromium::VNUserInput input) {
        if (closed_ || !inputHandler_) return false;
        auto handler = inputHandler_;
        const bool kept = handler(input);
        if (!kept) pageInput.push_back(input);
        return kept;
    }
    bool isClosed() const { return closed_; }
    const Json& state() const override { return state_; }

    std::vector<std::string> calls;
    std::vector<std::string> agentActions;
    std::deque<std::string> agentResults;
    std::string defaultAgentResult = R"({"action":"snapshot","elements":[]})";
    // What `committedURL` answers (the page's last commit).
    std::string committed = "about:blank";
    bool holdAgentActions = false;
    std::vector<std::pair<std::string, std::string>> cookieImports;
    std::vector<chromium::VNUserInput> pageInput;  // input that reached the page
    bool cookieImportOk = true;
    std::string cookieImportResult = R"({"imported":0,"requested":0})";

private:
    std::string profilePath_;
    platform::Rect frame_;
    Json state_;
    bool visible_ = false;
    bool closed_ = false;
    bool lost_ = false;
    StateHandler stateHandler_;
    OpenURLHandler openURLHandler_;
    InputHandler inputHandler_;
    std::vector<std::function<void(const std::string&)>> held_;
};

class FakeBrowserEngine final : public chromium::VNBrowserEngine {
public:
    bool isStarted() const override { return started_; }
    const std::string& engineVersion() const override { return version_; }
    Json notice() const override { return noticeGiven; }

    Result<void, chromium::VNChromiumError> startWithProfilePath(const std::string& profileRoot) override {
        using Fail = Failure<chromium::VNChromiumError>;
        starts.push_back(profileRoot);
        const std::filesystem::path raw(profileRoot);
        if (!raw.is_absolute() || hasShutdown_) return Fail{chromium::chromiumError(chromium::kProfileRootRefused)};
        const auto root = normal(raw);
        if (failStartWith) return Fail{chromium::chromiumError(*failStartWith)};
        if (started_) {
            if (root == root_) return {};
            return Fail{chromium::chromiumError(chromium::kProfileRootChanged)};
        }
        started_ = true;
        root_ = root;
        return {};
    }

    Result<std::shared_ptr<chromium::VNBrowserEngineView>, chromium::VNChromiumError> createBrowser(
        platform::BrowserSurfaceHost&, platform::Rect frame, const std::string& profilePath,
        chromium::VNBrowserEngineView::StateHandler stateHandler) override {
        const auto path = normal(profilePath);
        const std::string rootText = root_.string() + "/";
        if (!started_ || path.string().rfind(rootText, 0) != 0) {
            return Failure<chromium::VNChromiumError>{chromium::chromiumError(chromium::kBrowserCreationRefused)};
        }
        auto view = std::make_shared<FakeEngineView>(path.string(), frame, version_);
        view->setStateHandler(std::move(stateHandler));
        views.push_back(view);
        return std::shared_ptr<chromium::VNBrowserEngineView>(view);
    }

    void shutdownWithCompletion(std::function<void()> completion) override {
        ++shutdowns;
        if (started_) {
            for (const auto& view : views) view->close();
            started_ = false;
            hasShutdown_ = true;
        }
        if (completion) completion();
    }

    // Ends the engine as a crashed browser (or a start that did not come
    // up) would: its views lost, not started, may start again.
    void lose() {
        for (const auto& view : views) view->loseEngine();
        started_ = false;
    }

    std::vector<std::shared_ptr<FakeEngineView>> views;
    std::vector<std::string> starts;
    int shutdowns = 0;
    std::optional<int> failStartWith;
    Json noticeGiven = nullptr;  // what `notice` answers

private:
    // Links and dot segments resolved, as the engine compares paths.
    static std::filesystem::path normal(const std::filesystem::path& path) {
        auto resolved = std::filesystem::weakly_canonical(path);
        return resolved.filename().empty() ? resolved.parent_path() : resolved;
    }

    bool started_ = false;
    bool hasShutdown_ = false;
    std::filesystem::path root_;
    std::string version_ = "156.0.8078.149";
};

}  // namespace velmora::testing
