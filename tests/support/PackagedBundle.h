// A minimal application bundle with a packaged page, for benchmarks and fuzz
// targets that drive the agent host without GoogleTest. Header-only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/Bundle.h"
#include "support/TempDir.h"

namespace velmora::testing {

// Writes `folder` (Info.plist and Resources/web/index.html) into `temp`,
// installs it as the main bundle and returns the page's path. `extraInfo` is
// more Info.plist entries, as XML ("<key>K</key><true/>"). The caller
// restores the main bundle (Bundle::overrideMain(std::nullopt)) when done.
inline std::filesystem::path installPackagedBundle(const TempDir& temp, std::string_view extraInfo = {},
                                                   const std::string& folder = "Velmora.app") {
    temp.write(folder + "/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>app.velmora.desktop</string>"
               "<key>CFBundleShortVersionString</key><string>0.1.0</string>"
               "<key>CFBundleVersion</key><string>1</string>" +
                   std::string(extraInfo) + "</dict></plist>");
    auto page = temp.write(folder + "/Resources/web/index.html", "<!doctype html>");
    Bundle::overrideMain(Bundle::at(temp / folder).value());
    return page;
}

}  // namespace velmora::testing
