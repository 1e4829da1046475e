/*
 * Keeps zoom factors between kMinimum and kMaximum, for stored values and for menu changes.
 */
#include "app/PageZoom.h"

#include <algorithm>
#include <cmath>

namespace velmora::app::page_zoom {

double fromStored(const std::optional<Json>& stored) {
    if (!stored) return 1.0;
    auto number = json::asNumber(*stored);
    // std::clamp would let NaN through.
    if (!number || !std::isfinite(*number)) return 1.0;
    return std::clamp(*number, kMinimum, kMaximum);
}

double applied(double value) {
    if (value <= kMinimum) return kMinimum;
    // 1.26 becomes 12.6, then 13, then 1.3.
    return std::round(std::min(value, kMaximum) * 10.0) / 10.0;
}

}  // namespace velmora::app::page_zoom
