// When the public build asks the service whether this device is still
// active: only while the user was active within the last minute, every 30 s,
// backing off after failures (60, 120, 240, 480, then 600 s) and back to 30 s
// after a success. Times are monotonic seconds.
#pragma once

#include <algorithm>
#include <limits>

namespace velmora {

struct DesktopDevicePollPolicy {
    static constexpr double kInterval = 30;
    static constexpr double kActivityWindow = 60;
    static constexpr double kMaximumDelay = 600;

    double lastActivity = -std::numeric_limits<double>::infinity();
    double nextPoll = 0;
    double retryDelay = kInterval;

    void activity(double t) { lastActivity = t; }
    bool shouldPoll(double t) const { return t >= nextPoll && t - lastActivity <= kActivityWindow; }
    void began(double t) { nextPoll = t + retryDelay; }
    void finished(double t, bool succeeded) {
        const double delay = succeeded ? kInterval : std::min(retryDelay * 2, kMaximumDelay);
        nextPoll = t + delay;
        retryDelay = delay;
    }
};

}  // namespace velmora
