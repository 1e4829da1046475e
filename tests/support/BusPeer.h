// A bare connection to a test's own D-Bus bus (support/PrivateBus.h) that
// stands in for a service there: it takes the service's well-known name,
// emits its signals, or swallows every call as a stalled service would.
// Failures to connect or to call the bus are test failures.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <string>

namespace velmora::testing {

class BusPeer {
public:
    explicit BusPeer(const std::string& address);
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    bool connected() const { return connection_ != nullptr; }
    // Takes `name` without queueing; true when this connection is now its
    // primary owner.
    bool own(const char* name);
    // Emits a signal (taking `parameters`) and waits until it has left.
    void emitSignal(const char* path, const char* interface, const char* member, GVariant* parameters);
    // From now on every method call to this connection is dropped
    // unanswered.
    void dropIncomingCalls();
    // From now on the first method call to this connection closes it
    // unanswered, as a service killed while it was being asked would.
    void leaveOnFirstCall();
    // How many calls were dropped.
    int droppedCalls() const { return dropped_->load(); }

private:
    void addFilter(GDBusMessageFilterFunction filter);

    GDBusConnection* connection_ = nullptr;
    // Shared with the connection's thread, which frees it once a filter
    // holds it.
    std::atomic<int>* dropped_ = nullptr;
    bool filtering_ = false;
};

}  // namespace velmora::testing
