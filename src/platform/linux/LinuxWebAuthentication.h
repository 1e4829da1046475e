// The web authentication port on the user's own browser.
//
// A session opens its page with the desktop's default handler for the URL
// (the launch must be accepted) and completes with the first URL of its
// callback scheme that the application is handed afterwards: the browser
// opens "<scheme>://…", the desktop starts the application's registered
// handler for that scheme, and a second start of the application hands the
// URL to the running one (`offerOpenedUrl`). The URL's text is passed on as
// given.
//
// The desktop never says when the user closes the browser: a session that
// gets no callback never completes, so its owner bounds the wait.
//
// Main-thread only. No GTK header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/WebAuthentication.h"

namespace velmora::platform {

class LinuxWebAuthentication final : public WebAuthentication {
public:
    // Opens a URL in the user's browser; true when the launch was accepted.
    explicit LinuxWebAuthentication(std::function<bool(const std::string& url)> openInBrowser);

    std::shared_ptr<WebAuthenticationSession> makeSession(std::string url, std::string callbackScheme,
                                                          Completion completion) override;

    // A URL handed to the application: the newest started session whose
    // callback scheme it has (letter case ignored) completes with it. True
    // when one did.
    bool offerOpenedUrl(const std::string& url);

private:
    class Session;
    std::function<bool(const std::string&)> openInBrowser_;
    std::vector<std::weak_ptr<Session>> waiting_;
};

}  // namespace velmora::platform
