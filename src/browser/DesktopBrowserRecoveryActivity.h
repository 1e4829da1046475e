// The publication token of tab recovery: a save may publish only while its
// token is current, that is active with every parent active. The bridge's
// account binding is the parent of every save token, so an account switch
// voids the saves of the old account at once.
//
// Any thread; the token's own lock guards it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
};

}  // namespace velmora::browser
