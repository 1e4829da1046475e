/*
 * Turns JSON values into checked identifiers by way of ICU regular expressions. An expression that
 * fails to compile leaves its pattern null, and a search with it then answers false, so a bad
 * expression refuses text instead of throwing. acceptanceSafeIdentifier tests type, length and
 * pattern in that order and returns a copy of the accepted text.
 */
#include "runs/AcceptanceSafeIdentifier.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "base/Unicode.h"

namespace velmora {

struct AcceptancePattern::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

AcceptancePattern::AcceptancePattern(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    compiled_->pattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), 0,
        parse, status));
    if (U_FAILURE(status)) compiled_->pattern.reset();
}

AcceptancePattern::~AcceptancePattern() = default;

bool AcceptancePattern::search(std::string_view utf8) const {
    // Checked before the conversion because fromUTF8 replaces malformed bytes with U+FFFD, and the
    // match would then run on altered text.
    if (!compiled_->pattern || !unicode::isValidUtf8(utf8)) return false;
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher) return false;
    if (!matcher->find(status) || U_FAILURE(status)) return false;
    // ICU's "$" also matches before a final line break; the match must cover
    // the whole text, so an identifier never ends in one.
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    // For "abc" plus a line feed, find succeeds with end 3 while the length is 4, so the result is
    // false.
    return U_SUCCESS(status) && start == 0 && end == text.length();
}

std::optional<std::string> acceptanceSafeIdentifier(const Json* value, const AcceptancePattern& pattern) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    // The byte limit holds whatever length the pattern itself would allow.
    if (text.empty() || text.size() > kMaxAcceptanceIdentifierBytes) return std::nullopt;
    if (!pattern.search(text)) return std::nullopt;
    return text;
}

const AcceptancePattern& acceptanceRunIdPattern() {
    static const AcceptancePattern pattern("^[A-Za-z0-9_-]{1,128}$");
    return pattern;
}

const AcceptancePattern& acceptanceIdPattern() {
    static const AcceptancePattern pattern("^[A-Za-z0-9._:/_-]{1,160}$");
    return pattern;
}

}  // namespace velmora
