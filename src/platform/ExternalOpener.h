// The external opener port: hands links to other applications.
//
// Opening never goes through a shell: the link is one argument of the opener.
// Failures to open are not observed. Main-thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

struct ExternalApplication {
    // The desktop's identifier of the application ("firefox-esr.desktop"),
    // absent when it has none.
    std::optional<std::string> identifier;
    std::string displayName;
};

class ExternalOpener {
public:
    virtual ~ExternalOpener() = default;
    // Opens the link in the user's default application for its scheme.
    virtual void open(const std::string& url) = 0;
    // Opens the link with the given application (an `identifier` above).
    virtual void openWith(const std::string& url, const std::string& applicationIdentifier) = 0;
    // The applications that can open "https" links, in the desktop's order.
    virtual std::vector<ExternalApplication> applicationsForWebLinks() = 0;
};

}  // namespace velmora::platform
