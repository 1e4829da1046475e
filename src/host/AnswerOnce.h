// An answer that a waiting worker receives exactly once: the first `give`
// delivers it, later ones do nothing, and an answer never given is given as
// nothing when its last holder lets go. A prompt whose completion is dropped
// unanswered (its queue or host gone) thus still ends the worker's wait.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/Dispatch.h"

namespace velmora {

template <class T>
class AnswerOnce {
public:
    explicit AnswerOnce(std::function<void(std::optional<T>)> deliver) : deliver_(std::move(deliver)) {}
    ~AnswerOnce() { give(std::nullopt); }
    AnswerOnce(const AnswerOnce&) = delete;
    AnswerOnce& operator=(const AnswerOnce&) = delete;

    void give(std::optional<T> value) {
        auto deliver = std::move(deliver_);
        deliver_ = nullptr;
        if (deliver) deliver(std::move(value));
    }

private:
    std::function<void(std::optional<T>)> deliver_;
};

// From a worker thread: runs `ask` on the main queue with the answer it is to
// give, and waits for that answer without a time-out (a user may take their
// time). The wait always ends: whoever holds the answer last without giving
// it (`ask` never run, a prompt never shown, a completion dropped) gives
// nothing.
template <class T>
std::optional<T> askOnMainAndWait(std::function<void(std::shared_ptr<AnswerOnce<T>> answer)> ask) {
    struct Slot {
        dispatch::Semaphore answered;
        std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
    auto answer = std::make_shared<AnswerOnce<T>>([slot](std::optional<T> value) {
        slot->value = std::move(value);
        slot->answered.signal();
    });
    dispatch::main().async([ask = std::move(ask), answer = std::move(answer)] { ask(answer); });
    slot->answered.wait();
    return std::move(slot->value);
}

}  // namespace velmora
