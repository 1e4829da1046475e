/*
 * Answers notification calls over D-Bus from a background thread and keeps what Notify delivered,
 * so that a test can inspect it. start() spawns the thread, which connects, registers the object
 * and runs a GLib main loop on a private context; State::onCall then serves the calls on that
 * thread. setPresent() claims or releases the bus name from the caller's thread and needs a
 * successful start() first, because it uses the connection made there. The setters and
 * notifications() share state with onCall through fields guarded by one mutex. The destructor
 * quits the loop and joins the thread.
 */
#include "notifications/FakeNotificationServer.h"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>

namespace velmora::testing {
namespace {

constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;

// GDBus checks incoming arguments against this XML before it calls onCall, so the signatures here
// must match the format strings used there, both for unpacking parameters and for building
// replies.
constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

// Outlives the service thread, which holds a plain pointer to it: the destructor joins that thread
// before the state is released.
struct FakeNotificationServer::State {
    std::string address;
    std::thread thread;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // Written by the service thread before start() learns the outcome, so it can be read from the
    // test thread once start() has returned true.
    GDBusConnection* connection = nullptr;

    // Guards the fields below it. The test thread changes them while onCall reads them on the
    // service thread.
    mutable std::mutex lock;
    bool present = false;
    bool refuseNotify = false;
    std::vector<std::string> capabilities{"body", "sound"};
    std::vector<Notification> notifications;
    guint32 nextId = 1;

    // Runs on the service thread. Each branch drops the lock before it replies, so the mutex is
    // not held while GDBus sends the message, and each path answers the invocation exactly once.
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<State*>(data);
        std::unique_lock guard(self->lock);
        // The object stays registered while the service is absent, so a call sent straight to the
        // connection's unique name could still arrive. It gets the error a bus gives for a name
        // without an owner.
        if (!self->present) {
            guard.unlock();
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.ServiceUnknown",
                                                       "The service is not running.");
            return;
        }
        const std::string name = method;
        if (name == "GetServerInformation") {
            guard.unlock();
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "velmora-test", "velmora", "1.0", "1.2"));
        } else if (name == "GetCapabilities") {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
            // The builder copies each string, so the list is no longer needed once the lock is
            // released. Building the "(as)" tuple then consumes the builder.
            for (const auto& c : self->capabilities) g_variant_builder_add(&builder, "s", c.c_str());
            guard.unlock();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
        } else if (name == "Notify") {
            if (self->refuseNotify) {
                guard.unlock();
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                           "Refused.");
                return;
            }
            const gchar* appName = nullptr;
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            GVariant* hints = nullptr;
            // A null pointer skips that argument: here replaces_id, the icon, the actions and the
            // timeout. The "&s" strings are borrowed from parameters and must not be freed, while
            // "@a{sv}" hands over a reference that is dropped after the loop.
            g_variant_get(parameters, "(&su&s&s&s^a&s@a{sv}i)", &appName, nullptr, nullptr, &summary, &body,
                          nullptr, &hints, nullptr);
            Notification n{appName, summary, body, {}};
            GVariantIter iter;
            g_variant_iter_init(&iter, hints);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            // The key is borrowed, but each value arrives as a new reference and is released in
            // the loop body.
            while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
                // FALSE leaves out type annotations. A string keeps its quotes, as in
                // 'message-new-instant', and a boolean prints as a bare true.
                gchar* text = g_variant_print(value, FALSE);
                n.hints[key] = text;
                g_free(text);
                g_variant_unref(value);
            }
            g_variant_unref(hints);
            // Recorded before the reply goes out, so a client that has its id can rely on
            // notifications() already containing the entry. Ids count up from 1, and a call with
            // replaces_id set still adds a new entry.
            self->notifications.push_back(std::move(n));
            const guint32 id = self->nextId++;
            guard.unlock();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        } else if (name == "CloseNotification") {
            guard.unlock();
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            guard.unlock();
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "Unknown method.");
        }
    }

    // Returns true only if the bus answers with the expected result code. A bus error, a timeout
    // or a reply of another type gives no reply and counts as false. The flags matter for
    // RequestName alone.
    bool busCall(const char* method, guint32 flags, guint32 expected) {
        GError* error = nullptr;
        GVariant* args = g_str_equal(method, "RequestName") ? g_variant_new("(su)", kName, flags)
                                                            : g_variant_new("(s)", kName);
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) {
            g_clear_error(&error);
            return false;
        }
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
        return code == expected;
    }
};

