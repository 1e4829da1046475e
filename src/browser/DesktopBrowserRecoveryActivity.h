// The publication token of tab recovery: a save may publish only while its
// token is current, that is active with every parent active. The bridge's
// account binding is the parent of every save token, so an account switch
// voids the saves of the old account at once.
//
// Any thread; the token's own lock guards it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::browser {

class DesktopBrowserRecoveryActivity {
public:
    explicit DesktopBrowserRecoveryActivity(std::shared_ptr<DesktopBrowserRecoveryActivity> parent = nullptr)
        : parent_(std::move(parent)) {}

    bool current() const {
        for (const DesktopBrowserRecoveryActivity* token = this; token; token = token->parent_.get()) {
            std::lock_guard guard(token->lock_);
            if (!token->active_) return false;
        }
        return true;
    }
    void invalidate() {
        std::lock_guard guard(lock_);
        active_ = false;
    }
    // Runs `work` only while the whole chain is active, holding every token's
    // lock (outermost first) while it runs: an invalidation racing it either
    // comes first (the work does not run) or waits until the work is done.
    // False when the work did not run.
    bool publish(const std::function<void()>& work) const {
        std::vector<const DesktopBrowserRecoveryActivity*> chain;
        for (const DesktopBrowserRecoveryActivity* token = this; token; token = token->parent_.get()) {
            chain.push_back(token);
        }
        std::vector<std::unique_lock<std::mutex>> held;
        held.reserve(chain.size());
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            held.emplace_back((*it)->lock_);
            if (!(*it)->active_) return false;
        }
        work();
        return true;
    }

private:
    mutable std::mutex lock_;
    bool active_ = true;
    std::shared_ptr<DesktopBrowserRecoveryActivity> parent_;
};

// One tab recorded for recovery, as the page is shown it until the tab is
// reopened: "status" is "blank", "pending" or "blocked".
struct DesktopBrowserRecoveryEntry {
    std::string id;
    std::string status;
    std::string title;
    std::optional<std::string> url;
    std::string origin;
    std::string reason;
    bool operator==(const DesktopBrowserRecoveryEntry&) const = default;
};

}  // namespace velmora::browser
