// The confirmation queue: serialises every prompt that asks the user
// something while agents work. At most one of its sheets is on screen in the
// whole process; requests wait first come first served, are dropped when they
// became stale before or while they are shown, and can be withdrawn by key
// prefix (all prompts of one run).
//
// The contract is the seam's (interfaces/DesktopConfirmationQueueSeam.h):
// main thread only, completions exactly once, refused duplicates never
// answered. Each request carries its own staleness test and completion, so
// the queue knows nothing of runs, accounts or policies.
//
// States: idle (nothing waiting or shown, no timer), waiting (requests but no
// sheet: the window is hidden or carries another sheet) and showing (one
// sheet). While the queue has work a 0.1 s timer re-checks it; an idle queue
// does not poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "interfaces/DesktopPrompt.h"
#include "base/Dispatch.h"
#include "interfaces/DesktopConfirmationQueueSeam.h"

namespace velmora {

class DesktopConfirmationQueue final : public DesktopConfirmationQueueSeam,
                                       public std::enable_shared_from_this<DesktopConfirmationQueue> {
public:
    static constexpr double kPumpIntervalSeconds = 0.1;

    static std::shared_ptr<DesktopConfirmationQueue> make();

    bool enqueue(std::string key, std::weak_ptr<platform::Window> window, ConfirmationPrompt prompt, Current current,
                 Completion completion) override;
    void cancel(const std::string& prefix) override;
    void setPresentation(platform::PromptPresenter* prompts, const platform::FilePanels* panels) override;

    // Advances the queue: ends a shown sheet that became stale, drops stale
    // requests at the head of the line and shows the next one once the window
    // is free. Run by `enqueue`, on every tick and after every sheet closes.
    void pump();

    // The prompt a description becomes (warning style, buttons in order).
    static app::DesktopPrompt promptOf(const ConfirmationPrompt& prompt);

    // For tests and diagnostics (main thread).
    std::size_t waitingCount() const { return pending_.size(); }
    bool isShowing() const { return active_.has_value(); }
    bool isTicking() const { return timer_ != nullptr; }

    struct ConstructionKey {};
    explicit DesktopConfirmationQueue(ConstructionKey) {}

private:
    struct Item {
        std::uint64_t serial = 0;
        std::string key;
        std::weak_ptr<platform::Window> window;
        app::DesktopPrompt alert;
        Current current;
        Completion completion;
    };

    static bool windowVisible(const Item& item);
    // The item's staleness test; false when it says so or has none.
    static bool isCurrent(const Item& item);
    static void complete(Item& item, platform::PromptAnswer answer);
    void sheetClosed(std::uint64_t serial, platform::PromptAnswer answer);
    // Ends the shown sheet with the abort response.
    void endActiveSheet();
    void stopTimer();

    std::deque<Item> pending_;
    std::optional<Item> active_;
    int activeSheet_ = 0;
    std::shared_ptr<dispatch::Timer> timer_;
    std::uint64_t lastSerial_ = 0;
    platform::PromptPresenter* prompts_ = nullptr;
    const platform::FilePanels* panels_ = nullptr;
};

}  // namespace velmora
