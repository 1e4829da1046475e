// The application's native alert.
//
// Callers fill the texts, add buttons and present the prompt modally or as a
// sheet on the main window; the answer is the alert return value of the
// chosen button: 1000 for the first button added, 1001 for the second, and so
// on. A prompt without buttons shows a single "OK" button, which answers 1000.
//
// The prompt gives each button a role from its title, in Chinese or English:
// - cancel (answers to Escape): the first title containing "取消" or, lower-
//   cased, "cancel"; else the first containing "拒绝"; else none;
// - primary (filled): a title containing "仅允许本次"; otherwise the first button
//   of a prompt with at most two buttons unless its title is exactly "取消" or
//   "拒绝";
// - destructive (red title): a title containing "停止" or, lower-cased, "stop";
// - default (answers to Return): the first button, unless it is the cancel
//   button: Escape takes that one, and Return then presses nothing. So Return
//   never answers a prompt that opens with "取消" or "拒绝", such as the tool
//   approval, whose filled "仅允许本次" is pressed only when aimed at.
// The presenter adds what every prompt gets (platform::keyedPrompt): a
// prompt with a single button answers Return and Escape with it.
//
// Presenting goes through a `platform::PromptPresenter`, which tests replace
// with one that answers on their behalf. Main-thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Prompt.h"

namespace velmora::app {

class DesktopPrompt {
public:
    static constexpr int kFirstButtonReturn = 1000;
    static constexpr const char* kDefaultButtonTitle = "OK";

    // Height limits of a prompt's accessory (its text field).
    static constexpr double kAccessoryMinHeight = 28;
    static constexpr double kAccessoryMaxHeight = 220;

    struct Role {
        bool primary = false;
        bool destructive = false;
        bool operator==(const Role&) const = default;
    };

    DesktopPrompt() = default;

    std::string messageText;
    std::string informativeText;
    std::string detailText;
    platform::PromptStyle alertStyle = platform::PromptStyle::Warning;
    // At most one accessory is meant to be set: a (possibly secure) text
    // field, or a read-only text block.
    std::optional<platform::PromptTextField> textField;
    std::optional<std::string> textAccessory;

    void addButton(std::string title) { buttons_.push_back(std::move(title)); }
    const std::vector<std::string>& buttons() const { return buttons_; }

    // The buttons as shown: the added ones, or the single default button.
    std::vector<std::string> effectiveButtons() const;
    std::vector<Role> roles() const;
    std::optional<std::size_t> cancelButton() const;
    std::optional<std::size_t> defaultButton() const;
    static double accessoryHeight(double requested);

    // What the presenter draws, in the current presentation appearance.
    platform::PromptContent content() const;

    // The appearance every prompt shows in; "setPresentationTheme" sets it.
    static platform::PromptAppearance presentationAppearance;

    platform::PromptAnswer runModal(platform::PromptPresenter& presenter) const;
    int beginSheet(platform::PromptPresenter& presenter, std::function<void(platform::PromptAnswer)> completion) const;

private:
    std::vector<std::string> buttons_;
};

}  // namespace velmora::app
