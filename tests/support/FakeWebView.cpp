#include "support/FakeWebView.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/Dispatch.h"

namespace velmora::testing {

FakeWebView::FakeWebView(FakeWebViewConfiguration& configuration)
    : handlers_(std::move(configuration.handlers)), userScripts_(std::move(configuration.userScripts)) {
    configuration.handlers.clear();
    configuration.userScripts.clear();
}

void FakeWebView::loadUrl(const std::string& url) { loads_.push_back({Load::Kind::Url, url, {}, {}}); }

void FakeWebView::loadFile(const std::filesystem::path& file, const std::filesystem::path& readAccessFolder) {
    loads_.push_back({Load::Kind::File, "file://" + file.string(), file, readAccessFolder});
}

void FakeWebView::reload() { loads_.push_back({Load::Kind::Reload, currentUrl_, {}, {}}); }

void FakeWebView::evaluateScript(const std::string& script, Completion completion) {
    evaluatedScripts_.push_back(script);
    if (!completion) return;
    Evaluation evaluation{script, std::move(completion)};
    if (responder_) {
        respond(std::move(evaluation));
    } else {
        pending_.push_back(std::move(evaluation));
    }
}

void FakeWebView::respond(Evaluation evaluation) {
    // Like the platform, the answer never arrives inside the call.
    dispatch::main().async([completion = std::move(evaluation.completion),
                            result = std::make_shared<Result<std::string>>(responder_(evaluation.script))] {
        completion(*result);
    });
}

void FakeWebView::flushCookies(std::function<void()> completion) {
    ++cookieFlushRequests_;
    if (completion) cookieFlushes_.push_back(std::move(completion));
}

bool FakeWebView::deliverScriptMessage(const platform::ScriptMessage& message) {
    const auto found = handlers_.find(message.name);
    if (found == handlers_.end() || !found->second) return false;
    auto handler = found->second;
    handler(message);
    return true;
}

platform::ScriptMessage FakeWebView::messageFromMainFrame(const std::string& name, const std::string& body,
                                                          const std::string& url) {
    platform::ScriptMessage message{name, body, {}};
    message.frame.isMainFrame = true;
    message.frame.requestUrl = url;
    const auto schemeEnd = url.find(':');
    if (schemeEnd == std::string::npos) return message;
    for (char c : url.substr(0, schemeEnd)) {
        message.frame.originProtocol += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (url.compare(schemeEnd, 3, "://") != 0 || message.frame.originProtocol == "file") return message;
    std::string authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    const auto colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        message.frame.originPort = std::atoi(authority.c_str() + colon + 1);
        authority.resize(colon);
    }
    for (auto& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    message.frame.originHost = authority;
    const auto& protocol = message.frame.originProtocol;
    if ((protocol == "https" && message.frame.originPort == 443) || (protocol == "http" && message.frame.originPort == 80)) {
        message.frame.originPort = 0;
    }
    return message;
}

platform::NavigationDecision FakeWebView::decideNavigation(const platform::NavigationAction& action) {
    if (!navigationHandler_) return platform::NavigationDecision::Allow;
    auto handler = navigationHandler_;
    return handler(action);
}

void FakeWebView::terminateContentProcess() {
    if (!terminatedHandler_) return;
    auto handler = terminatedHandler_;
    handler();
}

void FakeWebView::finishLoad() {
    if (!loads_.empty() && loads_.back().kind != Load::Kind::Reload) currentUrl_ = loads_.back().url;
    if (!loadFinishedHandler_) return;
    auto handler = loadFinishedHandler_;
    handler();
}

bool FakeWebView::completeNextEvaluation(Result<std::string> result) {
    if (pending_.empty()) return false;
    auto evaluation = std::move(pending_.front());
    pending_.pop_front();
    evaluation.completion(std::move(result));
    return true;
}

void FakeWebView::setScriptResponder(std::function<Result<std::string>(const std::string&)> responder) {
    responder_ = std::move(responder);
    if (!responder_) return;
    while (!pending_.empty()) {
        auto evaluation = std::move(pending_.front());
        pending_.pop_front();
        respond(std::move(evaluation));
    }
}

bool FakeWebView::answerCookieFlushes() {
    if (cookieFlushes_.empty()) return false;
    auto flushes = std::move(cookieFlushes_);
    cookieFlushes_.clear();
    for (auto& completion : flushes) completion();
    return true;
}

std::unique_ptr<platform::WebViewConfiguration> FakeWebViewFactory::makeConfiguration() {
    return std::make_unique<FakeWebViewConfiguration>();
}

std::unique_ptr<platform::WebView> FakeWebViewFactory::makeWebView(platform::WebViewConfiguration& configuration) {
    auto* fake = dynamic_cast<FakeWebViewConfiguration*>(&configuration);
    FakeWebViewConfiguration empty;
    auto view = std::make_unique<FakeWebView>(fake ? *fake : empty);
    lastWebView_ = view.get();
    return view;
}

}  // namespace velmora::testing
