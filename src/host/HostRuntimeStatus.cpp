// The runtime status page methods: capabilities, the runtime descriptor, the
// redacted diagnostics text and the capabilities event.
#include "host/HostRuntimeStatus.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "metered/DesktopPublicDiagnostics.h"

namespace velmora {

namespace {

// Serves the page's runtime status methods by asking the sidecar on the user-initiated global
// queue, so the caller never waits for the sidecar. Each job carries a weak reference to the host
// and its own copy of the supervisor pointer. State that belongs to the main thread is fetched by
// a blocking hop, and the host is locked only once the sidecar has replied, just before the answer
// or event goes out. Both capabilities paths share one request helper and pass their result
// through the cloud bridge, while the diagnostics path merges, redacts and sorts before it writes
// text.
constexpr double kCapabilitiesTimeout = 30;
constexpr double kDescriptorTimeout = 5;

// Runs `work` on the main queue and waits for it (inline on the main thread).
template <class T>
T onMain(const std::function<T()>& work) {
    // T must be default constructible. The blocking sync below is what lets the lambda write to
    // this local by reference.
    T result{};
    dispatch::main().sync([&] { result = work(); });
    return result;
}

// The same value with every object's members in sorted key order.
Json sortedKeys(const Json& value, int depth = 0) {
    // Bounds the recursion on deeply nested input. The root is depth 0, so objects down to depth
    // 512 are sorted and anything deeper is copied with its members in the order they had.
    if (depth > 512) return value;
    if (value.is_object()) {
        // Pointers into `value` spare a copy of each subtree before its own sorted copy is made;
        // they hold because `value` is not changed here.
        std::vector<std::pair<std::string, const Json*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Keys are unique already: append, rather than look each one up again
        // (an ordered object's lookup is linear).
        Json sorted(Json::value_t::object);
        auto& storage = sorted.get_ref<Json::object_t&>();
        storage.reserve(members.size());
        for (const auto& [key, member] : members) storage.emplace_back(key, sortedKeys(*member, depth + 1));
        return sorted;
    }
    // Element order carries meaning in an array, so it is kept; only objects inside the elements
    // are reordered.
    if (value.is_array()) {
        Json sorted = Json::array();
        for (const Json& element : value) sorted.push_back(sortedKeys(element, depth + 1));
        return sorted;
    }
    return value;
}

}  // namespace

HostRuntimeStatus::HostRuntimeStatus(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given)
    : replies_(replies), weakReplies_(std::move(weakReplies)), given_(std::move(given)) {}

// Runs on the background queue in both callers, so the bridge getter is called off the main
// thread. Without a bridge the sidecar's capabilities pass through unchanged.
Json HostRuntimeStatus::withCloudAdditions(Json capabilities) const {
    auto bridge = given_.cloudBridge();
    if (!bridge) return capabilities;
    return bridge->publicCapabilities(std::move(capabilities));
}

// The result has two layers: an empty optional means the host is gone and nobody is to be
// answered, while a HostResult inside it holds either the sidecar's value or the supervisor's
// error. Callers must test the outer layer first.
std::optional<HostResult<Json>> HostRuntimeStatus::requestSidecarCapabilities(
    const std::weak_ptr<HostReplies>& weak, const HostRuntimeStatus* self,
    const std::shared_ptr<DesktopAgentSidecarSupervisorSeam>& supervisor) {
    auto authority = onMain<Json>([weak, self] {
        // The lock is held while `self` is read, so the authority is taken from a host that still
        // exists.
        auto host = weak.lock();
        return host ? self->given_.authority() : Json();
    });
    // A null authority from a failed lock never reaches the sidecar: a weak reference that has
    // expired stays expired, so this check stops it.
    if (weak.expired()) return std::nullopt;
    return supervisor->request("capabilities", Json{{"authority", authority}}, kCapabilitiesTimeout);
}

void HostRuntimeStatus::sendCapabilities(const std::string& id) {
    std::weak_ptr<HostReplies> weak = weakReplies_;
    // Only the weak reference is held during the request, so a wait of up to 30 seconds does not
    // keep the host alive.
    dispatch::global(dispatch::QoS::UserInitiated).async([this, weak, supervisor = given_.supervisor, id] {
        auto result = requestSidecarCapabilities(weak, this, supervisor);
        if (!result) return;
        auto host = lockOffMain(weak);
        if (!host) return;
        // An error skips the cloud additions and is answered as it came.
        if (*result) {
            // A successful reply that is not an object becomes an empty one, so the bridge is
            // handed an object to add to.
            Json capabilities = (*result)->is_object() ? std::move(**result) : Json::object();
            *result = withCloudAdditions(std::move(capabilities));
        }
        host->answer(id, std::move(*result));
    });
}

void HostRuntimeStatus::sendRuntimeDescriptor(const std::string& id) {
    handleSidecarValue(id, "runtime.descriptor", Json::object(), kDescriptorTimeout);
}

// The job captures no `this`, only copies of what it needs, so it does not touch this object's
// members once it has been queued.
void HostRuntimeStatus::handleSidecarValue(const std::string& id, const std::string& action, Json payload,
                                           double timeoutSeconds, std::size_t maxResponseBytes) {
    std::weak_ptr<HostReplies> weak = weakReplies_;
    std::shared_ptr<DesktopAgentSidecarSupervisorSeam> supervisor = given_.supervisor;
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([weak, supervisor, id, action, payload = std::move(payload), timeoutSeconds, maxResponseBytes] {
            // The job may have waited in the queue while the host went away; then the sidecar is
            // not asked at all.
            if (weak.expired()) return;
            auto result = supervisor->request(action, payload, timeoutSeconds, std::nullopt, maxResponseBytes);
            if (auto host = lockOffMain(weak)) host->answer(id, std::move(result));
        });
}

// Collects the status first and the descriptor second, then redacts, sorts and writes. Sorting
// gives the copied text a stable member order, whatever order the report was built in.
void HostRuntimeStatus::sendRedactedDiagnostics(const std::string& id) {
    std::weak_ptr<HostReplies> weak = weakReplies_;
    dispatch::global(dispatch::QoS::UserInitiated).async([this, weak, supervisor = given_.supervisor, id] {
        auto status = onMain<Json>([this, weak] {
            auto host = weak.lock();
            return host ? given_.status() : Json();
        });
        // The null status stands for a host that was gone at the hop. The object check also guards
        // the member assignment below.
        if (!status.is_object() || weak.expired()) return;
        auto descriptor = supervisor->request("runtime.descriptor", Json::object(), kDescriptorTimeout);
        // The descriptor is the sidecar's own text: what the user copies out
        // (into a support request, say) has its credentials redacted, in
        // member names as in values (a map keyed by a token). One that
        // cannot be redacted fails the copy rather than leave as it is.
        bool redacted = true;
        // A failed descriptor request does not fail the copy: `redacted` stays true and the text
        // is the status alone, without a "descriptor" member.
        if (descriptor) {
            auto safe = DesktopPublicDiagnostics::redactCredentialsIn(*descriptor);
            redacted = safe.has_value();
            if (safe) status["descriptor"] = std::move(*safe);
        }
        auto host = lockOffMain(weak);
        if (!host) return;
        // No text comes from either of two failures, a descriptor that could not be redacted or a
        // report that could not be written; both reject with the same code.
        auto text = redacted ? json::write(sortedKeys(status)) : std::nullopt;
        if (!text) {
            host->reject(id, DesktopBridgeError{"DIAGNOSTICS_FAILED", "Redacted diagnostics could not be copied."});
            return;
        }
        host->resolve(id, Json{{"text", std::move(*text)}});
    });
}

// Shares the request with sendCapabilities but has no reply id, so a failure has nobody to be
// rejected to and turns into a default surface instead.
void HostRuntimeStatus::emitPublicCapabilities() {
    std::weak_ptr<HostReplies> weak = weakReplies_;
    dispatch::global(dispatch::QoS::UserInitiated).async([this, weak, supervisor = given_.supervisor] {
        auto answer = requestSidecarCapabilities(weak, this, supervisor);
        if (!answer) return;
        HostResult<Json>& result = *answer;
        auto host = lockOffMain(weak);
        if (!host) return;
        // A failed request and a reply that is not an object both fall back to chat mode with an
        // empty tool list. The cloud additions are applied to the fallback as well.
        Json capabilities = (result && result->is_object())
                                ? std::move(*result)
                                : Json{{"surface", "desktop"}, {"mode", "chat"}, {"tools", Json::array()}};
        host->emit(Json{{"kind", "capabilities_changed"}, {"capabilities", withCloudAdditions(std::move(capabilities))}});
    });
}

}  // namespace velmora
