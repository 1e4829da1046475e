// The notifications port: user notifications shown by the desktop's
// notification service, and whether the application is the active one.
//
// Components never see the notification library; they talk to this
// interface, which src/platform/linux implements on freedesktop notifications
// (libnotify) and tests fake.
//
// Contract
// - `requestAuthorization` and `add` may be called from any thread. They never
//   block the caller: the answer comes through the completion, which may run on
//   any thread (the caller's included, before the method returns). Each
//   completion is called exactly once.
// - `isApplicationActive` is main-thread only.
// - No method throws; failures are status values.
#pragma once

#include <functional>
#include <string>

namespace velmora::platform {

struct NotificationRequest {
    // Unique per request (a UUID string); the service may show it or not.
    std::string identifier;
    std::string title;
    std::string body;
    // The desktop's default notification sound plays only when true.
    bool playSound = false;
};

enum class NotificationStatus {
    Ok,      // the notification service accepted the request
    Failed,  // it refused it, or could not be reached
};

class Notifications {
public:
    virtual ~Notifications() = default;

    // Asks whether this application may show notifications with an alert and
    // a sound. Platforms that ask the user do so here, at most once; the
    // answer is remembered by the platform.
    virtual void requestAuthorization(std::function<void(bool granted)> completion) = 0;

    // Shows `request` at once.
    virtual void add(NotificationRequest request, std::function<void(NotificationStatus)> completion) = 0;

    // True while the application is the active application (its main window
    // has the keyboard focus). Main thread only.
    virtual bool isApplicationActive() = 0;
};

}  // namespace velmora::platform
