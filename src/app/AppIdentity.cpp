#include "app/AppIdentity.h"

namespace velmora::app {

std::string AppIdentity::value(const InfoPlist* info, std::string_view key, std::string_view fallback) {
    if (info) {
        if (auto text = info->string(key)) return *text;
    }
    return std::string(fallback);
}

std::string AppIdentity::value(std::string_view key, std::string_view fallback) {
    auto bundle = Bundle::main();
    return value(bundle ? &bundle->info() : nullptr, key, fallback);
}

AppIdentity::Values AppIdentity::resolve(const InfoPlist* info) {
    Values v;
    v.displayName = value(info, "CFBundleDisplayName", "Local App");
    v.windowTitle = value(info, "ProductWindowTitle", v.displayName);
    v.version = value(info, "CFBundleShortVersionString", "0");
    v.userAgent = value(info, "ProductUserAgent", v.displayName + "/" + v.version);
    v.applicationSupportDirectory = value(info, "ProductApplicationSupportDirectory", v.displayName);
    v.cloudOrigin = value(info, "VelmoraCloudOrigin", "");
    return v;
}

const AppIdentity::Values& AppIdentity::current() {
    static const Values values = [] {
        auto bundle = Bundle::main();
        return resolve(bundle ? &bundle->info() : nullptr);
    }();
    return values;
}

}  // namespace velmora::app
