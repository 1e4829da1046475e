// Lower-case UUID strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::uuid {

// A new random (version 4) UUID, lower-case 8-4-4-4-12.
std::string make();
// The same in upper case: the form of one-off keys that are never stored.
std::string makeUpperCase();
// True for exactly 8-4-4-4-12 hexadecimal digits (either case).
bool isValid(std::string_view text);
// The lower-cased UUID when `text` is valid.
std::optional<std::string> parse(std::string_view text);

}  // namespace velmora::uuid
