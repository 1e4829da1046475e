// An identifier safe to write into acceptance evidence and to pass on: a
// non-empty string of at most 160 UTF-8 bytes that the pattern matches
// whole (every pattern used is anchored with ^ and $).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"

namespace velmora {

inline constexpr std::size_t kMaxAcceptanceIdentifierBytes = 160;

// A regular expression compiled once (ICU syntax), searched in UTF-8 text;
// `search` succeeds only for a match covering the whole text. Any thread:
// each search makes its own matcher.
class AcceptancePattern {
public:
    explicit AcceptancePattern(std::string_view pattern);
    ~AcceptancePattern();
    AcceptancePattern(const AcceptancePattern&) = delete;
    AcceptancePattern& operator=(const AcceptancePattern&) = delete;
    bool search(std::string_view utf8) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

std::optional<std::string> acceptanceSafeIdentifier(const Json* value, const AcceptancePattern& pattern);

// A run id: ASCII letters, digits, "_" and "-", at most 128.
const AcceptancePattern& acceptanceRunIdPattern();
// Any other identifier (conversations, roots, models): ASCII letters, digits
// and "._:/-", at most 160.
const AcceptancePattern& acceptanceIdPattern();

}  // namespace velmora
