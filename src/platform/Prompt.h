// The prompt port: shows the application's native alerts.
//
// The component side (app/DesktopPrompt) decides the texts, the buttons and
// their roles; a presenter draws what it is given, with the keys of
// keyedPrompt() below, and reports the answer.
// Answers are the alert return values: 1000 for the first button, 1001 for the
// second, and so on; a sheet ended by its owner answers the code it was ended
// with.
//
// Main-thread only. Completions run on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

enum class PromptStyle { Warning, Informational, Critical };
enum class PromptAppearance { Light, Dark };

struct PromptButton {
    std::string title;
    bool primary = false;      // filled look
    bool destructive = false;  // red title
};

// A single-line text field below the texts (pasted links and codes). A
// secure field masks what is typed and never shows it again.
struct PromptTextField {
    std::string placeholder;
    std::string text;
    double height = 28;  // already clamped by the component
    bool secure = false;
};

struct PromptContent {
    std::string messageText;
    std::string informativeText;  // empty: no block
    std::string detailText;       // empty: no block
    PromptStyle style = PromptStyle::Warning;
    PromptAppearance appearance = PromptAppearance::Light;
    std::vector<PromptButton> buttons;
    // Answers to Escape. Not given: see keyedPrompt().
    std::optional<std::size_t> cancelButton;
    // Answers to Return and keypad Enter while the keyboard focus is where
    // the prompt put it (the text field, else the first button). Not given:
    // see keyedPrompt(). Once the user has moved the focus onto a button,
    // Return presses that button, whose focus ring shows it.
    std::optional<std::size_t> defaultButton;
    std::optional<PromptTextField> textField;
    // A read-only block below the texts (480 x 200 points, 13-point system
    // font, selectable, scrolling vertically), for a long preview of what is
    // asked about.
    std::optional<std::string> textAccessory;
};

// The content as a presenter shows it, with the keys every prompt answers
// to however it was built; given roles stay as they are, and an index past
// the buttons counts as not given.
// - No buttons: a single filled "OK".
// - Return, when no default button is given: the first button that looks
//   primary, else the button of a one-button prompt. A prompt that opens
//   with its cancel button among others (the tool approval, a confirmation
//   whose first button is "取消") has none: Return presses nothing until the
//   user moves the focus, so a filled button there is pressed only when
//   aimed at.
// - Escape, when no cancel button is given: the button of a one-button
//   prompt, its only way out; else nothing.
PromptContent keyedPrompt(PromptContent content);

struct PromptAnswer {
    int response = 0;
    std::string fieldText;  // the text field's contents, when there is one
};

class PromptPresenter {
public:
    virtual ~PromptPresenter() = default;
    // Shows the prompt as a window of its own and waits for the answer (the
    // main loop keeps running underneath).
    virtual PromptAnswer runModal(const PromptContent& content) = 0;
    // Attaches the prompt to the main window and returns at once; the
    // completion (may be empty) receives the answer. Returns a sheet id.
    virtual int beginSheet(const PromptContent& content, std::function<void(PromptAnswer)> completion) = 0;
    // Ends a shown sheet as if answered with `response`. Unknown ids are ignored.
    virtual void endSheet(int sheetId, int response) = 0;
    // True while a sheet is attached to the main window.
    virtual bool hasAttachedSheet() const = 0;
};

}  // namespace velmora::platform
