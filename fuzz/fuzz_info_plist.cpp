// The bundle's Info.plist (XML or binary property list, read with libplist)
// and what start-up reads from it: the identity values, the sidecar's home
// mode and the cloud origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/AppIdentity.h"
#include "base/Bundle.h"
#include "base/CloudOrigin.h"
#include "sidecar/DesktopSidecarEnvironment.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

const testing::TempDir& bundleRoot() {
    static const testing::TempDir root;
    return root;
}

void readBack(const InfoPlist& info) {
    auto identity = app::AppIdentity::resolve(&info);
    (void)CloudOrigin::parse(identity.cloudOrigin, CloudOrigin::SchemeCase::exact);
    if (auto origin = info.string("VelmoraCloudOrigin")) (void)CloudOrigin::parse(*origin, CloudOrigin::SchemeCase::any);
    (void)DesktopSidecarEnvironment::homeMode(info);
    for (const char* key : {"CFBundleIdentifier", "CFBundleVersion", "VelmoraCredentialStorage"}) {
        (void)info.string(key);
        (void)info.boolean(key);
        (void)info.integer(key);
        (void)info.real(key);
    }
    // Every value converted from the list must be writable JSON.
    if (!json::write(info.values())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Mostly the pure parse; now and then the whole bundle load from a file.
    if (size > 0 && data[0] == '<' && size % 8 == 0) {
        bundleRoot().write("Info.plist", std::string(bytes));
        auto bundle = Bundle::at(bundleRoot().path());
        if (bundle) {
            readBack(bundle->info());
            (void)bundle->identifier();
        }
        return 0;
    }
    auto info = InfoPlist::parse(bytes);
    if (info) readBack(*info);
    return 0;
}
