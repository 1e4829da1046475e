// Typed, persistent user defaults.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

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

}  // namespace velmora
