// The regular expressions of the diagnostics redaction (ICU syntax),
// compiled once by the files that use them.
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <string_view>

namespace velmora::redaction_pattern {

// `pattern` compiled; nothing, with `ready` cleared, when it does not
// compile. A compiled pattern may be shared between threads (each use makes
// its own matcher).
inline std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern, bool& ready) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<std::int32_t>(pattern.size()))), 0,
        parse, status));
    if (U_FAILURE(status)) {
        compiled.reset();
        ready = false;
    }
    return compiled;
}

}  // namespace velmora::redaction_pattern
