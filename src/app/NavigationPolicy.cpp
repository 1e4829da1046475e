/*
 * Sorts a load request into allow, cancel, download or open outside by a chain of checks in which
 * the first match wins and the end of the chain cancels. A request without a URL, or with one that
 * has no scheme, is cancelled before the chain starts. The scheme is lowercased first, so the
 * comparisons with lowercase literals hold for "HTTPS" too.
 */
#include "app/NavigationPolicy.h"

#include "app/DesktopWebView.h"
#include "base/Url.h"
#include "base/Unicode.h"

namespace velmora::app {

using platform::NavigationDecision;

NavigationPolicy::Decision NavigationPolicy::decide(const Request& request, const Context& context) {
    if (!request.url) return {NavigationDecision::Cancel, std::nullopt};
    auto url = Url::parse(*request.url);
    if (!url || url->scheme.empty()) return {NavigationDecision::Cancel, std::nullopt};
    const std::string scheme = unicode::toLowerAscii(url->scheme);

    // Stands before the packaged rule further down, which would otherwise allow a blob or data
    // download as an ordinary page load.
    if (request.shouldPerformDownload && context.packagedInterfaceInUse && (scheme == "blob" || scheme == "data")) {
        return {NavigationDecision::Download, std::nullopt};
    }

    // Comes before the allow rules, so a clicked link that externalURL accepts leaves the view
    // even if a later rule would match it.
    if (request.linkActivated) {
        if (auto external = DesktopWebView::externalURL(*request.url)) {
            return {NavigationDecision::Cancel, *external};
        }
    }

    if (scheme == "https" && !url->hasUserInfo) {
        const std::string host = unicode::toLowerAscii(url->host);
        for (auto fontHost : webFontHosts) {
            if (url->hasAuthority && host == fontHost) return {NavigationDecision::Allow, std::nullopt};
        }
    }

    // The cloud origin is canonical and https: an equal origin is https too.
    if (context.cloudOrigin && url->canonicalOrigin() == *context.cloudOrigin) {
        return {NavigationDecision::Allow, std::nullopt};
    }

    if (context.packagedInterfaceInUse &&
        (scheme == "file" || scheme == "data" || scheme == "about" || scheme == "blob")) {
        return {NavigationDecision::Allow, std::nullopt};
    }

    return {NavigationDecision::Cancel, std::nullopt};
}

std::optional<std::string> NavigationPolicy::newWindowLink(const Request& request) {
    if (!request.url || !request.linkActivated) return std::nullopt;
    return DesktopWebView::externalURL(*request.url);
}

}  // namespace velmora::app
