#include "platform/linux/LinuxNotifications.h"

#include <libnotify/notify.h>

#include <mutex>
#include <utility>

#include "base/Dispatch.h"
#include "platform/linux/GLibPtr.h"

namespace velmora::platform {
namespace {

// The freedesktop sound theme's name for "a new message arrived".
constexpr char kSoundName[] = "message-new-instant";

// libnotify's state is process-wide; one lock covers every call into it.
std::mutex& libnotifyLock() {
    static std::mutex lock;
    return lock;
}

// Caller holds libnotifyLock().
void ensureInitialised(const std::string& appName) {
    if (!notify_is_initted()) notify_init(appName.c_str());
}

// Caller holds libnotifyLock(). True when a notification service answers.
bool serviceReachable() {
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* specVersion = nullptr;
    const bool ok = notify_get_server_info(&name, &vendor, &version, &specVersion);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(specVersion);
    return ok;
}

// Caller holds libnotifyLock(). Whether the service reads the body as markup.
bool serviceReadsBodyMarkup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next) {
        if (c->data && g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
}

// D-Bus strings must be valid UTF-8.
CharPtr validText(const std::string& text) {
    return CharPtr(g_utf8_make_valid(text.c_str(), -1));
}

NotificationStatus show(const std::string& appName, const NotificationRequest& request) {
    std::lock_guard guard(libnotifyLock());
    ensureInitialised(appName);

    CharPtr title = validText(request.title);
    CharPtr body = validText(request.body);
    // The body is plain text. A service that reads it as markup would take
    // "<", "&" and tags in it for markup (and could drop the text or turn it
    // into links), so it gets the text escaped.
    if (serviceReadsBodyMarkup()) body.reset(g_markup_escape_text(body.get(), -1));

    std::unique_ptr<NotifyNotification, ObjectUnref> notification(
        notify_notification_new(title.get(), body.get(), nullptr));
    if (!notification) return NotificationStatus::Failed;
    // Some services play a sound for every notification unless told not to.
    if (request.playSound) {
        notify_notification_set_hint(notification.get(), "sound-name", g_variant_new_string(kSoundName));
    } else {
        notify_notification_set_hint(notification.get(), "suppress-sound", g_variant_new_boolean(TRUE));
    }

    GError* error = nullptr;
    const bool ok = notify_notification_show(notification.get(), &error);
    g_clear_error(&error);
    return ok ? NotificationStatus::Ok : NotificationStatus::Failed;
}

}  // namespace

LinuxNotifications::LinuxNotifications(std::string appName, std::function<bool()> isActive)
    : appName_(std::move(appName)),
      isActive_(std::move(isActive)),
      queue_(dispatch::makeSerial("app.velmora.desktop.notifications")) {}

LinuxNotifications::~LinuxNotifications() = default;

void LinuxNotifications::requestAuthorization(std::function<void(bool granted)> completion) {
    queue_->async([appName = appName_, completion = std::move(completion)] {
        bool granted = false;
        {
            std::lock_guard guard(libnotifyLock());
            ensureInitialised(appName);
            granted = serviceReachable();
        }
        completion(granted);
    });
}

void LinuxNotifications::add(NotificationRequest request, std::function<void(NotificationStatus)> completion) {
    queue_->async([appName = appName_, request = std::move(request), completion = std::move(completion)] {
        completion(show(appName, request));
    });
}

bool LinuxNotifications::isApplicationActive() { return isActive_ ? isActive_() : false; }

}  // namespace velmora::platform
