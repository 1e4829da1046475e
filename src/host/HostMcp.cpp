// The MCP page methods: the saved servers' settings (on the main thread) and
// the tool methods that reach a saved server through the sidecar (on the
// user-initiated queue, bound to the account session and the sidecar
// generation they were accepted in).
//
// Tool arguments and results pass through untouched and are never logged.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/Uuid.h"
#include "host/HostMcp.h"

namespace velmora {

namespace {

using Host = HostReplies;

struct McpRoute {
    std::string_view method;
    std::string_view action;
};

constexpr McpRoute kToolRoutes[] = {
    {"connectMcp", "mcp.connect"},
    {"disconnectMcp", "mcp.disconnect"},
    {"mcpStatus", "mcp.status"},
    {"callMcpTool", "mcp.call"},
};

DesktopBridgeError accountChanged() { return {"MCP_CANCELLED", "Account changed."}; }
DesktopBridgeError chooseSavedConnection() { return {"MCP_CONFIG_INVALID", "Choose a saved MCP connection."}; }

HostError storeError(const DesktopMCPConfigurationError& error) {
    return HostError::from(ErrorSource::MCPConfiguration, error);
}

// Whether a captured resource session is still the account's current one.
// An account client that keeps a copy of its session for other threads
// answers at once, on this thread. Otherwise it is asked on the main thread:
// the asking thread may do work that changes nothing while the main thread
// answers, and must await the answer before it acts (a synchronous hop whose
// wait comes later).
class SessionCheck {
public:
    SessionCheck(const std::weak_ptr<Host>& host, const std::shared_ptr<DesktopAccountBridgeSeam>& account,
                 const DesktopAccountBridgeSeam::ResourceSession& session)
        : host_(host), account_(account), session_(session) {
        if (account && !dispatch::isMainThread() && account->isCurrentResourceSessionOnAnyThread(session).has_value()) {
            return;  // asked again when the work needs the answer
        }
        state_ = std::make_shared<State>();
        auto ask = [state = state_, host, account, session] {
            state->current = !host.expired() && account && account->isCurrentResourceSession(session);
            state->done.store(true, std::memory_order_release);
            state->answered.signal();
        };
        if (dispatch::isMainThread()) {
            ask();
        } else {
            dispatch::main().async(std::move(ask));
        }
    }

    // False once the host is gone.
    bool stillCurrent() {
        if (!state_) {
            const auto current = account_->isCurrentResourceSessionOnAnyThread(session_);
            return !host_.expired() && current.value_or(false);
        }
        // The answer usually comes a few microseconds after the store read
        // ends: a short bounded spin, yielding the processor each time,
        // spares this thread a sleep and a second wake-up. The spin reads a
        // flag rather than trying the semaphore, whose lock the main thread
        // would otherwise find taken now and then and sleep on.
        const auto spinUntil = std::chrono::steady_clock::now() + kAnswerSpin;
        while (!state_->done.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() >= spinUntil) {
                state_->answered.wait();
                break;
            }
            std::this_thread::yield();
        }
        return state_->current;
    }

private:
    static constexpr std::chrono::microseconds kAnswerSpin{50};

    struct State {
        std::atomic<bool> done{false};
        dispatch::Semaphore answered;
        bool current = false;
    };
    std::weak_ptr<Host> host_;
    std::shared_ptr<DesktopAccountBridgeSeam> account_;
    DesktopAccountBridgeSeam::ResourceSession session_;
    std::shared_ptr<State> state_;  // none: the account answers on any thread
};

}  // namespace

HostMcp::HostMcp(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given)
    : replies_(replies), weakReplies_(std::move(weakReplies)), given_(std::move(given)) {}

