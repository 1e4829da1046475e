// The account page methods: the generic account request, sign-in with an
// identity provider and the legal documents. Their answers come from the
// account client on the main thread; failures reach the page as the account
// client's error object.
#include "host/HostAccount.h"

#include <regex>

#include "base/SystemLog.h"

namespace velmora {

namespace {

// Answers `id` with the account client's outcome; the callback holds the host
// weakly.
std::function<void(DesktopAccountBridgeSeam::Answer)> answerAccount(const std::weak_ptr<HostReplies>& weak,
                                                                    const std::string& id, bool signIn) {
    // The id is captured by value because the handler's reference may be gone when the answer
    // comes. An answer that arrives after the host has gone is dropped, without a reply or a log
    // line.
    return [weak, id, signIn](DesktopAccountBridgeSeam::Answer answer) {
        auto host = weak.lock();
        if (!host) return;
        if (answer.ok()) return host->resolve(id, std::move(answer.value()));
        if (signIn) systemLog(LogLevel::Error, HostAccount::signInFailureLogLine(answer.error()));
        // The error object is passed on unchanged, so the page also gets fields that a
        // DesktopBridgeError made here would lose.
        host->sendToJavaScript(Json{{"id", id}, {"ok", false}, {"error", answer.error()}});
    };
}

DesktopBridgeError noAccountClient() { return signInFirstError(); }

}  // namespace

// The last three arguments are kept as references, so a client put into the slot later is seen
// here; the referenced objects must outlive this one. Handlers reply at once through replies_,
// while weakReplies_ is for callbacks that may outlast the host.
HostAccount::HostAccount(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies,
                         const std::shared_ptr<DesktopAccountBridgeSeam>& accountBridge,
                         const std::optional<CloudOrigin>& cloudOrigin, const DesktopHostShellServices& shellServices)
    : replies_(replies),
      weakReplies_(std::move(weakReplies)),
      accountBridge_(accountBridge),
      cloudOrigin_(cloudOrigin),
      shellServices_(shellServices) {}

// The code must match the pattern as a whole, which keeps spaces and line breaks out of the log
// line; a missing or unfit code becomes UNKNOWN. Absent numbers count as 0: {"code": "E_NET",
// "status": 503} ends in "code=E_NET status=503 networkCode=0 systemCode=0".
std::string HostAccount::signInFailureLogLine(const Json& errorObject) {
    static const std::regex codePattern("[A-Za-z0-9_]{1,80}");
    auto code = json::string(errorObject, "code");
    if (!code || !std::regex_match(*code, codePattern)) code = "UNKNOWN";
    auto number = [&](const char* key) { return std::to_string(json::integer(errorObject, key).value_or(0)); };
    return "Velmora OAuth result code=" + *code + " status=" + number("status") +
           " networkCode=" + number("networkCode") + " systemCode=" + number("systemCode");
}

void HostAccount::handleAccountRequest(const std::string& id, const Json& arguments) {
    if (!accountBridge_) return replies_.reject(id, noAccountClient());
    accountBridge_->request(arguments, answerAccount(weakReplies_, id, false));
}

void HostAccount::handleSignInWithProvider(const std::string& id, const Json& arguments) {
    if (!accountBridge_) return replies_.reject(id, noAccountClient());
    // A missing provider is passed on as an empty string, leaving the account client to answer it.
    accountBridge_->signIn(json::string(arguments, "provider").value_or(""), answerAccount(weakReplies_, id, true));
}

void HostAccount::handleOpenLegalDocument(const std::string& id, const Json& arguments) {
    const DesktopBridgeError unavailable{"METHOD_DENIED", "Legal documents are unavailable."};
    const std::string kind = json::string(arguments, "kind").value_or("");
    std::optional<std::string> locale;
    // An absent locale stays nullopt and is left to the account client, but one of another type
    // refuses the call.
    if (const Json* given = json::member(arguments, "locale")) {
        if (!given->is_string()) return replies_.reject(id, unavailable);
        locale = given->get<std::string>();
    }
    const auto& origin = cloudOrigin_;
    std::optional<std::string> address;
    // No origin, no client and no address for this kind and locale all end in the same refusal.
    if (origin && accountBridge_) address = accountBridge_->legalDocumentURL(kind, locale, origin->text);
    if (!address) return replies_.reject(id, unavailable);
    // The opener is optional, and calling an empty std::function would throw.
    if (shellServices_.openExternalLink) shellServices_.openExternalLink(*address);
    replies_.resolve(id, Json{{"ok", true}});
}

}  // namespace velmora
