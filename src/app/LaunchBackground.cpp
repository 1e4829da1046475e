/*
 * Stores a CSS colour in the user defaults as three numbers and turns a stored value back into one
 * packed RGB number. Writing goes through the strict parse(); reading distrusts the stored value
 * and falls back to the default colour.
 */
#include "app/LaunchBackground.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace velmora::app::launch_background {

namespace {

bool isNumberCharacter(char c) { return (c >= '0' && c <= '9') || c == '.'; }

std::optional<double> parseDecimal(std::string_view piece) {
    double value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value, std::chars_format::fixed);
    // The whole piece must be consumed: "1.2.3" stops after "1.2" and is rejected.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::array<double, 3>> parse(std::string_view cssColour) {
    if (!cssColour.starts_with("rgb(")) return std::nullopt;
    std::vector<double> numbers;
    std::size_t i = 0;
    while (i < cssColour.size()) {
        if (!isNumberCharacter(cssColour[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < cssColour.size() && isNumberCharacter(cssColour[i])) ++i;
        if (auto value = parseDecimal(cssColour.substr(start, i - start))) numbers.push_back(*value);
    }
    // "rgb(12, 34, 56)" yields three numbers and passes; "rgb(1 2 3 / 0.5)" yields four and is
    // refused.
    if (numbers.size() != 3) return std::nullopt;
    for (double n : numbers) {
        if (n < 0 || n > 255) return std::nullopt;
    }
    return std::array<double, 3>{numbers[0], numbers[1], numbers[2]};
}

unsigned colourFromStored(const std::optional<Json>& stored) {
    if (!stored || !stored->is_array() || stored->size() != 3) return kDefaultRgb;
    unsigned rgb = 0;
    for (const auto& channel : *stored) {
        auto value = json::asNumber(channel);
        if (!value || !std::isfinite(*value)) return kDefaultRgb;
        // Earlier channels shift up a byte: [255, 128, 0] becomes 0xFF8000. The finite check must
        // come first, as clamp would let NaN through to lround.
        rgb = (rgb << 8) | static_cast<unsigned>(std::lround(std::clamp(*value, 0.0, 255.0)));
    }
    return rgb;
}

Status remember(UserDefaults& defaults, std::string_view cssColour) {
    auto channels = parse(cssColour);
    // An unreadable colour leaves the stored one untouched.
    if (!channels) return {};
    return defaults.set(kDefaultsKey, Json::array({(*channels)[0], (*channels)[1], (*channels)[2]}));
}

}  // namespace velmora::app::launch_background
