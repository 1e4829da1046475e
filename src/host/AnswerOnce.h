// An answer that a waiting worker receives exactly once: the first `give`
// delivers it, later ones do nothing, and an answer never given is given as
// nothing when its last holder lets go. A prompt whose completion is dropped
// unanswered (its queue or host gone) thus still ends the worker's wait.
#pragma once

#include <functional>
#include <optional>
#include <utility>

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

}  // namespace velmora
