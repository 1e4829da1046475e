/*
 * Checks what a prompt works out from its button titles: which button is primary or destructive,
 * which one cancels and which one answers Return. A table feeds in the titles, compares the
 * prompt's own answers, then sends its content through the presenter's key assignment and compares
 * the keys again. A second test follows roles, appearance and the height of the text field into
 * that content.
 */
#include <gtest/gtest.h>

#include "interfaces/DesktopPrompt.h"

namespace velmora::app {
namespace {

using Role = DesktopPrompt::Role;
// The flags are primary and destructive, in that order. They are independent, and one button can
// carry both.
constexpr Role plain{false, false};
constexpr Role primary{true, false};
constexpr Role red{false, true};

TEST(DesktopPrompt, ButtonRolesComeFromTheirTitles) {
    struct Case {
        const char* name;
        std::vector<std::string> buttons;
        std::vector<std::string> shown;
        std::vector<Role> roles;
        // Index of the button that cancels or refuses; empty when no title does either.
        std::optional<std::size_t> cancel;
        std::optional<std::size_t> defaultButton;  // answers to Return
        // What Escape presses as the presenter shows it: a one-button prompt
        // answers Escape too.
        std::optional<std::size_t> escape;
    };
    // With "连接", "取消" the cancel button is 1, so Return presses 0 and Escape 1. When the
    // cancelling button comes first, Return presses nothing, even if another button is primary, as
    // in the tool approval row. Looks and keys are separate: in the three-button row the first
    // button is not primary and still answers Return.
    const Case cases[] = {
        {"no buttons: the single default button is primary", {}, {"OK"}, {primary}, std::nullopt, 0, 0},
        {"cancel first: nothing is primary", {"取消", "重启"}, {"取消", "重启"}, {plain, plain}, 0, std::nullopt, 0},
        {"confirm first", {"连接", "取消"}, {"连接", "取消"}, {primary, plain}, 1, 0, 1},
        {"bilingual single button", {"好 / OK"}, {"好 / OK"}, {primary}, std::nullopt, 0, 0},
        {"tool approval",
         {"拒绝", "仅允许本次", "允许并记住", "停止任务"},
         {"拒绝", "仅允许本次", "允许并记住", "停止任务"},
         {plain, primary, plain, red},
         0,
         std::nullopt,
         0},
        // Only the exact Chinese titles keep a first button from being primary.
        {"English titles", {"Cancel", "Stop"}, {"Cancel", "Stop"}, {primary, red}, 0, std::nullopt, 0},
        {"cancel anywhere in the title", {"导入 / Import", "取消 / Cancel"}, {"导入 / Import", "取消 / Cancel"},
         {primary, plain}, 1, 0, 1},
        {"more than two buttons: first is not primary", {"A", "B", "C"}, {"A", "B", "C"}, {plain, plain, plain},
         std::nullopt, 0, std::nullopt},
        {"primary and destructive", {"停止"}, {"停止"}, {Role{true, true}}, std::nullopt, 0, 0},
        {"cancel is preferred over refuse", {"拒绝", "CANCEL"}, {"拒绝", "CANCEL"}, {plain, plain}, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopPrompt prompt;
        // The indices in the table count buttons in the order they are added here.
        for (const auto& b : c.buttons) prompt.addButton(b);
        EXPECT_EQ(prompt.effectiveButtons(), c.shown);
        EXPECT_EQ(prompt.roles(), c.roles);
        EXPECT_EQ(prompt.cancelButton(), c.cancel);
        EXPECT_EQ(prompt.defaultButton(), c.defaultButton);
        // The presenter keeps the prompt class's keys.
        const auto shown = platform::keyedPrompt(prompt.content());
        EXPECT_EQ(shown.defaultButton, c.defaultButton);
        // This differs from the prompt's own cancel button only where a single button does not
        // cancel: the prompt reports none, and the presenter gives Escape to button 0.
        EXPECT_EQ(shown.cancelButton, c.escape);
    }
}

TEST(DesktopPrompt, ContentCarriesRolesAppearanceAndClampedField) {
    DesktopPrompt prompt;
    prompt.messageText = "title";
    prompt.informativeText = "info";
    prompt.detailText = "detail";
    prompt.addButton("继续");
    prompt.addButton("取消");
    // The height of 400 is over the limit on purpose; the content must carry 220 instead.
    prompt.textField = platform::PromptTextField{"paste", "", 400};

    // The appearance is static and so shared by all prompts in the process. It is put back before
    // the first check, because a failing ASSERT leaves the test at once and would pass Dark on to
    // later tests.
    auto previous = DesktopPrompt::presentationAppearance;
    DesktopPrompt::presentationAppearance = platform::PromptAppearance::Dark;
    auto content = prompt.content();
    DesktopPrompt::presentationAppearance = previous;

    EXPECT_EQ(content.appearance, platform::PromptAppearance::Dark);
    ASSERT_EQ(content.buttons.size(), 2u);
    EXPECT_TRUE(content.buttons[0].primary);
    EXPECT_FALSE(content.buttons[1].primary);
    EXPECT_EQ(content.cancelButton, 1u);
    EXPECT_EQ(content.defaultButton, 0u);
    ASSERT_TRUE(content.textField);
    EXPECT_EQ(content.textField->height, 220);
    // Heights are held between 28 and 220: 10 is raised to 28, 100 stays as it is, and the 400
    // above came down to 220.
    EXPECT_EQ(DesktopPrompt::accessoryHeight(10), 28);
    EXPECT_EQ(DesktopPrompt::accessoryHeight(100), 100);
}

}  // namespace
}  // namespace velmora::app
