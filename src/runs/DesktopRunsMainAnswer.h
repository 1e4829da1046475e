// An answer made on the main queue for a worker that waits for it: the main
// queue sets it and signals `done`; the worker waits (with or without a
// bound) and reads it. It holds the worker's fallback until an answer comes.
#pragma once

#include <mutex>

#include "base/Dispatch.h"
#include "base/Json.h"

namespace velmora {

struct DesktopRunsMainAnswer {
    explicit DesktopRunsMainAnswer(Json initial) : value(std::move(initial)) {}
    void set(Json answer) {
        std::lock_guard<std::mutex> guard(lock);
        value = std::move(answer);
    }
    Json get() {
        std::lock_guard<std::mutex> guard(lock);
        return value;
    }
    std::mutex lock;
    Json value;
    dispatch::Semaphore done;
};

}  // namespace velmora
