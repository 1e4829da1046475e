#include <gtest/gtest.h>

#include "app/AppIdentity.h"

namespace velmora::app {
namespace {

InfoPlist plist(const std::string& entries) {
    auto parsed = InfoPlist::parse(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>" +
        entries + "</dict></plist>");
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? parsed.value() : InfoPlist{};
}

TEST(AppIdentity, EveryValueFallsBackWhenMissingOrNotAString) {
    struct Case {
        const char* name;
        std::string entries;
        AppIdentity::Values expected;
    };
    const Case cases[] = {
        {"all present",
         "<key>CFBundleDisplayName</key><string>Velmora</string>"
         "<key>ProductWindowTitle</key><string>Velmora Window</string>"
         "<key>CFBundleShortVersionString</key><string>1.2.3</string>"
         "<key>ProductUserAgent</key><string>Agent/9</string>"
         "<key>ProductApplicationSupportDirectory</key><string>VelmoraData</string>"
         "<key>VelmoraCloudOrigin</key><string>https://cloud.example</string>",
         {"Velmora", "Velmora Window", "1.2.3", "Agent/9", "VelmoraData", "https://cloud.example"}},
        {"only the display name and version",
         "<key>CFBundleDisplayName</key><string>Velmora</string>"
         "<key>CFBundleShortVersionString</key><string>2.0</string>",
         {"Velmora", "Velmora", "2.0", "Velmora/2.0", "Velmora", ""}},
        {"nothing at all", "", {"Local App", "Local App", "0", "Local App/0", "Local App", ""}},
        {"values of the wrong type count as missing",
         "<key>CFBundleDisplayName</key><integer>7</integer>"
         "<key>CFBundleShortVersionString</key><real>1.5</real>"
         "<key>ProductWindowTitle</key><true/>"
         "<key>VelmoraCloudOrigin</key><array><string>https://x</string></array>",
         {"Local App", "Local App", "0", "Local App/0", "Local App", ""}},
        {"an empty string is a value",
         "<key>CFBundleDisplayName</key><string></string>"
         "<key>ProductWindowTitle</key><string></string>",
         {"", "", "0", "/0", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InfoPlist info = plist(c.entries);
        auto v = AppIdentity::resolve(&info);
        EXPECT_EQ(v.displayName, c.expected.displayName);
        EXPECT_EQ(v.windowTitle, c.expected.windowTitle);
        EXPECT_EQ(v.version, c.expected.version);
        EXPECT_EQ(v.userAgent, c.expected.userAgent);
        EXPECT_EQ(v.applicationSupportDirectory, c.expected.applicationSupportDirectory);
        EXPECT_EQ(v.cloudOrigin, c.expected.cloudOrigin);
    }
}

TEST(AppIdentity, NoBundleGivesEveryFallback) {
    auto v = AppIdentity::resolve(nullptr);
    EXPECT_EQ(v.displayName, "Local App");
    EXPECT_EQ(v.userAgent, "Local App/0");
}

TEST(AppIdentity, OneInstancePerApplicationSupportFolder) {
    EXPECT_EQ(AppIdentity::instanceIdentifier("app.velmora.desktop", "/home/u/.local/share", "/home/u"),
              "app.velmora.desktop");
    EXPECT_EQ(AppIdentity::instanceIdentifier("app.velmora.desktop", "/home/u/.local/share/", "/home/u"),
              "app.velmora.desktop");
    const auto a = AppIdentity::instanceIdentifier("app.velmora.desktop", "/tmp/a/data", "/home/u");
    const auto b = AppIdentity::instanceIdentifier("app.velmora.desktop", "/tmp/b/data", "/home/u");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("app.velmora.desktop.i", 0), 0u);
    EXPECT_EQ(a.size(), std::string("app.velmora.desktop.i").size() + 16);
    EXPECT_EQ(a, AppIdentity::instanceIdentifier("app.velmora.desktop", "/tmp/a/./data", "/home/u"));
    EXPECT_EQ(AppIdentity::instanceIdentifier("", "/tmp/a", "/home/u"), "");
}

}  // namespace
}  // namespace velmora::app
