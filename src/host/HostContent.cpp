// The content job, source extraction and public rankings page methods: each
// builds its request with the account component's rules, sends it through
// the account client and shapes the answer. Account failures reach the page
// as the account client's error object; work bound to the account session
// answers only while that session is still the current one.
#include "host/HostContent.h"

#include "account/DesktopFerrowBridge.h"
#include "account/DesktopInspirationContentBridge.h"
#include "account/DesktopInspirationTranscriptionBridge.h"
#include "host/PageMethodTable.h"

namespace velmora {

namespace {

using ResourceSession = DesktopAccountBridgeSeam::ResourceSession;

DesktopBridgeError accountChangedDuringContent() {
    return DesktopBridgeError{"authentication_required", "Sign in to Velmora again."};
}

// The call's one input object: "args" must be an array of exactly one
// element, an object.
const Json* singleInputObject(const PageCall& call) {
    const Json* args = call.rawArgs();
    if (!args || !args->is_array() || args->size() != 1 || !(*args)[0].is_object()) return nullptr;
    return &(*args)[0];
}

}  // namespace

HostContent::HostContent(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given)
    : replies_(replies), weakReplies_(std::move(weakReplies)), given_(std::move(given)) {}

// Sends `request` and answers `id` with the service's object, the account
// error object, or (with `session`) the refusal of an account that changed
// meanwhile. `onSuccess`, when given, takes over a successful answer.
void HostContent::sendContentRequest(const std::string& id, Json request,
                                          std::optional<DesktopAccountBridgeSeam::ResourceSession> session,
                                          std::function<void(Json)> onSuccess) {
    const auto& accountBridge = given_.accountBridge;
    if (!accountBridge) return replies_.reject(id, signInFirstError());
    std::weak_ptr<HostReplies> weak = weakReplies_;
    accountBridge->request(std::move(request), [this, weak, id, session = std::move(session),
                                                onSuccess = std::move(onSuccess)](DesktopAccountBridgeSeam::Answer answer) {
        auto host = weak.lock();
        if (!host) return;
        const auto& accountBridge = given_.accountBridge;
        if (session && (!accountBridge || !accountBridge->isCurrentResourceSession(*session))) {
            return host->reject(id, accountChangedDuringContent());
        }
        if (!answer.ok()) return host->sendToJavaScript(Json{{"id", id}, {"ok", false}, {"error", answer.error()}});
        if (onSuccess) return onSuccess(std::move(answer.value()));
        host->resolve(id, std::move(answer.value()));
    });
}

void HostContent::answerImageText(const std::string& id, const std::optional<ResourceSession>& session,
                                       DesktopImageTextBridgeSeam::Outcome outcome) {
    const auto& accountBridge = given_.accountBridge;
    if (session && (!accountBridge || !accountBridge->isCurrentResourceSession(*session))) {
        return replies_.reject(id, accountChangedDuringContent());
    }
    if (!outcome) return replies_.reject(id, outcome.error());
    replies_.resolve(id, std::move(outcome.value()));
}

void HostContent::handleInspirationContent(const PageCall& call) {
    const DesktopBridgeError refused{"invalid_request", "Select a supported source and content job."};
    const Json* input = singleInputObject(call);
    if (!input) return replies_.reject(call.id, refused);
    auto built = DesktopInspirationContentBridge::request(call.method, *input);
    if (!built) return replies_.reject(call.id, refused);

    const bool recognize = call.method == "recognizeInspirationContentImage";
    const bool preview = call.method == "getInspirationContentPreview";
    std::function<void(Json)> onSuccess;
    const auto jobId = json::string(*input, "jobId");
    const auto pageIndex = json::integer(*input, "pageIndex");
    if ((recognize || preview) && jobId && pageIndex) {
        onSuccess = [this, id = call.id, session = call.resourceSession, recognize, jobId = *jobId,
                     pageIndex = *pageIndex](Json image) {
            std::weak_ptr<HostReplies> weak = weakReplies_;
            auto answer = [this, weak, id, session](DesktopImageTextBridgeSeam::Outcome outcome) {
                if (auto strong = weak.lock()) answerImageText(id, session, std::move(outcome));
            };
            if (recognize) {
                given_.imageTextBridge->recognizeContentImage(image, jobId, pageIndex, std::move(answer));
            } else {
                given_.imageTextBridge->previewContentImage(image, jobId, pageIndex, std::move(answer));
            }
        };
    }
    sendContentRequest(call.id, std::move(*built), call.resourceSession, std::move(onSuccess));
}

void HostContent::handleInspirationTranscript(const PageCall& call) {
    const DesktopBridgeError refused{"invalid_request", "Select a supported source and extraction job."};
    const Json* input = singleInputObject(call);
    if (!input) return replies_.reject(call.id, refused);
    auto built = DesktopInspirationTranscriptionBridge::request(call.method, *input);
    if (!built) return replies_.reject(call.id, refused);
    sendContentRequest(call.id, std::move(*built), call.resourceSession, nullptr);
}

void HostContent::handleResourceTrends(const PageCall& call) {
    std::string path;
    if (call.method == "resourceTrendsStatus") {
        path = std::string(DesktopFerrowBridge::statusPath);
    } else {
        // Whatever rule the query broke, the page is told the same.
        auto query = DesktopFerrowBridge::queryPath(call.argumentObject());
        if (!query) return replies_.reject(call.id, DesktopBridgeError{"invalid_date", "Select a supported ranking and date."});
        path = std::move(*query);
    }
    // Public rankings are the same for every account: no session recheck.
    sendContentRequest(call.id, Json{{"path", std::move(path)}, {"method", "GET"}}, std::nullopt, nullptr);
}

void HostContent::handleChooseImagesForText(const PageCall& call) {
    std::weak_ptr<HostReplies> weak = weakReplies_;
    given_.imageTextBridge->choose(
        given_.window.lock(),
        [this, weak, id = call.id, session = call.resourceSession](DesktopImageTextBridgeSeam::Outcome outcome) {
            if (auto host = weak.lock()) answerImageText(id, session, std::move(outcome));
        });
}

}  // namespace velmora
