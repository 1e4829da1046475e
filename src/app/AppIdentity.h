// The product identity, read once from the bundle's Info.plist.
//
// Every value is the Info.plist string for its key when the key exists and
// holds a string (an empty string counts), else its fallback.
#pragma once

#include <filesystem>
#include <string>

#include "base/InfoPlist.h"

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
