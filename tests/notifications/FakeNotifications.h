// A recording notifications port. Answers either at once from another thread
// (as the real service does) or only when the test releases them.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Dispatch.h"
#include "platform/Notifications.h"

namespace velmora::testing {

class FakeNotifications final : public platform::Notifications {
public:
    bool granted = true;
    bool active = false;
    platform::NotificationStatus addStatus = platform::NotificationStatus::Ok;
    // When true, answers wait in `pending` until `answerNext()`.
    bool holdAnswers = false;

    std::vector<platform::NotificationRequest> added;
    int authorizationRequests = 0;
    int activeChecks = 0;
    bool activeCheckedOffMain = false;

    ~FakeNotifications() override {
        for (auto& t : threads_) t.join();
    }

    void requestAuthorization(std::function<void(bool)> completion) override {
        ++authorizationRequests;
        answer([completion, g = granted] { completion(g); });
    }

    void add(platform::NotificationRequest request, std::function<void(platform::NotificationStatus)> completion) override {
        added.push_back(std::move(request));
        answer([completion, s = addStatus] { completion(s); });
    }

    bool isApplicationActive() override {
        ++activeChecks;
        if (!dispatch::isMainThread()) activeCheckedOffMain = true;
        return active;
    }

    std::size_t pendingCount() const { return pending_.size(); }
    // Runs the oldest held answer on another thread and waits for it.
    void answerNext() {
        auto work = std::move(pending_.front());
        pending_.pop_front();
        std::thread(std::move(work)).join();
    }

private:
    void answer(std::function<void()> work) {
        if (holdAnswers) {
            pending_.push_back(std::move(work));
        } else {
            threads_.emplace_back(std::move(work));
        }
    }

    std::deque<std::function<void()>> pending_;
    std::vector<std::thread> threads_;
};

}  // namespace velmora::testing
