#include "permissions/DesktopConfirmationQueue.h"

#include <utility>

#include "platform/SheetState.h"

namespace velmora {

namespace {

constexpr char kMainThreadOnly[] = "the confirmation queue is main-thread only";

}  // namespace

std::shared_ptr<DesktopConfirmationQueue> DesktopConfirmationQueue::make() {
    return std::make_shared<DesktopConfirmationQueue>(ConstructionKey{});
}

app::DesktopPrompt DesktopConfirmationQueue::promptOf(const ConfirmationPrompt& prompt) {
    app::DesktopPrompt alert;
    alert.alertStyle = platform::PromptStyle::Warning;
    alert.messageText = prompt.messageText;
    alert.informativeText = prompt.informativeText;
    alert.detailText = prompt.detailText;
    alert.textField = prompt.textField;
    alert.textAccessory = prompt.textAccessory;
    for (const std::string& title : prompt.buttons) alert.addButton(title);
    return alert;
}

void DesktopConfirmationQueue::setPresentation(platform::PromptPresenter* prompts,
                                               const platform::FilePanels* panels) {
    dispatch::requireMainThread(kMainThreadOnly);
    prompts_ = prompts;
    panels_ = panels;
}

bool DesktopConfirmationQueue::enqueue(std::string key, std::weak_ptr<platform::Window> window,
                                       ConfirmationPrompt prompt, Current current, Completion completion) {
    dispatch::requireMainThread(kMainThreadOnly);
    if (active_ && active_->key == key) return false;
    for (const Item& item : pending_) {
        if (item.key == key) return false;
    }
    pending_.push_back(Item{++lastSerial_, std::move(key), std::move(window), promptOf(prompt), std::move(current),
                            std::move(completion)});
    if (!timer_) {
        std::weak_ptr<DesktopConfirmationQueue> weak = weak_from_this();
        timer_ = dispatch::Timer::repeating(dispatch::main(), kPumpIntervalSeconds, [weak] {
            if (auto queue = weak.lock()) queue->pump();
        });
    }
    pump();
    return true;
}

void DesktopConfirmationQueue::cancel(const std::string& prefix) {
    dispatch::requireMainThread(kMainThreadOnly);
    std::deque<Item> removed;
    std::deque<Item> kept;
    for (Item& item : pending_) {
        (item.key.starts_with(prefix) ? removed : kept).push_back(std::move(item));
    }
    pending_ = std::move(kept);
    for (Item& item : removed) complete(item, {kAbortResponse, ""});
    if (active_ && active_->key.starts_with(prefix)) endActiveSheet();
    // No pump: the next tick finds what is left (and stops the timer when
    // nothing is).
}

void DesktopConfirmationQueue::pump() {
    dispatch::requireMainThread(kMainThreadOnly);
    if (active_) {
        const std::uint64_t serial = active_->serial;
        const bool keep = prompts_ && windowVisible(*active_) && isCurrent(*active_);
        // The test may have withdrawn or ended the request itself.
        if (!active_ || active_->serial != serial) return;
        if (!keep) endActiveSheet();
        return;
    }

    while (!active_) {
        if (pending_.empty()) {
            stopTimer();
            return;
        }
        const std::uint64_t serial = pending_.front().serial;
        const bool usable = prompts_ && windowVisible(pending_.front()) && isCurrent(pending_.front());
        // The staleness test runs other components' code, which may have
        // queued, withdrawn or shown requests meanwhile: look again.
        if (active_ || pending_.empty() || pending_.front().serial != serial) continue;
        if (!usable) {
            Item item = std::move(pending_.front());
            pending_.pop_front();
            complete(item, {kAbortResponse, ""});
            continue;
        }
        // Another sheet or a file panel is on the window: the next tick tries
        // again.
        if (platform::isSheetShown(prompts_, panels_)) return;

        active_ = std::move(pending_.front());
        pending_.pop_front();
        std::weak_ptr<DesktopConfirmationQueue> weak = weak_from_this();
        const int sheet = active_->alert.beginSheet(*prompts_, [weak, serial](platform::PromptAnswer answer) {
            if (auto queue = weak.lock()) queue->sheetClosed(serial, std::move(answer));
        });
        if (active_ && active_->serial == serial) activeSheet_ = sheet;
        return;
    }
}

void DesktopConfirmationQueue::sheetClosed(std::uint64_t serial, platform::PromptAnswer answer) {
    if (!active_ || active_->serial != serial) return;
    Item item = std::move(*active_);
    active_.reset();
    // The presenter has already taken the sheet's window down.
    if (!isCurrent(item)) answer = {kAbortResponse, ""};
    complete(item, std::move(answer));
    pump();
}

void DesktopConfirmationQueue::endActiveSheet() {
    if (!active_) return;
    const std::uint64_t serial = active_->serial;
    // Also when the window is gone: its sheet would otherwise stay up, and
    // whoever waits for the answer would wait for ever.
    if (prompts_) prompts_->endSheet(activeSheet_, kAbortResponse);
    // A presenter that no longer knew the sheet did not answer: the queue
    // answers for it.
    if (active_ && active_->serial == serial) sheetClosed(serial, {kAbortResponse, ""});
}

void DesktopConfirmationQueue::stopTimer() {
    if (!timer_) return;
    timer_->cancel();
    timer_.reset();
}

bool DesktopConfirmationQueue::windowVisible(const Item& item) {
    auto window = item.window.lock();
    return window && window->isVisible();
}

bool DesktopConfirmationQueue::isCurrent(const Item& item) {
    // A copy: the test may change the queue, and with it the item.
    Current current = item.current;
    return current && current();
}

void DesktopConfirmationQueue::complete(Item& item, platform::PromptAnswer answer) {
    Completion completion = std::move(item.completion);
    item.completion = nullptr;
    if (completion) completion(std::move(answer));
}

}  // namespace velmora
