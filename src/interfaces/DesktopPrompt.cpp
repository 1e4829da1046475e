/*
 * Turns the texts, buttons and accessory a caller has set into the content a presenter draws.
 * Cancel, default and roles are worked out afresh from one effective title list, so their indexes
 * always refer to the same buttons. Both ways of presenting build that content when called, so it
 * carries the shared appearance as it is at that moment.
 */
#include "interfaces/DesktopPrompt.h"

#include <algorithm>

#include "base/Unicode.h"

namespace velmora::app {

platform::PromptAppearance DesktopPrompt::presentationAppearance = platform::PromptAppearance::Light;

namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Only `text` is lowered, so `part` must be given in lower case: "stop" matches "Stop now", while
// "Stop" could match nothing.
bool containsLower(const std::string& text, std::string_view part) {
    return unicode::toLowerAscii(text).find(part) != std::string::npos;
}

}  // namespace

std::vector<std::string> DesktopPrompt::effectiveButtons() const {
    if (buttons_.empty()) return {kDefaultButtonTitle};
    return buttons_;
}

std::optional<std::size_t> DesktopPrompt::cancelButton() const {
    const auto titles = effectiveButtons();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        if (contains(titles[i], "取消") || containsLower(titles[i], "cancel")) return i;
    }
    // A second pass, so that a cancel title wins wherever it stands: "拒绝", "Cancel" gives 1, not
    // 0.
    for (std::size_t i = 0; i < titles.size(); ++i) {
        if (contains(titles[i], "拒绝")) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> DesktopPrompt::defaultButton() const {
    // An empty optional never equals 0, so a prompt without a cancel button still gets its first
    // button as default.
    if (cancelButton() == std::size_t{0}) return std::nullopt;
    return 0;
}

std::vector<DesktopPrompt::Role> DesktopPrompt::roles() const {
    const auto titles = effectiveButtons();
    std::vector<Role> result;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const std::string& title = titles[i];
        Role role;
        if (contains(title, "仅允许本次")) {
            role.primary = true;
        } else {
            role.primary = titles.size() <= 2 && i == 0 && title != "取消" && title != "拒绝";
        }
        role.destructive = contains(title, "停止") || containsLower(title, "stop");
        result.push_back(role);
    }
    return result;
}

double DesktopPrompt::accessoryHeight(double requested) {
    // For example, 10 becomes 28 and 500 becomes 220.
    return std::clamp(requested, kAccessoryMinHeight, kAccessoryMaxHeight);
}

platform::PromptContent DesktopPrompt::content() const {
    platform::PromptContent c;
    c.messageText = messageText;
    c.informativeText = informativeText;
    c.detailText = detailText;
    c.style = alertStyle;
    c.appearance = presentationAppearance;
    const auto titles = effectiveButtons();
    const auto buttonRoles = roles();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // `roles()` returns one entry per effective title, which keeps `buttonRoles[i]` in range.
        c.buttons.push_back({titles[i], buttonRoles[i].primary, buttonRoles[i].destructive});
    }
    c.cancelButton = cancelButton();
    c.defaultButton = defaultButton();
    if (textField) {
        c.textField = *textField;
        // Limits the copy only; the caller's field keeps the height it asked for.
        c.textField->height = accessoryHeight(textField->height);
    }
    c.textAccessory = textAccessory;
    return c;
}

platform::PromptAnswer DesktopPrompt::runModal(platform::PromptPresenter& presenter) const {
    return presenter.runModal(content());
}

int DesktopPrompt::beginSheet(platform::PromptPresenter& presenter,
                              std::function<void(platform::PromptAnswer)> completion) const {
    return presenter.beginSheet(content(), std::move(completion));
}

}  // namespace velmora::app
