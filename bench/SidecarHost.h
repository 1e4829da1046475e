// The agent host as the application builds it, on a supervisor of the built
// bundle's stand-in sidecar, signed in, its page a web view that counts the
// replies: what benchmarks of page methods that end in the sidecar drive.
// Needs the tests folder on the include path and velmora_host_wiring.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "WorkerHop.h"
#include "base/Dispatch.h"
#include "host/DesktopAgentHost.h"
#include "host/PageDeliveryScripts.h"
#include "host/wiring/HostWiring.h"
#include "sidecar/DesktopAgentSidecarSupervisor.h"
#include "support/NullPlatform.h"
#include "support/SignedInAccount.h"

namespace velmora::bench {

// Counts the replies the host hands the page (events aside).
class CountingWebView final : public testing::NullWebView {
public:
    void evaluateScript(const std::string& script, std::function<void(Result<std::string>)>) override {
        if (!script.starts_with(page_delivery::kReplyPrefix)) return;
        ++evaluated;
        last = script;
    }
    int evaluated = 0;
    std::string last;
};

class SidecarHost {
public:
    // The supervisor made in `support`, the host on it (the application's
    // components, signed in, no scheduled tasks; `adjust` changes the rest),
    // the page attached and the stand-in started. nullptr, said on stderr,
    // when one of them fails.
    static std::unique_ptr<SidecarHost> start(
        const std::filesystem::path& support,
        const std::function<void(DesktopAgentHost::Components&)>& adjust = {}) {
        auto made = DesktopAgentSidecarSupervisor::create(support);
        if (!made) {
            std::fprintf(stderr, "supervisor: %s\n", made.error().message.c_str());
            return nullptr;
        }
        std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor = *made;
        DesktopAgentHost::Components c = applicationHostComponents();
        c.supervisor = [supervisor](const std::filesystem::path&)
            -> HostResult<std::shared_ptr<DesktopAgentSidecarSupervisorSeam>> { return hostSupervisor(supervisor); };
        c.accountBridge = [](DesktopAccountBridgeSeam::Arguments) {
            return std::make_shared<testing::SignedInAccount>();
        };
        c.scheduledTasks = nullptr;
        if (adjust) adjust(c);
        auto host = DesktopAgentHost::create(support, std::move(c));
        if (!host) {
            std::fprintf(stderr, "host: %s\n", host.error().message.c_str());
            return nullptr;
        }
        auto page = std::make_shared<CountingWebView>();
        (*host)->attach(page, std::make_shared<testing::NullWindow>());
        if (!supervisor->start() || !supervisor->waitUntilReady(5)) {
            std::fprintf(stderr, "the sidecar did not start\n");
            return nullptr;
        }
        supervisor->setOnEvent([](const Json&) {});
        return std::unique_ptr<SidecarHost>(new SidecarHost(std::move(supervisor), *host, std::move(page)));
    }

    // Stops the stand-in, then the host, and runs what they left on the main
    // queue.
    ~SidecarHost() {
        supervisor_->stop();
        host_.reset();
        dispatch::drainMain();
    }
    SidecarHost(const SidecarHost&) = delete;
    SidecarHost& operator=(const SidecarHost&) = delete;

    DesktopAgentSidecarSupervisor& supervisor() { return *supervisor_; }
    DesktopAgentHost& host() { return *host_; }
    std::int64_t generation() const { return generation_; }

    // Makes a page call through `call` and runs the main queue until the page
    // has its reply (30 s at most): the reply's script, or nullptr when none
    // came.
    const std::string* reply(const std::function<void()>& call) {
        const int before = page_->evaluated;
        call();
        if (!dispatch::runMainUntil([&] { return page_->evaluated > before; }, 30)) return nullptr;
        return &page_->last;
    }

private:
    SidecarHost(std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor, std::shared_ptr<DesktopAgentHost> host,
                std::shared_ptr<CountingWebView> page)
        : supervisor_(std::move(supervisor)),
          host_(std::move(host)),
          page_(std::move(page)),
          generation_(supervisor_->generation()) {}

    std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor_;
    std::shared_ptr<DesktopAgentHost> host_;
    std::shared_ptr<CountingWebView> page_;
    std::int64_t generation_;
};

}  // namespace velmora::bench
