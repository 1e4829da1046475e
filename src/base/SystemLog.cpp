/*
 * Hands each line either to an installed sink or to syslog, chosen afresh at every call under one
 * mutex, so a replacement takes effect from the next line on.
 */
#include "base/SystemLog.h"

#include <functional>
#include <mutex>
#include <string>

#include <syslog.h>

namespace velmora {

namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

SystemLogSink& sink() {
    static SystemLogSink installed;
    return installed;
}

}  // namespace

void setSystemLogSink(SystemLogSink replacement) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(replacement);
}

void systemLog(LogLevel level, std::string_view message) {
    {
        std::lock_guard lock(sinkMutex());
        // The sink runs with the mutex held, so it must not call systemLog or setSystemLogSink
        // itself: the mutex is not recursive.
        if (sink()) {
            sink()(level, message);
            return;
        }
    }
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("velmora-desktop", LOG_PID | LOG_NDELAY, LOG_USER); });
    int priority = LOG_INFO;
    switch (level) {
    case LogLevel::Error: priority = LOG_ERR; break;
    case LogLevel::Warning: priority = LOG_WARNING; break;
    case LogLevel::Info: priority = LOG_INFO; break;
    }
    // One line per call; control characters would let a message forge lines.
    std::string line(message);
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    // The text goes in as an argument, not as the format, so a percent sign in it prints as it
    // stands.
    syslog(priority, "%s", line.c_str());
}

}  // namespace velmora
