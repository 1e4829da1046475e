// A gate a test opens once, for work on another thread that must wait at a
// known point. Waits are bounded in real time, so that a fault fails the test
// instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/WaitBound.h"

namespace velmora::testing {

class TestGate {
public:
    void open() {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // False when `seconds` passed first.
    bool wait(double seconds = kWaitBoundSeconds) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace velmora::testing
