// The content job, source extraction and public rankings page methods: each
// builds its request with the account component's rules, sends it through
// the account client and shapes the answer. Account failures reach the page
// as the account client's error object; work bound to the account session
// answers only while that session is still the current one.
#include "account/DesktopFerrowBridge.h"
#include "account/DesktopInspirationContentBridge.h"
#include "account/DesktopInspirationTranscriptionBridge.h"
#include "host/DesktopAgentHost.h"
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

// Sends `request` and answers `id` with the service's object, the account
// error object, or (with `session`) the refusal of an account that changed
// meanwhile. `onSuccess`, when given, takes over a successful answer.
void DesktopAgentHost::sendContentRequest(const std::string& id, Json request,
                                          std::optional<DesktopAccountBridgeSeam::ResourceSession> session,
                                          std::function<void(DesktopAgentHost&, Json)> onSuccess) {
    if (!accountBridge_) return reject(id, signInFirstError());
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    accountBridge_->request(std::move(request), [weak, id, session = std::move(session),
                                                 onSuccess = std::move(onSuccess)](DesktopAccountBridgeSeam::Answer answer) {
        auto host = weak.lock();
        if (!host) return;
        if (session && (!host->accountBridge_ || !host->accountBridge_->isCurrentResourceSession(*session))) {
            return host->reject(id, accountChangedDuringContent());
        }
        if (!answer.ok()) return host->sendToJavaScript(Json{{"id", id}, {"ok", false}, {"error", answer.error()}});
        if (onSuccess) return onSuccess(*host, std::move(answer.value()));
        host->resolve(id, std::move(answer.value()));
    });
}

void DesktopAgentHost::answerImageText(const std::string& id, const std::optional<ResourceSession>& session,
                                       DesktopImageTextBridgeSeam::Outcome outcome) {
    if (session && (!accountBridge_ || !accountBridge_->isCurrentResourceSession(*session))) {
        return reject(id, accountChangedDuringContent());
    }
    if (!outcome) return reject(id, outcome.error());
    resolve(id, std::move(outcome.value()));
}

void DesktopAgentHost::handleInspirationContent(const PageCall& call) {
    const DesktopBridgeError refused{"invalid_request", "Select a supported source and content job."};
    const Json* input = singleInputObject(call);
    if (!input) return reject(call.id, refused);
    auto built = DesktopInspirationContentBridge::request(call.method, *input);
    if (!built) return reject(call.id, refused);

    const bool recognize = call.method == "recognizeInspirationContentImage";
    const bool preview = call.method == "getInspirationContentPreview";
    std::function<void(DesktopAgentHost&, Json)> onSuccess;
    const auto jobId = json::string(*input, "jobId");
    const auto pageIndex = json::integer(*input, "pageIndex");
    if ((recognize || preview) && jobId && pageIndex) {
        onSuccess = [id = call.id, session = call.resourceSession, recognize, jobId = *jobId,
                     pageIndex = *pageIndex](DesktopAgentHost& host, Json image) {
            std::weak_ptr<DesktopAgentHost> weak = host.weak_from_this();
            auto answer = [weak, id, session](DesktopImageTextBridgeSeam::Outcome outcome) {
                if (auto strong = weak.lock()) strong->answerImageText(id, session, std::move(outcome));
            };
            if (recognize) {
                host.imageTextBridge_->recognizeContentImage(image, jobId, pageIndex, std::move(answer));
            } else {
                host.imageTextBridge_->previewContentImage(image, jobId, pageIndex, std::move(answer));
            }
        };
    }
    sendContentRequest(call.id, std::move(*built), call.resourceSession, std::move(onSuccess));
}

void DesktopAgentHost::handleInspirationTranscript(const PageCall& call) {
    const DesktopBridgeError refused{"invalid_request", "Select a supported source and extraction job."};
    const Json* input = singleInputObject(call);
    if (!input) return reject(call.id, refused);
    auto built = DesktopInspirationTranscriptionBridge::request(call.method, *input);
    if (!built) return reject(call.id, refused);
    sendContentRequest(call.id, std::move(*built), call.resourceSession, nullptr);
}

void DesktopAgentHost::handleResourceTrends(const PageCall& call) {
    std::string path;
    if (call.method == "resourceTrendsStatus") {
        path = std::string(DesktopFerrowBridge::statusPath);
    } else {
        // Whatever rule the query broke, the page is told the same.
        auto query = DesktopFerrowBridge::queryPath(call.argumentObject());
        if (!query) return reject(call.id, DesktopBridgeError{"invalid_date", "Select a supported ranking and date."});
        path = std::move(*query);
    }
    // Public rankings are the same for every account: no session recheck.
    sendContentRequest(call.id, Json{{"path", std::move(path)}, {"method", "GET"}}, std::nullopt, nullptr);
}

void DesktopAgentHost::handleChooseImagesForText(const PageCall& call) {
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    imageTextBridge_->choose(state_.window.lock(),
                             [weak, id = call.id, session = call.resourceSession](DesktopImageTextBridgeSeam::Outcome outcome) {
                                 if (auto host = weak.lock()) host->answerImageText(id, session, std::move(outcome));
                             });
}

}  // namespace velmora
