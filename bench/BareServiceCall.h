// A bare client of the metered service's request channel, the floor of the
// metered benchmarks: the request a client of the channel would send (path,
// method, the body's JSON text, the expected account), handed to the channel
// on the main queue like every request of the service, and the calling worker
// waiting for the answer. No runtime, encoder or lease check on the way.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "host/seams/DesktopAccountBridgeSeam.h"

namespace velmora::bench {

class BareServiceCall {
public:
    using Answer = DesktopAccountBridgeSeam::Answer;
    using Channel = std::function<void(Json, std::function<void(Answer)>)>;

    // Requests go to "<prefix><op>" (the service's path prefix).
    BareServiceCall(Channel channel, std::string prefix) : channel_(std::move(channel)), prefix_(std::move(prefix)) {}

    // POSTs `body` to `op` from a worker; true when the service answered
    // without an error within 30 s.
    bool post(const std::string& op, const Json& body, const std::string& account) const {
        Json request{{"path", prefix_ + op}, {"method", "POST"}, {"body", body.dump()}, {"expectedAccountId", account}};
        auto done = std::make_shared<dispatch::Semaphore>();
        auto ok = std::make_shared<bool>(false);
        dispatch::main().async([channel = channel_, request = std::move(request), done, ok]() mutable {
            channel(std::move(request), [done, ok](Answer answer) {
                *ok = answer.ok();
                done->signal();
            });
        });
        return done->wait(30) && *ok;
    }

private:
    Channel channel_;
    std::string prefix_;
};

}  // namespace velmora::bench
