// The application bundle: a folder holding "Info.plist", the executable and
// "Resources/".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/InfoPlist.h"
#include "base/Result.h"

namespace velmora {

// The running executable's path; empty when the system does not say.
std::filesystem::path runningExecutable();

class Bundle {
public:
    // The bundle that holds the running executable: the executable's folder
    // when it contains "Info.plist".
    static std::optional<Bundle> main();
    // A bundle at an explicit folder (tests).
    static Result<Bundle> at(const std::filesystem::path& root);
    // The text of the path `relative` (a relative path, "a/b") has under the
    // main bundle's "Resources" folder, whether or not it is there; empty
    // without a main bundle. Neither copies the bundle nor looks at the disk:
    // for lookups made at every use.
    static std::string mainResourcePath(std::string_view relative);
    // Replaces what `main()` returns (tests); nullopt restores the default.
    static void overrideMain(std::optional<Bundle> bundle);

    const std::filesystem::path& root() const { return root_; }
    // root()/"Resources" when it is a folder, else nullopt.
    std::optional<std::filesystem::path> resourceFolder() const;
    const InfoPlist& info() const { return info_; }
    // "CFBundleIdentifier", empty when missing.
    std::string identifier() const;
    // The identifier of the validation build, whose bundle alone enables the
    // validation switches of the page bridge and the sidecar (a 31-character
    // reverse-domain identifier).
    static constexpr std::string_view kValidationIdentifier = "app.velmora.desktop.isolated-qa";

private:
    std::filesystem::path root_;
    InfoPlist info_;
};

}  // namespace velmora
