// Helpers of the tests that run GTK in their own process.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

#include "support/WaitBound.h"

namespace velmora::platform {

// Iterates the default main context, without blocking, until `done` holds or
// `limit` passes; whether it held.
inline bool spinMainContextUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds limit = testing::kWaitBound) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

}  // namespace velmora::platform
