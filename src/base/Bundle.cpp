/*
 * Locates the application's folder beside the running executable and gives access to its
 * Info.plist and resources. Lookups of the main bundle go through mainLocked under one
 * process-wide mutex; it searches once and remembers the result, even when nothing was found. An
 * override takes precedence over that result without erasing it.
 */
#include "base/Bundle.h"

#include <mutex>
#include <system_error>

#include "base/SystemLog.h"

namespace velmora {

namespace {

struct MainState {
    std::mutex mutex;
    bool resolved = false;
    std::optional<Bundle> detected;
    bool overridden = false;
    std::optional<Bundle> override;
};

// A function-local static is built on first use, and the language makes that thread-safe.
MainState& mainState() {
    static MainState state;
    return state;
}

}  // namespace

std::filesystem::path runningExecutable() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable;
}

Result<Bundle> Bundle::at(const std::filesystem::path& root) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
        return fail("BUNDLE_NOT_FOUND", "The application bundle folder does not exist.");
    }
    Bundle bundle;
    bundle.root_ = root;
    auto plistPath = root / "Info.plist";
    // A missing Info.plist is no failure and leaves the info empty; one that exists but does not
    // load fails the whole call.
    if (std::filesystem::exists(plistPath, ec)) {
        auto info = InfoPlist::load(plistPath);
        if (!info) return Failure<DesktopBridgeError>{info.error()};
        bundle.info_ = std::move(*info);
    }
    return bundle;
}

namespace {

// The main bundle, found the first time it is asked for. Under `s.mutex`.
const std::optional<Bundle>& mainLocked(MainState& s) {
    // The returned reference points into the shared state, so callers must copy or finish reading
    // before they release the mutex.
    if (s.overridden) return s.override;
    if (!s.resolved) {
        // Set before the search, so a failed one is logged once and not repeated.
        s.resolved = true;
        std::error_code ec;
        const auto exe = runningExecutable();
        if (!exe.empty()) {
            auto folder = exe.parent_path();
            // Bundle::at accepts a folder without Info.plist, so the file is required here;
            // otherwise whatever folder holds the executable would count as a bundle.
            if (std::filesystem::is_regular_file(folder / "Info.plist", ec)) {
                auto bundle = Bundle::at(folder);
                if (bundle) {
                    s.detected = std::move(*bundle);
                } else {
                    systemLog(LogLevel::Error, "The bundle's Info.plist could not be read: " + bundle.error().message);
                }
            }
        }
    }
    return s.detected;
}

}  // namespace

std::optional<Bundle> Bundle::main() {
    MainState& s = mainState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return mainLocked(s);
}

std::string Bundle::mainResourcePath(std::string_view relative) {
    MainState& s = mainState();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::optional<Bundle>& bundle = mainLocked(s);
    if (!bundle || bundle->root_.empty()) return {};
    // As root_ / "Resources" / relative writes it, without taking the
    // path apart into its components.
    const std::string& root = bundle->root_.native();
    std::string path;
    // The 11 extra bytes are a possible "/" and the ten of "Resources/", so the appends need no
    // further allocation.
    path.reserve(root.size() + relative.size() + 11);
    path += root;
    if (path.back() != '/') path += '/';
    path += "Resources/";
    path += relative;
    return path;
}

void Bundle::overrideMain(std::optional<Bundle> bundle) {
    MainState& s = mainState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Passing nullopt brings back the detected bundle, searched for now if it never was.
    s.overridden = bundle.has_value();
    s.override = std::move(bundle);
}

std::optional<std::filesystem::path> Bundle::resourceFolder() const {
    auto folder = root_ / "Resources";
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return folder;
    return std::nullopt;
}

std::string Bundle::identifier() const { return info_.string("CFBundleIdentifier").value_or(""); }

}  // namespace velmora