void HostMcp::handleMcpConfiguration(const std::string& id, const std::string& method, const Json& arguments) {
    DesktopMCPConfigurationStore& store = *given_.store;
    DesktopMCPConfigurationStore::Outcome<Json> result = method == "saveMcpConfiguration"
                                                             ? store.saveMcpConfiguration(arguments)
                                                         : method == "removeMcpConfiguration"
                                                             ? store.removeMcpConfiguration(arguments)
                                                             : store.listMcpConfigurations();
    if (!result) return replies_.reject(id, storeError(result.error()));
    auto changedId = method == "listMcpConfigurations" ? std::nullopt : json::string(arguments, "id");
    if (!changedId) return replies_.resolve(id, std::move(*result));

    // The file is already written: the disconnect's outcome changes nothing
    // for the page, and a failed one never undoes the change.
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([weak = weakReplies_, supervisor = given_.supervisor, id, changedId = std::move(*changedId),
                catalog = std::move(*result)]() mutable {
            (void)supervisor->request("mcp.disconnect", Json{{"id", changedId}}, kMcpTimeoutSeconds, std::nullopt,
                                      kMcpMaxResponseBytes);
            if (auto host = lockOffMain(weak)) host->resolve(id, std::move(catalog));
        });
}

void HostMcp::handleMcpToolMethod(const std::string& id, const std::string& method, const Json& arguments,
                                  const DesktopAccountBridgeSeam::ResourceSession& session) {
    McpRequest request{weakReplies_, &given_,   given_.accountBridge,               session, given_.store,
                       given_.supervisor, arguments, method, given_.supervisor->generation(), id};
    dispatch::global(dispatch::QoS::UserInitiated).async([request = std::move(request)] { handleMcpRequest(request); });
}

void HostMcp::handleMcpRequest(const McpRequest& request) {
    if (request.host.expired()) return;
    // Answers from this thread; the reply is delivered on the main queue.
    const auto finish = [&](HostResult<Json> result) {
        if (auto host = lockOffMain(request.host)) host->answer(request.id, std::move(result));
    };
    SessionCheck session(request.host, request.account, request.session);
    auto savedId = json::string(request.arguments, "id");
    // The saved entry as the store has it now: the page names a server, it
    // never supplies one. Reading it changes nothing, so it overlaps the
    // main thread's session check; the check's answer still comes first.
    std::optional<DesktopMCPConfigurationStore::Outcome<Json>> catalog;
    if (savedId) catalog = request.store->listMcpConfigurations();

    if (!session.stillCurrent()) return finish(Failure<HostError>{accountChanged()});
    if (!savedId) return finish(Failure<HostError>{chooseSavedConnection()});
    if (!*catalog) return finish(Failure<HostError>{storeError(catalog->error())});
    Json& servers = (**catalog)["servers"];
    auto entry = std::find_if(servers.begin(), servers.end(),
                              [&](const Json& server) { return json::string(server, "id") == *savedId; });
    if (entry == servers.end()) return finish(Failure<HostError>{chooseSavedConnection()});

    // The catalog was read for this call alone: its entry moves into the payload.
    Json payload{{"id", *savedId}, {"server", std::move(*entry)}};
    if (auto operation = json::string(request.arguments, "operationId")) {
        if (auto lowered = uuid::parse(*operation)) payload["operationId"] = *lowered;
    }
    if (request.method == "callMcpTool") {
        auto name = json::string(request.arguments, "name");
        const Json* arguments = json::object(request.arguments, "arguments");
        if (!name || !arguments) {
            return finish(fail("MCP_INPUT_INVALID", "Provide tool arguments as an object."));
        }
        payload["name"] = *name;
        payload["arguments"] = *arguments;
    }
    const auto route = std::find_if(std::begin(kToolRoutes), std::end(kToolRoutes),
                                    [&](const McpRoute& r) { return r.method == request.method; });
    if (route == std::end(kToolRoutes)) return finish(fail("METHOD_DENIED", "Desktop bridge method denied."));

    auto reply = request.supervisor->request(std::string(route->action), payload, kMcpTimeoutSeconds,
                                             request.generation, kMcpMaxResponseBytes);
    if (!reply) return finish(Failure<HostError>{reply.error()});

    // A value for the account that asked only: the session is checked on the
    // main thread right before the reply reaches the page. The reply is
    // written here, so the main thread only checks and delivers it. The host
    // reference goes with the reply, so that the main thread is woken once
    // for both.
    auto host = lockOffMain(request.host);
    if (!host) return;
    request.given->resolveWhile(
        request.id, std::move(*reply),
        [account = request.account, session = request.session] {
            return account && account->isCurrentResourceSession(session);
        },
        HostError(accountChanged()), std::move(host));
}

}  // namespace velmora
