// The application bundle, its Info.plist, user defaults, the Application
// Support folder and the system log.
//
// The bundle is a folder holding "Info.plist", the executable and
// "Resources/". Info.plist reads are typed: a value of the wrong type counts
// as missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

class InfoPlist {
public:
    // Parses an XML (or binary) property list whose root is a dictionary.
    static Result<InfoPlist> load(const std::filesystem::path& path);
    static Result<InfoPlist> parse(std::string_view bytes);
    InfoPlist() = default;

    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> real(std::string_view key) const;
    // The whole dictionary as JSON (strings, booleans, integers, reals,
    // arrays and dictionaries; dates and data as strings).
    const Json& values() const { return values_; }

private:
    Json values_ = Json::object();
    std::set<std::string, std::less<>> nonStringKeys_;  // top-level dates and data
};

class Bundle {
public:
    // The bundle that holds the running executable: the executable's folder
    // when it contains "Info.plist".
    static std::optional<Bundle> main();
    // A bundle at an explicit folder (tests).
    static Result<Bundle> at(const std::filesystem::path& root);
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

// $HOME when it is an absolute path, else the password database's entry for
// this user, else "/".
std::filesystem::path homeFolder();
// $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path applicationSupportRoot();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path configRoot();

// Typed, persistent user defaults in a JSON file under the config folder,
// written atomically on every change. Thread-safe.
class UserDefaults {
public:
    // The process-wide store at configRoot()/<bundle id or "velmora-desktop">/defaults.json.
    static UserDefaults& standard();
    // A store backed by an explicit file (tests).
    explicit UserDefaults(std::filesystem::path file);

    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<Json> value(std::string_view key) const;
    Status set(std::string_view key, Json value);
    Status remove(std::string_view key);

private:
    void loadLocked() const;
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable Json values_ = Json::object();
};

// A line to the system log (syslog, ident "velmora-desktop"). Never pass a
// secret.
enum class LogLevel { Error, Warning, Info };
void systemLog(LogLevel level, std::string_view message);
// Tests: every later line goes to `sink` instead of the system log (nullptr
// restores the system log). `sink` may be called from any thread.
using SystemLogSink = std::function<void(LogLevel level, std::string_view message)>;
void setSystemLogSink(SystemLogSink sink);

}  // namespace velmora
