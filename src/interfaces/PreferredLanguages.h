// The user's preferred languages, most preferred first, from the locale
// environment: $LANGUAGE (a colon-separated list), else the first of
// $LC_ALL, $LC_MESSAGES and $LANG that is set. Codesets and modifiers are
// dropped ("zh_CN.UTF-8" -> "zh_CN"); "C" and "POSIX" count as none.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app {

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

std::vector<std::string> preferredLanguages(const EnvironmentLookup& environment);
std::vector<std::string> preferredLanguages();

}  // namespace velmora::app
