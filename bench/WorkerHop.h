// The hop that work done off the main thread pays: to a worker of the global
// queue and back to the main queue with the answer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/Dispatch.h"

namespace velmora::bench {

// Runs `call` on a worker of the global queue, as a handler's work runs, and
// the main queue until the worker's answer arrives there (30 s at most). The
// hop's state is shared with the worker, so that an answer that comes after
// the wait gave up writes nowhere it should not.
inline bool fromWorker(const std::function<bool()>& call) {
    struct Hop {
        std::atomic<bool> done{false};
        bool ok = false;
    };
    auto hop = std::make_shared<Hop>();
    dispatch::global().async([hop, call] {
        hop->ok = call();
        dispatch::main().async([hop] { hop->done = true; });
    });
    return dispatch::runMainUntil([&] { return hop->done.load(); }, 30) && hop->ok;
}

}  // namespace velmora::bench
