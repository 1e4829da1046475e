// The notifications port on freedesktop notifications (the
// org.freedesktop.Notifications service on the session bus), through
// libnotify.
//
// Authorization: freedesktop desktops have no per-application permission and
// never ask the user. Notifications are "authorized" when a notification
// service answers on the session bus; without one nothing could be shown, so
// the answer is false. The answer is taken afresh on every request.
//
// Every libnotify call runs on one serial queue of this object and may block
// it for one D-Bus exchange; completions run on that queue's thread. libnotify
// keeps process-wide state (the application name given to the first
// instance's `notify_init` stays for the process), so make one instance.
//
// Thread safety: `requestAuthorization` and `add` may be called from any
// thread; `isApplicationActive` is main-thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Notifications.h"

namespace velmora::dispatch {
class Queue;
}

namespace velmora::platform {

class LinuxNotifications final : public Notifications {
public:
    // `appName` is the name the notification service shows as the sender.
    // `isActive` tells whether the main window is active (the shell gives the
    // GTK window's "is-active" property); without one the application counts
    // as not active.
    explicit LinuxNotifications(std::string appName, std::function<bool()> isActive = {});
    ~LinuxNotifications() override;

    void requestAuthorization(std::function<void(bool granted)> completion) override;
    void add(NotificationRequest request, std::function<void(NotificationStatus)> completion) override;
    bool isApplicationActive() override;

private:
    std::string appName_;
    std::function<bool()> isActive_;
    std::shared_ptr<dispatch::Queue> queue_;
};

}  // namespace velmora::platform
