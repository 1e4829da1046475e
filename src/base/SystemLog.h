// The system log.
#pragma once

#include <functional>
#include <string_view>

namespace velmora {

// A line to the system log (syslog, ident "velmora-desktop"). Never pass a
// secret.
enum class LogLevel { Error, Warning, Info };
void systemLog(LogLevel level, std::string_view message);
// Tests: every later line goes to `sink` instead of the system log (nullptr
// restores the system log). `sink` may be called from any thread.
using SystemLogSink = std::function<void(LogLevel level, std::string_view message)>;
void setSystemLogSink(SystemLogSink sink);

}  // namespace velmora
