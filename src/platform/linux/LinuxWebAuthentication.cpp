/*
 * Pairs URLs handed to the application with the sign-in sessions that wait for them. A session
 * joins the owner's waiting list once the browser has accepted its page, and a URL offered later
 * goes to the newest waiting session with the same scheme. The list holds weak references, so the
 * caller's reference keeps a session alive; a session refers to its owner directly, so the owner
 * must exist whenever one is started.
 */
#include "platform/linux/LinuxWebAuthentication.h"

#include <algorithm>

#include "base/Unicode.h"

namespace velmora::platform {

class LinuxWebAuthentication::Session final : public WebAuthenticationSession {
public:
    Session(LinuxWebAuthentication& owner, std::string url, std::string callbackScheme, Completion completion)
        : owner_(owner), url_(std::move(url)), scheme_(unicode::toLowerAscii(callbackScheme)),
          completion_(std::move(completion)) {}

    bool start() override;
    void cancel() override {
        // The list entry may stay behind, but takes() now refuses URLs, and without a completion
        // start() fails too.
        waiting_ = false;
        completion_ = nullptr;
    }

    bool takes(const std::string& scheme) const { return waiting_ && scheme == scheme_; }
    void complete(const std::string& url) {
        waiting_ = false;
        // Moved out before the call, so the completion runs at most once even if it reaches this
        // session again.
        auto completion = std::move(completion_);
        completion_ = nullptr;
        if (completion) completion(url);
    }

    // Weak, because a strong reference to itself would keep the session alive forever.
    std::weak_ptr<Session> self;

private:
    LinuxWebAuthentication& owner_;
    std::string url_;
    std::string scheme_;
    Completion completion_;
    bool waiting_ = false;
};

bool LinuxWebAuthentication::Session::start() {
    if (waiting_ || !completion_) return false;
    if (!owner_.openInBrowser_ || !owner_.openInBrowser_(url_)) return false;
    // Set only after the launch was accepted, so a session whose launch failed can be started
    // again.
    waiting_ = true;
    owner_.waiting_.push_back(self);
    return true;
}

LinuxWebAuthentication::LinuxWebAuthentication(std::function<bool(const std::string&)> openInBrowser)
    : openInBrowser_(std::move(openInBrowser)) {}

std::shared_ptr<WebAuthenticationSession> LinuxWebAuthentication::makeSession(std::string url,
                                                                              std::string callbackScheme,
                                                                              Completion completion) {
    auto session = std::make_shared<Session>(*this, std::move(url), std::move(callbackScheme), std::move(completion));
    session->self = session;
    return session;
}

bool LinuxWebAuthentication::offerOpenedUrl(const std::string& url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos) return false;
    const std::string scheme = unicode::toLowerAscii(std::string_view(url).substr(0, colon));
    std::erase_if(waiting_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
        auto session = it->lock();
        if (!session || !session->takes(scheme)) continue;
        // A reverse iterator's base() lies one element further on, so the next one's base() is
        // this very element. It is erased before completing because the completion may start a
        // session, which changes the list.
        waiting_.erase(std::next(it).base());
        session->complete(url);
        return true;
    }
    return false;
}

}  // namespace velmora::platform
