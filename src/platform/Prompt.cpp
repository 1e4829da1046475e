/*
 * Fills in which buttons answer Escape and Return before a prompt is shown. It works on its own
 * copy of the content, and settles the cancel button first because the choice of default button
 * depends on it.
 */
#include "platform/Prompt.h"

#include <algorithm>

namespace velmora::platform {

PromptContent keyedPrompt(PromptContent content) {
    if (content.buttons.empty()) content.buttons.push_back({"OK", true, false});
    const std::size_t count = content.buttons.size();
    const auto given = [count](const std::optional<std::size_t>& index) { return index && *index < count; };
    const std::optional<std::size_t> single = count == 1 ? std::optional<std::size_t>(0) : std::nullopt;

    if (!given(content.cancelButton)) content.cancelButton = single;
    if (!given(content.defaultButton)) {
        const bool opensWithCancel = count > 1 && content.cancelButton == std::size_t{0};
        const auto primary = std::find_if(content.buttons.begin(), content.buttons.end(),
                                          [](const PromptButton& button) { return button.primary; });
        if (opensWithCancel) {
            // Clears an out-of-range index that may still be stored. With cancel at 0 and a
            // primary button at 1, Return gets no button; without that cancel role it would get 1.
            content.defaultButton.reset();
        } else if (primary != content.buttons.end()) {
            content.defaultButton = std::size_t(primary - content.buttons.begin());
        } else {
            content.defaultButton = single;
        }
    }
    return content;
}

}  // namespace velmora::platform
