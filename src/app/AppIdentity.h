// The product identity, read once from the bundle's Info.plist.
//
// Every value is the Info.plist string for its key when the key exists and
// holds a string (an empty string counts), else its fallback. The process-wide
// accessors compute the values on first use from the main bundle and never
// change afterwards; `resolve` gives the same values for any Info.plist.
#pragma once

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

    AppIdentity() = delete;
};

}  // namespace velmora::app
