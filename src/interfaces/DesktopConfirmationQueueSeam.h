// The process's one confirmation queue, as the host and the components it
// serves reach it. Every question put to the user while agents work (tool
// approvals, the permission-mode confirmation, the MCP prompts, the
// subscription sign-in code) goes through it: one sheet at a time on the main
// window, first come first served, dropped when it has become stale.
//
// Contract
// - Main thread only: every operation, every `current` test and every
//   completion. A call on another thread stops the process.
// - A request is identified by its key. Run-scoped keys begin with the
//   decimal generation, ":", the run id and ":", so that `cancel` with that
//   prefix withdraws every prompt of one run.
// - `enqueue` refuses a key that is already waiting or shown: it returns false
//   and never calls that completion, so the caller ends its own flow.
//   Otherwise it returns true and the completion runs exactly once, with the
//   chosen button's response (1000 for the first button, 1001 for the second,
//   ...) when `current()` still holds as the sheet closes, else with
//   `kAbortResponse`. The completion may run before `enqueue` returns: a
//   request whose window is missing or hidden, or that is not current, is
//   answered at once.
// - `current` is asked before the request is shown and on every tick while it
//   is shown (every 0.1 s); it must be cheap and must not wait.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/FilePanel.h"
#include "platform/Prompt.h"
#include "platform/Window.h"

namespace velmora {

// What a queued prompt shows: always in the warning style.
struct ConfirmationPrompt {
    std::string messageText;
    std::string informativeText;
    // A monospaced, scrolling block below the informative text; empty: none.
    std::string detailText;
    // Button titles in order: the n-th answers 1000 + n - 1.
    std::vector<std::string> buttons;
    // At most one accessory: a single-line field (masked when `secure`), whose
    // text the completion receives, or a read-only scrolling text.
    std::optional<platform::PromptTextField> textField;
    std::optional<std::string> textAccessory;
};

class DesktopConfirmationQueueSeam {
public:
    // The answer of a request that the queue itself ended or dropped.
    static constexpr int kAbortResponse = -1001;

    using Current = std::function<bool()>;
    using Completion = std::function<void(platform::PromptAnswer answer)>;

    virtual ~DesktopConfirmationQueueSeam() = default;
    // Queues `prompt` as a sheet on `window` (held weakly). See the contract.
    virtual bool enqueue(std::string key, std::weak_ptr<platform::Window> window, ConfirmationPrompt prompt,
                         Current current, Completion completion) = 0;
    // Withdraws every request whose key begins with `prefix`, waiting or
    // shown; each is answered `kAbortResponse`.
    virtual void cancel(const std::string& prefix) = 0;
    // Where sheets are drawn, and the panels that count as a sheet already
    // shown. Without a presenter nothing can be shown: every request is
    // answered `kAbortResponse`. Both must outlive the queue's use of them.
    virtual void setPresentation(platform::PromptPresenter* prompts, const platform::FilePanels* panels) = 0;
};

// Stands in where no queue is wired: nothing can be shown, so every request
// is taken and answered `kAbortResponse` at once.
class UnavailableConfirmationQueue final : public DesktopConfirmationQueueSeam {
public:
    bool enqueue(std::string, std::weak_ptr<platform::Window>, ConfirmationPrompt, Current,
                 Completion completion) override {
        if (completion) completion({kAbortResponse, ""});
        return true;
    }
    void cancel(const std::string&) override {}
    void setPresentation(platform::PromptPresenter*, const platform::FilePanels*) override {}
};

}  // namespace velmora
