// Whether a process a test started (or saw started) has ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/WaitBound.h"

namespace velmora::testing {

// True once no process `pid` runs any more: gone, or exited and waiting to be
// reaped by its (new) parent. Polls for at most `seconds` of real time; zero
// only looks once.
bool processGone(int pid, double seconds = kWaitBoundSeconds);

// Whether `pid` names a process that runs (a zombie does not).
inline bool processAlive(int pid) { return pid > 0 && !processGone(pid, 0); }

// The NUL-separated command line of `pid`; empty when the process is gone
// (it may end while being read: that is not an error).
std::string commandLineOf(int pid);

// The processes (zombies included) whose command line `matches` accepts.
std::vector<int> processesWhoseCommandLine(const std::function<bool(const std::string&)>& matches);

// Running processes (not zombies) whose command line holds `marker`, such as
// a test's scratch folder that their arguments name.
std::vector<int> processesNaming(const std::string& marker);

// Waits (real time, at most `seconds`) until no running process names
// `marker`: helpers of a process end a moment after it.
bool noProcessNaming(const std::string& marker, double seconds);

// Waits (real time, at most `seconds`) until `find` returns no process.
bool noProcessFound(const std::function<std::vector<int>()>& find, double seconds);

}  // namespace velmora::testing
