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

// One bound on everything a test waits for, from the moment it is made: each
// wait takes what is left of it, so that a test has one hang guard however
// many steps it waits through, and a slow step leaves the later ones less
// instead of failing on a bound of its own. Set it below the test's ctest
// TIMEOUT, so that the test, not ctest, ends a hang and says where it hung.
class HangGuard {
public:
    explicit HangGuard(std::chrono::seconds bound) : end_(std::chrono::steady_clock::now() + bound) {}
    // What is left of the bound (zero once it has passed).
    std::chrono::milliseconds left() const {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
    }

private:
    std::chrono::steady_clock::time_point end_;
};

}  // namespace velmora::testing
