// The page's notification methods: "requestNotificationPermission" and
// "notifyTaskComplete".
//
// Every call first asks the notifications port for authorization. The answer
// hops to the main queue; from there on everything (the active-application
// check, the notification, every reply) happens on the main queue. A call ends
// with exactly one `resolve`, on the main queue, unless the owner is gone when
// the authorization answer arrives; then nothing is answered. Nothing here
// rejects: a denied permission, an active application and a notification the
// service refused are all ordinary results.
//
// Results:
//   "requestNotificationPermission"  {"granted": bool}
//   "notifyTaskComplete"             {"shown": false, "reason": "denied"}
//                                    {"shown": false, "reason": "active"}
//                                    {"shown": true} / {"shown": false}
//
// Input of "notifyTaskComplete": "title" (string, default "Velmora", first 80
// user-perceived characters), "body" (string, default "", first 160), "sound"
// (the boolean true plays the default sound; anything else does not). A value
// of another type counts as absent; other keys are ignored.
//
// Main-thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/Json.h"

namespace velmora::platform {
class Notifications;
}

namespace velmora {

class DesktopTaskNotifications {
public:
    using Resolve = std::function<void(const std::string& id, Json result)>;

    static constexpr std::size_t kTitleLimit = 80;
    static constexpr std::size_t kBodyLimit = 160;
    static constexpr char kDefaultTitle[] = "Velmora";

    explicit DesktopTaskNotifications(std::shared_ptr<platform::Notifications> port);

    // Handles one call of either method. `owner` is the liveness token of the
    // object that answers the page (the agent host): it is held weakly until
    // the authorization answer arrives and strongly from then until the reply,
    // and `resolve` is only ever called while it is alive.
    void handle(const std::string& id, const std::string& method, const Json& input,
                std::weak_ptr<void> owner, Resolve resolve);

private:
    std::shared_ptr<platform::Notifications> port_;
};

}  // namespace velmora
