/*
 * Connects to a bus as an ordinary client and plays a service by owning a name, sending signals or
 * discarding calls. Discarding is done by a message filter that runs on GDBus's own thread, so the
 * count of dropped calls is atomic and lives on the heap. Once a filter is installed, the
 * connection owns that counter and frees it. If connecting failed, the other operations do
 * nothing.
 */
#include "support/BusPeer.h"

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

void failWith(GError* error) {
    ADD_FAILURE() << (error ? error->message : "unknown D-Bus error");
    if (error) g_error_free(error);
}

// Runs on the connection's own thread.
GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer dropped) {
    // Outgoing messages, replies and signals pass through, so this peer can still make calls of
    // its own and get their answers.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    ++*static_cast<std::atomic<int>*>(dropped);
    // The filter owns the message it is given, so dropping one means releasing it and returning
    // null.
    g_object_unref(message);
    return nullptr;
}

// Runs on the connection's own thread.
GDBusMessage* leaveOnCall(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer dropped) {
    message = dropCalls(connection, message, incoming, dropped);
    // The close is only started here, without waiting, because this thread also carries the
    // connection's traffic. The call has already been counted by dropCalls.
    if (!message) g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    return message;
}

}  // namespace

BusPeer::BusPeer(const std::string& address) : dropped_(new std::atomic<int>(0)) {
    GError* error = nullptr;
    // The message bus flag makes GDBus say Hello to the bus, which must come before any other call
    // such as RequestName.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) failWith(error);
}

BusPeer::~BusPeer() {
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    // With a filter installed, the connection's destroy callback deletes the counter, and deleting
    // it here too would free it twice.
    if (!filtering_) delete dropped_;
}

bool BusPeer::own(const char* name) {
    if (!connection_) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name, 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        failWith(error);
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // If another connection holds the name, the bus replies 3 because queueing was declined, and
    // this returns false without recording a test failure.
    return result == 1;  // primary owner
}

void BusPeer::emitSignal(const char* path, const char* interface, const char* member, GVariant* parameters) {
    if (!connection_) return;
    g_dbus_connection_emit_signal(connection_, nullptr, path, interface, member, parameters, nullptr);
    // Emitting only queues the signal; the flush blocks until it is written out.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void BusPeer::dropIncomingCalls() { addFilter(dropCalls); }

void BusPeer::leaveOnFirstCall() { addFilter(leaveOnCall); }

void BusPeer::addFilter(GDBusMessageFilterFunction filter) {
    // The first filter stays for the connection's life, so a later request for the other behaviour
    // has no effect. A second filter would also hand the same counter to two destroy callbacks.
    if (!connection_ || filtering_) return;
    filtering_ = true;
    // The counter lives until the connection lets go of the filter.
    g_dbus_connection_add_filter(connection_, filter, dropped_,
                                 [](gpointer dropped) { delete static_cast<std::atomic<int>*>(dropped); });
}

}  // namespace velmora::testing
