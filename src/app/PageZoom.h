// The page zoom of the shell web view and its stored value.
#pragma once

#include <optional>

#include "base/Json.h"

namespace velmora::app::page_zoom {

inline constexpr const char* kDefaultsKey = "velmora.desktop.page-zoom";
inline constexpr double kMinimum = 0.5;
inline constexpr double kMaximum = 2.0;
inline constexpr double kStep = 0.1;

// The zoom to start with: a stored number clamped into 0.5...2.0 (not
// rounded); anything else 1.0.
double fromStored(const std::optional<Json>& stored);

// The zoom a menu change lands on: 0.5 at or below 0.5, else the value capped
// at 2.0 and rounded to one decimal place (half away from zero).
double applied(double value);

}  // namespace velmora::app::page_zoom
