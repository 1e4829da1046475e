// The set-up steps of a target held until the page policy is in force on it
// (a page, a frame, a worker): one completion per step (`step`), each
// counting one answer of Chromium's, and `seal` once every step is asked.
// Once sealed and every step has answered, `settled` runs once, with the
// first failure named by its step ("<step>: <how it failed>", empty when
// every step answered ok) and whether the target or the browser went away
// meanwhile (a step that ended Gone or Closed). The count is that of the
// completions made, so no step can be left uncounted, and a hold of no steps
// settles at its seal.
//
// Main-thread only, as the DevTools client's completions are.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "chromium/VNDevToolsClient.h"

namespace velmora::chromium {

class VNSetUpSteps {
public:
    using Settled = std::function<void(const std::string& failure, bool gone)>;

    static std::shared_ptr<VNSetUpSteps> make(Settled settled) {
        return std::shared_ptr<VNSetUpSteps>(new VNSetUpSteps(std::move(settled)));
    }

    // The completion of one more step, named `what`.
    static VNDevToolsClient::Completion step(const std::shared_ptr<VNSetUpSteps>& steps, const char* what) {
        ++steps->remaining_;
        return [steps, what](VNDevToolsClient::Reply reply) {
            using Status = VNDevToolsClient::Reply::Status;
            if (!reply.ok() && steps->failure_.empty()) steps->failure_ = std::string(what) + ": " + failureText(reply);
            if (reply.status == Status::Gone || reply.status == Status::Closed) steps->gone_ = true;
            --steps->remaining_;
            steps->settleIfDone();
        };
    }

    // Every step has been asked.
    static void seal(const std::shared_ptr<VNSetUpSteps>& steps) {
        steps->sealed_ = true;
        steps->settleIfDone();
    }

private:
    explicit VNSetUpSteps(Settled settled) : settled_(std::move(settled)) {}

    void settleIfDone() {
        if (!sealed_ || remaining_ > 0 || !settled_) return;
        const Settled settled = std::move(settled_);
        settled_ = nullptr;
        settled(failure_, gone_);
    }

    int remaining_ = 0;
    bool sealed_ = false;
    std::string failure_;
    bool gone_ = false;
    Settled settled_;
};

}  // namespace velmora::chromium
