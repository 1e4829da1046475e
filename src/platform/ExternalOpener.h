// The external opener port: hands links, files and folders to other
// applications.
//
// Opening never goes through a shell: the link or path is one argument of the
// opener, and a path becomes a URI through the platform's own conversion,
// never by joining strings. `open` and `openWith` do not observe whether the
// launch happened; `openPath`, `openUri`, `openInWebBrowser` and `reveal`
// answer whether it was accepted. Main-thread only.
#pragma once

#include <filesystem>
#include <functional>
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

    // Opens a file or folder with the default application for its type;
    // true when the launch was accepted.
    virtual bool openPath(const std::filesystem::path& path) = 0;
    // Opens a URI ("https:", "mailto:", ...) with the default application for
    // its scheme; true when the launch was accepted.
    virtual bool openUri(const std::string& uri) = 0;
    // Opens a file with the user's web browser (the application the desktop
    // uses for "https" links), or with the default application for its type
    // when there is no browser; true when the launch was accepted.
    virtual bool openInWebBrowser(const std::filesystem::path& path) = 0;
    // Shows a file or folder selected in its enclosing folder in the file
    // manager; where no file manager offers that, opens the enclosing folder
    // with its default application instead (one or the other, never both).
    // Returns at once; `completion` runs once, later, on the main thread,
    // with whether the launch was accepted.
    virtual void reveal(const std::filesystem::path& path, std::function<void(bool accepted)> completion) = 0;
};

}  // namespace velmora::platform
