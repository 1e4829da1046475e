#include "runs/AcceptanceSafeIdentifier.h"

namespace velmora {

std::optional<std::string> acceptanceSafeIdentifier(const Json* value, const std::regex& pattern) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxAcceptanceIdentifierBytes) return std::nullopt;
    if (!std::regex_match(text, pattern)) return std::nullopt;
    return text;
}

}  // namespace velmora
