// A private D-Bus bus for one test process: a dbus-daemon of its own, with no
// service activation, so nothing of the outer session or of the machine (a
// notification service, logind) can answer. Its address can stand in for the
// session bus or the system bus.
//
// The daemon dies with the test process (parent-death signal) and is stopped,
// within a bounded wait, by `stop()` or the destructor.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/WaitBound.h"

namespace velmora::testing {

class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon and waits (at most `timeoutSeconds`) for its address.
    // Returns false, with `error()` set, when it could not.
    bool start(double timeoutSeconds = kWaitBoundSeconds);
    void stop();

    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string dir_;
    std::string address_;
    std::string error_;
};

}  // namespace velmora::testing
