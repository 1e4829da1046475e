// The bundle's Info.plist: a property list whose root is a dictionary, read
// with typed accessors (a value of the wrong type counts as missing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

}  // namespace velmora
