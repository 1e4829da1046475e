// The refusals of the browser engine and its views.
//
// Engine refusals carry the domain "VelmoraChromium" and a code from 1 to 9;
// folder failures pass through with the domain "POSIX" and the system's
// error number, as the file system reported them.
#pragma once

#include <string>

namespace velmora::chromium {

struct VNChromiumError {
    std::string domain;
    int code = 0;
    std::string message;

    bool operator==(const VNChromiumError&) const = default;
};

inline constexpr char kVelmoraChromiumDomain[] = "VelmoraChromium";

enum VNChromiumErrorCode {
    kStartOffMainThread = 1,
    kProfileRootRefused = 2,
    kProfileRootChanged = 3,
    // 4 (the application class) has no meaning here: Chromium runs in its own
    // process and needs nothing of ours.
    kEngineMissing = 5,
    kEngineStartFailed = 6,
    kBrowserCreationRefused = 7,
    kBrowserViewFailed = 8,
    kBrowserSessionRefused = 9,
};

inline VNChromiumError chromiumError(int code, std::string message) {
    return VNChromiumError{kVelmoraChromiumDomain, code, std::move(message)};
}

// The standard texts of codes 1 to 9 (navigation refusals of code 9 carry
// their own message).
inline VNChromiumError chromiumError(int code) {
    switch (code) {
        case kStartOffMainThread: return chromiumError(code, "Start Chromium on the main thread");
        case kProfileRootRefused: return chromiumError(code, "Use an independent absolute Chromium profile root");
        case kProfileRootChanged:
            return chromiumError(code, "The Chromium installation root cannot change while running");
        case kEngineMissing: return chromiumError(code, "The packaged Chromium framework is unavailable");
        case kEngineStartFailed: return chromiumError(code, "Chromium initialization failed");
        case kBrowserCreationRefused:
            return chromiumError(code, "Create an account browser on the main thread, inside the Chromium profile root");
        case kBrowserViewFailed: return chromiumError(code, "Chromium could not create its native browser view");
        case kBrowserSessionRefused: return chromiumError(code, "Browser requires an in-memory website session");
        default: return chromiumError(code, "Chromium failed");
    }
}

}  // namespace velmora::chromium
