// A minimal application bundle with a packaged page, for benchmarks and fuzz
// targets that drive the agent host without GoogleTest. Header-only.
#pragma once

#include <filesystem>

#include "base/Bundle.h"
#include "support/TempDir.h"

namespace velmora::testing {

// Writes Velmora.app (Info.plist and Resources/web/index.html) into `temp`,
// installs it as the main bundle and returns the page's path. The caller
// restores the main bundle (Bundle::overrideMain(std::nullopt)) when done.
inline std::filesystem::path installPackagedBundle(const TempDir& temp) {
    temp.write("Velmora.app/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>app.velmora.desktop</string>"
               "<key>CFBundleShortVersionString</key><string>0.1.0</string>"
               "<key>CFBundleVersion</key><string>1</string></dict></plist>");
    auto page = temp.write("Velmora.app/Resources/web/index.html", "<!doctype html>");
    Bundle::overrideMain(Bundle::at(temp / "Velmora.app").value());
    return page;
}

}  // namespace velmora::testing
