// A recording fake of the web view port for unit tests.
//
// The configuration and the view record what components install and ask for;
// the test plays the page and the platform: it asks for navigation decisions,
// ends the content process, finishes loads and answers script evaluations and
// cookie flushes. Main-thread only, like the port.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "base/Result.h"
#include "platform/WebView.h"
#include "support/FakeCookieStore.h"

// Inside namespace velmora, `testing::` names velmora::testing: write
// `::testing::` for GoogleTest.
namespace velmora::testing {

class FakeWebViewConfiguration final : public platform::WebViewConfiguration {
public:
    void addUserScript(platform::UserScript script) override { userScripts.push_back(std::move(script)); }
    void addScriptMessageHandler(const std::string& name, MessageHandler handler) override {
        handlers[name] = std::move(handler);
    }

    std::vector<platform::UserScript> userScripts;
    std::map<std::string, MessageHandler> handlers;
};

class FakeWebView final : public platform::WebView {
public:
    using Completion = std::function<void(Result<std::string>)>;

    struct Load {
        enum class Kind { Url, File, Reload };
        Kind kind = Kind::Url;
        std::string url;  // the URL, or the file's "file://" URL
        std::filesystem::path file;
        std::filesystem::path readAccessFolder;
        platform::UrlLoadOptions options;  // of a URL load
    };

    struct Evaluation {
        std::string script;
        Completion completion;  // null when the caller gave none
    };

    struct FunctionCall {
        std::string body;
        Json arguments;
        Completion completion;
    };

    // Takes the configuration's scripts and handlers, as the real factory does.
    explicit FakeWebView(FakeWebViewConfiguration& configuration);
    FakeWebView() = default;

    // --- the port ---
    void loadUrl(const std::string& url, const platform::UrlLoadOptions& options) override;
    void loadFile(const std::filesystem::path& file, const std::filesystem::path& readAccessFolder) override;
    void reload() override;
    std::string currentUrl() const override { return currentUrl_; }
    void evaluateScript(const std::string& script, Completion completion = nullptr) override;
    void callAsyncFunction(const std::string& body, const Json& arguments, Completion completion) override;
    void addUserScript(platform::UserScript script) override { addedUserScripts_.push_back(std::move(script)); }
    void addScriptMessageHandlerWithReply(const std::string& name, ReplyMessageHandler handler) override {
        replyHandlers_[name] = std::move(handler);
    }
    void setUserAgent(const std::string& userAgent) override { userAgent_ = userAgent; }
    void setZoom(double zoom) override { zoom_ = zoom; }
    double zoom() const override { return zoom_; }
    void setUnderPageBackground(unsigned rgb) override { underPageBackground_ = rgb; }
    void setNavigationHandler(std::function<platform::NavigationDecision(const platform::NavigationAction&)> handler)
        override {
        navigationHandler_ = std::move(handler);
    }
    void setContentProcessTerminatedHandler(std::function<void()> handler) override {
        terminatedHandler_ = std::move(handler);
    }
    void setLoadFinishedHandler(std::function<void()> handler) override { loadFinishedHandler_ = std::move(handler); }
    void flushCookies(std::function<void()> completion) override;
    // `cookies`, unless a test took the store away.
    platform::CookieStore* cookieStore() override { return hasCookieStore ? &cookies : nullptr; }

    // --- what was recorded ---
    const std::vector<Load>& loads() const { return loads_; }
    // Every script evaluated, in order, answered or not.
    const std::vector<std::string>& evaluatedScripts() const { return evaluatedScripts_; }
    const std::string& userAgent() const { return userAgent_; }
    std::optional<unsigned> underPageBackground() const { return underPageBackground_; }
    std::size_t cookieFlushRequests() const { return cookieFlushRequests_; }

    // --- the test drives ---
    // The navigation handler's answer (Allow when there is none).
    platform::NavigationDecision decideNavigation(const platform::NavigationAction& action);
    void terminateContentProcess();
    // Finishes the current load: the URL becomes the last load's, the
    // load-finished handler runs.
    void finishLoad();

    // Evaluations with a completion that have not been answered, oldest first.
    std::size_t pendingEvaluations() const { return pending_.size(); }
    // Answers the oldest pending evaluation (false when none is pending).
    bool completeNextEvaluation(Result<std::string> result);
    // Answers every evaluation from now on through the main queue, with what
    // `responder` returns for its script. Pending ones are answered too.
    void setScriptResponder(std::function<Result<std::string>(const std::string&)> responder);

    // Runs the pending cookie-flush completions (false when none).
    bool answerCookieFlushes();

    // Async function calls: every call made, in order (completions moved
    // out once answered), and how many with a completion still wait for an
    // answer.
    const std::vector<FunctionCall>& functionCalls() const { return functionCalls_; }
    std::size_t pendingFunctionCalls() const { return pendingCalls_.size(); }
    // Answers the oldest pending call (false when none is pending).
    bool completeNextFunctionCall(Result<std::string> result);
    // Answers every call from now on through the main queue with what
    // `responder` returns for it; pending ones are answered too.
    void setFunctionResponder(std::function<Result<std::string>(const FunctionCall&)> responder);

    // The page posts `body` (JSON text) to the handler `name` that the
    // configuration installed, from `frame`. False when there is none.
    bool post(const std::string& name, const std::string& body, const platform::FrameInfo& frame);

    // Scripts and handlers with reply added after creation.
    const std::vector<platform::UserScript>& addedUserScripts() const { return addedUserScripts_; }
    bool hasReplyHandler(const std::string& name) const { return replyHandlers_.count(name) != 0; }
    // The page posts `body` (JSON text) to the handler with reply `name` from
    // `frame`; `onReply` receives the reply's JSON text ("" when the handler
    // dropped its reply unanswered). False when there is no such handler.
    bool postWithReply(const std::string& name, const std::string& body, const platform::FrameInfo& frame,
                       std::function<void(const std::string&)> onReply);

    // The view's cookie store, and whether the view has one.
    FakeCookieStore cookies;
    bool hasCookieStore = true;

private:
    void respond(Evaluation evaluation);
    void respondToCall(std::size_t index);

    // What the configuration installed, held for the view's life as the real
    // view holds it.
    std::map<std::string, platform::WebViewConfiguration::MessageHandler> handlers_;
    std::map<std::string, ReplyMessageHandler> replyHandlers_;
    std::vector<platform::UserScript> addedUserScripts_;
    std::vector<FunctionCall> functionCalls_;
    std::deque<std::size_t> pendingCalls_;  // indexes into functionCalls_
    std::function<Result<std::string>(const FunctionCall&)> functionResponder_;
    std::vector<Load> loads_;
    std::vector<std::string> evaluatedScripts_;
    std::deque<Evaluation> pending_;
    std::function<Result<std::string>(const std::string&)> responder_;
    std::string currentUrl_;
    std::string userAgent_;
    double zoom_ = 1.0;
    std::optional<unsigned> underPageBackground_;
    std::function<platform::NavigationDecision(const platform::NavigationAction&)> navigationHandler_;
    std::function<void()> terminatedHandler_;
    std::function<void()> loadFinishedHandler_;
    std::vector<std::function<void()>> cookieFlushes_;
    std::size_t cookieFlushRequests_ = 0;
};

}  // namespace velmora::testing
