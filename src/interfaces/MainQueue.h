// Reaching an object that belongs to the main thread from work queued for
// later or running off the main thread, through a weak pointer.
//
// Owns nothing. Given the main queue (base/Dispatch.h).
//
// Contract
// - Any thread. Work posted by `onMainWith` runs in posting order on the main
//   queue, and not at all once the object no longer locks.
// - An object that belongs to the main thread is destroyed there: work off
//   the main thread takes it with `lockOffMain`, whose reference is let go on
//   the main queue.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/Dispatch.h"

namespace velmora {

// Runs `work` with the object on the main queue, if it is still there.
template <class T>
void onMainWith(const std::weak_ptr<T>& weak, std::function<void(T&)> work) {
    dispatch::main().async([weak, work = std::move(work)] {
        if (auto strong = weak.lock()) work(*strong);
    });
}

// The object for work off the main thread, or null once it is gone. The
// returned pointer shares nothing with the object's own count but keeps it:
// when its last copy goes, the object's reference is let go on the main
// thread (at once when that is where it goes, else handed to the main queue),
// so that when it is the last one the object is destroyed there.
template <class T>
std::shared_ptr<T> lockOffMain(const std::weak_ptr<T>& weak) {
    auto strong = weak.lock();
    if (!strong) return nullptr;
    T* object = strong.get();
    return std::shared_ptr<T>(object, [strong = std::move(strong)](T*) mutable {
        if (dispatch::isMainThread()) {
            strong.reset();
            return;
        }
        dispatch::main().async([last = std::move(strong)] {});
    });
}

}  // namespace velmora
