// The product identity, read once from the bundle's Info.plist.
//
// Every value is the Info.plist string for its key when the key exists and
// holds a string (an empty string counts), else its fallback. The process-wide
// accessors compute the values on first use from the main bundle and never
// change afterwards; `resolve` gives the same values for any Info.plist.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/Bundle.h"

namespace velmora::app {

class AppIdentity {
public:
    struct Values {
        std::string displayName;
        std::string windowTitle;
        std::string version;
        std::string userAgent;
        std::string applicationSupportDirectory;
        std::string cloudOrigin;
    };

    // `info` may be null (no bundle): every value is then its fallback.
    static Values resolve(const InfoPlist* info);
    static std::string value(const InfoPlist* info, std::string_view key, std::string_view fallback);
    // The same lookup in the main bundle's Info.plist.
    static std::string value(std::string_view key, std::string_view fallback);

    static const Values& current();
    static const std::string& displayName() { return current().displayName; }
    static const std::string& windowTitle() { return current().windowTitle; }
    static const std::string& version() { return current().version; }
    static const std::string& userAgent() { return current().userAgent; }
    static const std::string& applicationSupportDirectory() { return current().applicationSupportDirectory; }
    static const std::string& cloudOrigin() { return current().cloudOrigin; }

    // The desktop's identifier of the running instance: one instance runs per
    // Application Support folder, and starting the application again while
    // it runs reopens that instance. The bundle identifier itself for the
    // user's usual folder; another folder adds ".i" and a hash of its path.
    // Empty without a bundle identifier.
    static std::string instanceIdentifier(const std::string& bundleIdentifier,
                                          const std::filesystem::path& applicationSupportRoot,
                                          const std::filesystem::path& homeFolder);

    AppIdentity() = delete;
};

}  // namespace velmora::app
