// A sidecar supervisor whose answers a test scripts per action. Every
// request is recorded; an action without a script answers an empty object,
// except "public.prepare", which answers a small prepared context.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "interfaces/DesktopAgentSidecarSupervisorSeam.h"

namespace velmora::testing {

// One mutex guards both the scripts and the record, so a test can add scripts and read requests
// while other threads send them. The remaining overrides return fixed values and share no state:
// generation() stays 1 even after rotateGeneration() has answered 2.
class ScriptedSidecar final : public DesktopAgentSidecarSupervisorSeam {
public:
    // `generation` is the override the caller passed, empty when it passed none; it is not filled
    // in from generation().
    struct Seen {
        std::string action;
        Json payload;
        double timeout = 0;
        std::optional<std::int64_t> generation;
        std::size_t maxResponseBytes = 0;
    };
    using Responder = std::function<HostResult<Json>(const Json& payload)>;

    // A second script for the same action replaces the first. A request that has already copied
    // the old one still runs it.
    void on(const std::string& action, Responder responder) {
        std::lock_guard<std::mutex> guard(mutex_);
        responders_[action] = std::move(responder);
    }
    // An empty `action` selects the whole record. The result is a copy, so the caller can walk it
    // while new requests are being recorded.
    std::vector<Seen> requests(const std::string& action = "") const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Seen> out;
        for (const auto& seen : seen_) {
            if (action.empty() || seen.action == action) out.push_back(seen);
        }
        return out;
    }
    std::size_t count(const std::string& action) const { return requests(action).size(); }

    std::string sessionId() const override { return "session"; }
    std::int64_t generation() const override { return 1; }
    HostResult<Json> request(const std::string& action, const Json& payload, double timeout,
                             std::optional<std::int64_t> generationOverride, std::size_t maxResponseBytes) override {
        // The script is copied out and run after the lock is released. It may therefore call on(),
        // requests() or request() itself, which would deadlock on this non-recursive mutex if the
        // lock were still held.
        Responder responder;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            seen_.push_back({action, payload, timeout, generationOverride, maxResponseBytes});
            if (auto it = responders_.find(action); it != responders_.end()) responder = it->second;
        }
        // A script wins over the built-in answers, also for "public.prepare"; an empty function
        // counts as no script.
        if (responder) return responder(payload);
        if (action == "public.prepare") {
            return Json{{"prompt", "Hello"}, {"tools", Json::array()}, {"transportVersion", 2}, {"contextText", "ctx"}};
        }
        return Json::object();
    }
    void setOnEvent(std::function<void(Json)>) override {}
    HostResult<void> start() override { return {}; }
    HostResult<void> waitUntilReady(double) override { return {}; }
    void stop() override {}
    HostResult<void> stopForUpdate() override { return {}; }
    HostResult<void> restart() override { return {}; }
    HostResult<std::int64_t> rotateGeneration() override { return std::int64_t(2); }
    HostResult<Json> reconcileIdleRuns() override { return Json::object(); }
    HostResult<std::string> prepareOwnerAuthority(std::int64_t) override { return std::string("unconfigured"); }
    HostResult<Json> deleteOwnerAuthority(const std::string&) override { return Json::object(); }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Responder> responders_;
    std::vector<Seen> seen_;
};

}  // namespace velmora::testing
