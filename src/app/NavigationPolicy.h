// Which loads the shell's web view may perform.
//
// The web view stays on the interface's own origin: links the user clicks to
// outside pages go to the default browser, everything else that is not the
// interface, its local content or its web fonts is refused. The decision is a
// pure function of the request and the interface in use.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/WebView.h"

namespace velmora::app {

class NavigationPolicy {
public:
    struct Context {
        // The packaged interface was loaded (its web folder is known).
        bool packagedInterfaceInUse = false;
        // The validated cloud origin in its canonical form
        // (`CloudOrigin::canonical`), when one is configured.
        std::optional<std::string> cloudOrigin;
    };

    struct Request {
        std::optional<std::string> url;
        // The page asked for a download (a link with a download attribute).
        bool shouldPerformDownload = false;
        // The user activated a link.
        bool linkActivated = false;
    };

    struct Decision {
        platform::NavigationDecision answer = platform::NavigationDecision::Cancel;
        // A link to hand to the default browser.
        std::optional<std::string> openExternally;

        bool operator==(const Decision&) const = default;
    };

    // The hosts of the web-font service the interface loads its fonts from.
    static constexpr std::array<std::string_view, 2> webFontHosts{"fonts.googleapis.com", "fonts.gstatic.com"};

    static Decision decide(const Request& request, const Context& context);

    // A request for a new web view (a link targeting a new window, or
    // window.open): never creates one; returns the link to open in the
    // default browser when the user clicked a link fit to open outside.
    static std::optional<std::string> newWindowLink(const Request& request);

    NavigationPolicy() = delete;
};

}  // namespace velmora::app
