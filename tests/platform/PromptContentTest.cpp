// The keys a presenter gives whatever prompt content it is handed (the
// prompts under real key presses are in LinuxPromptKeysTest).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/Prompt.h"

namespace velmora::platform {
namespace {

// Feeds a table of prompt contents through keyedPrompt and compares the cancel and default indexes
// that come back. An index that lies within the buttons is kept, even when it makes a destructive
// button the default; a missing or out-of-range one is worked out from the buttons.
TEST(PromptContent, GivenKeysStayAndMissingOnesFollowTheButtons) {
    struct Case {
        const char* name;
        std::vector<PromptButton> buttons;
        std::optional<std::size_t> cancel, defaultButton;  // as given
        // Empty means the shown prompt has no such key: for Open and Keep with no cancel given,
        // escape stays empty.
        std::optional<std::size_t> escape, enter;           // as shown
    };
    const PromptButton plain{"Keep"};
    const PromptButton filled{"Open", true};
    const PromptButton red{"Delete", false, true};
    const Case cases[] = {
        {"a destructive default and a cancel first, given", {plain, red}, 0, 1, 0, 1},
        {"a default that is not the filled button, given", {filled, plain}, std::nullopt, 1, std::nullopt, 1},
        {"indexes past the buttons count as not given", {filled}, 3, 7, 0, 0},
        {"a single cancel button answers Return too", {PromptButton{"取消"}}, 0, std::nullopt, 0, 0},
        {"no buttons: a single filled OK", {}, std::nullopt, std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PromptContent content;
        content.buttons = c.buttons;
        content.cancelButton = c.cancel;
        content.defaultButton = c.defaultButton;
        const PromptContent shown = keyedPrompt(content);
        EXPECT_EQ(shown.cancelButton, c.escape);
        EXPECT_EQ(shown.defaultButton, c.enter);
        // The empty case gains a button, so its size cannot be compared with the input. The
        // assertion keeps buttons[0] from being read in an empty list.
        if (c.buttons.empty()) {
            ASSERT_EQ(shown.buttons.size(), 1u);
            EXPECT_EQ(shown.buttons[0].title, "OK");
            EXPECT_TRUE(shown.buttons[0].primary);
        } else {
            EXPECT_EQ(shown.buttons.size(), c.buttons.size());
        }
    }
}

}  // namespace
}  // namespace velmora::platform
