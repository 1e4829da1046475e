/*
 * Turns the bundle's Info.plist into the product's identity values and derives an identifier for
 * the running instance. The values are filled in order, since later fallbacks are built from
 * earlier results. The instance identifier depends only on the bundle identifier and the two
 * folders passed in, so the same inputs give the same result at each start.
 */
#include "app/AppIdentity.h"

#include <cstdint>
#include <string_view>

#include "base/PrivateFiles.h"

namespace velmora::app {

namespace {

std::string value(const InfoPlist* info, std::string_view key, std::string_view fallback) {
    if (info) {
        if (auto text = info->string(key)) return *text;
    }
    return std::string(fallback);
}

}  // namespace

AppIdentity::Values AppIdentity::resolve(const InfoPlist* info) {
    Values v;
    // Must come first: three fallbacks below use it. Without an Info.plist the user agent becomes
    // "Local App/0".
    v.displayName = value(info, "CFBundleDisplayName", "Local App");
    v.windowTitle = value(info, "ProductWindowTitle", v.displayName);
    v.version = value(info, "CFBundleShortVersionString", "0");
    v.userAgent = value(info, "ProductUserAgent", v.displayName + "/" + v.version);
    v.applicationSupportDirectory = value(info, "ProductApplicationSupportDirectory", v.displayName);
    v.cloudOrigin = value(info, "VelmoraCloudOrigin", "");
    return v;
}

std::string AppIdentity::instanceIdentifier(const std::string& bundleIdentifier,
                                            const std::filesystem::path& applicationSupportRoot,
                                            const std::filesystem::path& homeFolder) {
    if (bundleIdentifier.empty()) return {};
    const std::string root = files::standardPath(applicationSupportRoot);
    if (root == files::standardPath(homeFolder / ".local" / "share")) return bundleIdentifier;
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : root) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    static const char* hex = "0123456789abcdef";
    std::string suffix = ".i";
    // Writes the highest four bits first and keeps leading zeros, so the suffix has 16 digits
    // after ".i".
    for (int shift = 60; shift >= 0; shift -= 4) suffix += hex[(hash >> shift) & 15];
    return bundleIdentifier + suffix;
}

}  // namespace velmora::app
