// The colour the window shows before the page has painted: the page's own
// body colour remembered from the last launch.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/Json.h"
#include "base/UserDefaults.h"

namespace velmora::app::launch_background {

inline constexpr const char* kDefaultsKey = "VelmoraLaunchBackgroundRGB";
inline constexpr unsigned kDefaultRgb = 0xF9F9F7;  // 249, 249, 247

// The three channels of an opaque CSS colour text ("rgb(20, 22, 24)"): only a
// text that begins with "rgb(" and holds exactly three numbers, each in
// 0...255. Any alpha form ("rgba(...)") gives nothing.
std::optional<std::array<double, 3>> parse(std::string_view cssColour);

// The colour (0xRRGGBB) for a stored value: an array of exactly three numbers,
// else the default.
unsigned colourFromStored(const std::optional<Json>& stored);

// Stores the colour when `cssColour` parses; otherwise leaves the stored value
// as it was. The storage error when the colour cannot be stored.
Status remember(UserDefaults& defaults, std::string_view cssColour);

}  // namespace velmora::app::launch_background
