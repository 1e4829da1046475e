// The page method dispatcher: message checks, the session gate, the method's
// own gates, then its handler from the method table.
#include "host/DesktopAgentHost.h"
#include "host/PageMethodTable.h"

#include "base/Url.h"
#include "platform/WebView.h"

namespace velmora {

namespace {

// What the dispatcher needs of a request body.
struct RequestBody {
    std::string id;
    std::string method;
    std::optional<Json> args;
    bool argsUnreadable = false;
    bool tooLarge = false;
};

// Reads "id" and "method" of a top-level object without building the value.
// Used when the strict parse failed, to tell a request whose arguments
// cannot be read (a lone surrogate escape or bytes that are not UTF-8 inside
// "args", nesting past the parser's limit) from a body that is not an
// addressed request at all, and to address the refusal of a body too large
// to parse. The SAX parser keeps its own stack, so hostile nesting cannot
// exhaust ours.
class TopLevelScan final : public nlohmann::json_sax<Json> {
public:
    bool rootIsObject = false;
    bool failedInArgs = false;  // the text broke off inside the "args" value
    std::optional<std::string> id;
    std::optional<std::string> method;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(nullptr); }
    bool number_integer(number_integer_t) override { return scalar(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
    bool string(string_t& value) override { return scalar(&value); }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool start_object(std::size_t) override {
        if (!started_) rootIsObject = true;
        return open();
    }
    bool key(string_t& key) override {
        if (depth_ == 1) {
            key_ = key;
            inArgs_ = key_ == "args";
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failedInArgs = inArgs_;
        return false;
    }

private:
    // A value at the root object's level replaces the member of its key.
    void member(const std::string* value) {
        if (depth_ != 1) return;
        std::optional<std::string> text = value ? std::optional<std::string>(*value) : std::nullopt;
        if (key_ == "id") id = std::move(text);
        if (key_ == "method") method = std::move(text);
    }
    bool scalar(const std::string* value) {
        started_ = true;
        member(value);
        return true;
    }
    bool open() {
        started_ = true;
        member(nullptr);
        ++depth_;
        return true;
    }
    bool close() {
        if (--depth_ == 0) inArgs_ = false;
        return true;
    }

    bool started_ = false;
    bool inArgs_ = false;
    int depth_ = 0;
    std::string key_;
};

std::optional<RequestBody> readRequestBody(const std::string& text) {
    const bool tooLarge = text.size() > DesktopAgentHost::kMaxPageMessageBytes;
    if (auto value = tooLarge ? std::nullopt : json::parse(text)) {
        if (!value->is_object()) return std::nullopt;
        auto id = json::string(*value, "id");
        auto method = json::string(*value, "method");
        if (!id || !method) return std::nullopt;
        RequestBody body{std::move(*id), std::move(*method), std::nullopt, false};
        auto args = value->find("args");
        if (args != value->end()) body.args = std::move(*args);
        return body;
    }
    TopLevelScan scan;
    bool complete = false;
    try {
        complete = Json::sax_parse(text.begin(), text.end(), &scan, Json::input_format_t::json, /*strict=*/true);
    } catch (...) {
        return std::nullopt;
    }
    // Only a complete object (too deep for the strict parse) or one that broke
    // off inside its arguments is still an addressed request.
    if (!scan.rootIsObject || !scan.id || !scan.method) return std::nullopt;
    if (!complete && !scan.failedInArgs) return std::nullopt;
    return RequestBody{std::move(*scan.id), std::move(*scan.method), std::nullopt, !tooLarge, tooLarge};
}

}  // namespace

void DesktopAgentHost::userContentController(const platform::ScriptMessage& message) {
    if (message.name != kMessageHandlerName) return;
    if (!isTrustedScriptMessage(message)) return;
    auto body = readRequestBody(message.body);
    if (!body) return;  // not an addressed request: no reply
    if (body->tooLarge) {
        reject(body->id, DesktopBridgeError{"INVALID_INPUT", "The request is too large."});
        return;
    }

    PageCall call;
    call.id = std::move(body->id);
    call.method = std::move(body->method);
    call.args = std::move(body->args);
    call.argsUnreadable = body->argsUnreadable;
    call.frame = message.frame;
    dispatchPageCall(std::move(call));
}

bool DesktopAgentHost::sessionGatePasses() const {
    return accountBridge_ && accountBridge_->hasAuthenticatedSession();
}

void DesktopAgentHost::dispatchPageCall(PageCall call) {
    const PageMethod* method = findPageMethod(call.method);
    // Every method but the thirteen session-free ones, and every unknown name,
    // passes the session gate first.
    if ((!method || method->sessionGate) && !sessionGatePasses()) {
        reject(call.id, signInFirstError());
        return;
    }
    if (!method) {
        reject(call.id, DesktopBridgeError{"METHOD_DENIED", "Desktop bridge method denied."});
        return;
    }

    bool needsDevice = false;
    for (PageGate gate : method->gates) {
        if (gate == PageGate::publicDevice) {
            needsDevice = true;
            continue;
        }
        if (!gatePasses(gate, call)) {
            refuse(*method, gate, call);
            return;
        }
    }
    if (call.argsUnreadable) {
        reject(call.id, DesktopBridgeError{"INVALID_INPUT", "The request arguments could not be read."});
        return;
    }

    PageHandler handler = method->handler;
    if (!needsDevice) {
        handler(*this, call);
        return;
    }
    if (method->beforeDeviceCheck) method->beforeDeviceCheck(*this, call);
    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    std::string id = call.id;
    withCurrentPublicDevice(id, [weak, handler, call = std::move(call)] {
        if (auto host = weak.lock()) handler(*host, call);
    });
}

bool DesktopAgentHost::gatePasses(PageGate gate, PageCall& call) const {
    switch (gate) {
    case PageGate::packagedInterface:
        return !call.frame.requestUrl.empty() && Url::isFileUrl(call.frame.requestUrl);
    case PageGate::publicBuild:
        return bundleFacts_.publicV1 && accountBridge_ != nullptr;
    case PageGate::noArguments: {
        const Json* args = call.rawArgs();
        return !args || (args->is_array() && args->empty());
    }
    case PageGate::accountClient:
        return accountBridge_ != nullptr;
    case PageGate::resourceSession:
        call.resourceSession = accountBridge_ ? accountBridge_->authenticatedResourceSession() : std::nullopt;
        return call.resourceSession.has_value();
    case PageGate::diagnosticsStore:
        return publicDiagnostics_ != nullptr;
    case PageGate::publicDevice:
        return true;  // applied around the handler
    }
    return false;
}

void DesktopAgentHost::refuse(const PageMethod& method, PageGate gate, const PageCall& call) {
    // Answered here, not by the handler: a frame that may not claim must
    // not spend a nonce either.
    if (method.refusal == PageRefusal::claimNotAllowed) {
        resolve(call.id, Json{{"allowed", false}});
        return;
    }
    if (method.refusal == PageRefusal::imageText &&
        (gate == PageGate::accountClient || gate == PageGate::resourceSession)) {
        reject(call.id, DesktopBridgeError{"authentication_required", "Sign in to Velmora again."});
        return;
    }
    reject(call.id, refusalError(method.refusal));
}

}  // namespace velmora