FakeNotificationServer::FakeNotificationServer(std::string busAddress) : state_(std::make_shared<State>()) {
    state_->address = std::move(busAddress);
}

FakeNotificationServer::~FakeNotificationServer() {
    if (state_->thread.joinable()) {
        // Dispatched by the loop itself, so the quit cannot be lost before the
        // loop starts running.
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            state_->loop, nullptr);
        // Attached to the service's own context, so the callback runs on the thread that runs the
        // loop. If registration failed, that thread ends without running the loop and the join
        // still returns.
        g_source_attach(source, state_->context);
        g_source_unref(source);
        state_->thread.join();
    }
    // Released only after the join, because the thread uses both until it ends.
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

bool FakeNotificationServer::start() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    State* state = state_.get();
    state_->thread = std::thread([state, ready = std::move(ready)]() mutable {
        // GDBus delivers method calls to the context that is the thread default at registration,
        // so this must come before the object is registered.
        g_main_context_push_thread_default(state->context);

        GError* error = nullptr;
        state->connection = g_dbus_connection_new_for_address_sync(
            state->address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        guint registration = 0;
        GDBusNodeInfo* node = nullptr;
        if (state->connection) {
            node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable{&State::onCall, nullptr, nullptr, {}};
            registration = g_dbus_connection_register_object(state->connection, kPath, node->interfaces[0], &vtable,
                                                             state, nullptr, &error);
        }
        g_clear_error(&error);
        // Reported before the loop runs, since g_main_loop_run blocks until the destructor quits
        // it. Calls that arrive in between wait in the context.
        ready.set_value(registration != 0);
        if (registration != 0) g_main_loop_run(state->loop);

        if (registration != 0) g_dbus_connection_unregister_object(state->connection, registration);
        if (node) g_dbus_node_info_unref(node);
        if (state->connection) {
            g_dbus_connection_close_sync(state->connection, nullptr, nullptr);
            g_object_unref(state->connection);
            state->connection = nullptr;
        }
        g_main_context_pop_thread_default(state->context);
    });
    // The wait comes first because get() alone would block without a limit. On failure the thread
    // is left for the destructor to join.
    if (started.wait_for(std::chrono::seconds(5)) != std::future_status::ready || !started.get()) {
        return false;
    }
    return true;
}

bool FakeNotificationServer::setPresent(bool present) {
    if (!state_->connection) return false;
    bool ok = false;
    if (present) {
        // DO_NOT_QUEUE; 1 = primary owner.
        ok = state_->busCall("RequestName", 4, 1);
    } else {
        // 1 = released.
        ok = state_->busCall("ReleaseName", 0, 1);
    }
    // The flag follows the bus: if the request fails, onCall keeps its previous behaviour.
    // Claiming a name already held returns 4 rather than 1, so a repeated setPresent(true) reports
    // false.
    if (ok) {
        std::lock_guard guard(state_->lock);
        state_->present = present;
    }
    return ok;
}

void FakeNotificationServer::setCapabilities(std::vector<std::string> capabilities) {
    std::lock_guard guard(state_->lock);
    state_->capabilities = std::move(capabilities);
}

void FakeNotificationServer::setRefuseNotify(bool refuse) {
    std::lock_guard guard(state_->lock);
    state_->refuseNotify = refuse;
}

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::notifications() const {
    std::lock_guard guard(state_->lock);
    // Returns a copy, so the caller can walk it while the service thread appends more.
    return state_->notifications;
}

}  // namespace velmora::testing
