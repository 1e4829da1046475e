// An identifier safe to write into acceptance evidence and to pass on: a
// non-empty string of at most 160 UTF-8 bytes that the whole pattern matches.
#pragma once

#include <cstddef>
#include <optional>
#include <regex>
#include <string>

#include "base/Json.h"

namespace velmora {

inline constexpr std::size_t kMaxAcceptanceIdentifierBytes = 160;

std::optional<std::string> acceptanceSafeIdentifier(const Json* value, const std::regex& pattern);

}  // namespace velmora
