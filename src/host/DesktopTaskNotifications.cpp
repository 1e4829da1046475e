#include "host/DesktopTaskNotifications.h"

#include <utility>

#include "base/Dispatch.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "platform/Notifications.h"

namespace velmora {
namespace {

constexpr char kNotifyTaskComplete[] = "notifyTaskComplete";

// One call in flight. `owner` is strong only between the authorization answer
// and the reply, and is dropped on the main queue.
struct Call {
    std::string id;
    std::string method;
    Json input;
    std::weak_ptr<void> weakOwner;
    std::shared_ptr<void> owner;
    DesktopTaskNotifications::Resolve resolve;

    void finish(Json result) {
        resolve(id, std::move(result));
        owner.reset();
    }
};

platform::NotificationRequest contentFor(const Json& input) {
    platform::NotificationRequest request;
    request.identifier = uuid::make();
    request.title = unicode::truncateGraphemes(
        json::string(input, "title").value_or(DesktopTaskNotifications::kDefaultTitle),
        DesktopTaskNotifications::kTitleLimit);
    request.body = unicode::truncateGraphemes(json::string(input, "body").value_or(""),
                                              DesktopTaskNotifications::kBodyLimit);
    request.playSound = json::boolean(input, "sound").value_or(false);
    return request;
}

// Main queue: the authorization answer has arrived.
void decide(const std::weak_ptr<platform::Notifications>& weakPort, const std::shared_ptr<Call>& call, bool granted) {
    call->owner = call->weakOwner.lock();
    auto port = weakPort.lock();
    if (!call->owner || !port) {
        call->owner.reset();
        return;
    }

    if (call->method != kNotifyTaskComplete) {
        call->finish(Json{{"granted", granted}});
        return;
    }
    if (!granted) {
        call->finish(Json{{"shown", false}, {"reason", "denied"}});
        return;
    }
    if (port->isApplicationActive()) {
        call->finish(Json{{"shown", false}, {"reason", "active"}});
        return;
    }
    port->add(contentFor(call->input), [call](platform::NotificationStatus status) {
        dispatch::main().async(
            [call, status] { call->finish(Json{{"shown", status == platform::NotificationStatus::Ok}}); });
    });
}

}  // namespace

DesktopTaskNotifications::DesktopTaskNotifications(std::shared_ptr<platform::Notifications> port)
    : port_(std::move(port)) {}

void DesktopTaskNotifications::handle(const std::string& id, const std::string& method, const Json& input,
                                      std::weak_ptr<void> owner, Resolve resolve) {
    auto call = std::make_shared<Call>();
    call->id = id;
    call->method = method;
    call->input = input;
    call->weakOwner = std::move(owner);
    call->resolve = std::move(resolve);

    // The completion holds the port only weakly: it may be the last thing to
    // let go of it, on whatever thread the port answers.
    port_->requestAuthorization([port = std::weak_ptr(port_), call](bool granted) {
        dispatch::main().async([port, call, granted] { decide(port, call, granted); });
    });
}

}  // namespace velmora
