// The bound on a real-time wait for something a test needs to happen: a
// thread, a process, a server, a browser engine, the whole application. Only
// a fault reaches it. On a loaded machine all of these are slow, and a wait
// ends as soon as what it waits for happened, so the bound costs nothing
// when the test passes.
#pragma once

#include <chrono>

namespace velmora::testing {

inline constexpr std::chrono::seconds kWaitBound{60};
inline constexpr double kWaitBoundSeconds = static_cast<double>(kWaitBound.count());

}  // namespace velmora::testing
