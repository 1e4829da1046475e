/*
 * Decides how much of a page's conversation goes into a start payload, given what a stored session
 * reports it already holds. Page elements are converted to transport messages, and the user
 * messages among them are digested and compared with the receipt's digests. The outcome is the
 * whole history, the tail from the first user message the session lacks, an empty history marked
 * as a regeneration, or a conflict. The payload is written only after conversion and comparison
 * have succeeded, so a failure leaves it as it was.
 */
#include "runs/DesktopHistoryAnchor.h"

#include "base/Unicode.h"
#include "metered/DesktopHistoryTransport.h"

namespace velmora {

namespace {

bool hasRole(const Json& element, std::string_view role) { return json::string(element, "role") == std::string(role); }

bool notAdmittedAnswer(const Json& element) {
    return hasRole(element, "assistant") && json::boolean(element, "notAdmitted") == true;
}

// The transport messages of `page` from `from` on, each marked "incomplete"
// where its page element is.
Json messagesFrom(const Json& messages, const Json& page, std::size_t from) {
    // Flags are looked up by position, so message i has to stem from page element i.
    Json out = Json::array();
    for (std::size_t i = from; i < messages.size(); ++i) {
        Json message = messages[i];
        if (i < page.size() && DesktopHistoryAnchor::incomplete(page[i])) message["incomplete"] = true;
        out.push_back(std::move(message));
    }
    return out;
}

}  // namespace

Json DesktopHistoryAnchor::admittedHistory(const Json& history) {
    Json kept = Json::array();
    if (!history.is_array()) return kept;
    for (std::size_t i = 0; i < history.size(); ++i) {
        const Json& element = history[i];
        if (hasRole(element, "user") && i + 1 < history.size() && notAdmittedAnswer(history[i + 1])) {
            // Together with the loop's own increment this steps over both the user message and its
            // answer.
            ++i;
            continue;
        }
        if (notAdmittedAnswer(element)) continue;
        kept.push_back(element);
    }
    return kept;
}

bool DesktopHistoryAnchor::incomplete(const Json& element) {
    if (json::boolean(element, "incomplete") == true) return true;
    auto status = json::string(element, "status");
    return status == std::string("stopped") || status == std::string("failed");
}

// The result is digested and compared with the receipt's "lastUserSHA256", so a change of wording
// or line breaks here stops regenerations from being recognised.
std::string DesktopHistoryAnchor::turnText(const std::string& prompt, const Json& context) {
    std::string text = prompt;
    const Json* attachment = json::object(context, "attachment");
    if (!attachment) return text;
    auto append = [&](const Json& item) {
        auto attached = json::string(item, "text");
        // An item without text adds nothing, not even its heading.
        if (!attached) return;
        text += "\nAttached file (" + json::string(item, "name").value_or("attachment") + "):\n" + *attached;
    };
    if (json::string(*attachment, "kind") == std::string("collection")) {
        if (const Json* items = json::array(*attachment, "items")) {
            for (const Json& item : *items) append(item);
        }
    } else {
        append(*attachment);
    }
    return text;
}

Status DesktopHistoryAnchor::anchor(Json& payload, const Json& pageHistory, const Json& receiptReply) {
    const Json* receipt = json::object(receiptReply, "receipt");
    const auto userCount = receipt ? json::integer(*receipt, "userCount") : std::nullopt;
    const auto prefix = receipt ? json::string(*receipt, "prefixSHA256") : std::nullopt;
    // A count below zero names no prefix of any history: the receipt cannot
    // be used, like one without a count.
    if (!userCount || *userCount < 0 || !prefix) {
        // With nothing to send, "history" is not set at all, unlike the path with a receipt, which
        // sets it even when empty.
        if (pageHistory.empty()) return {};
        auto messages = DesktopHistoryTransport::messages(&pageHistory);
        if (!messages) return Failure<DesktopBridgeError>{messages.error()};
        payload["history"] = messagesFrom(*messages, pageHistory, 0);
        return {};
    }

    auto converted = DesktopHistoryTransport::messages(&pageHistory);
    if (!converted) return Failure<DesktopBridgeError>{converted.error()};
    const Json& messages = *converted;
    Json users = Json::array();
    for (const Json& message : messages) {
        if (hasRole(message, "user")) users.push_back(message);
    }
    const auto held = static_cast<std::size_t>(*userCount);

    // Wrapped in an array because the digest is taken over a list of messages, as for `users`.
    const Json turn = Json::array({{{"role", "user"},
                                    {"text", turnText(json::string(payload, "prompt").value_or(""),
                                                      json::object(payload, "context") ? payload["context"]
                                                                                       : Json::object())}}});
    // The session is one user message ahead: with 2 on the page and a count of 3, the first two
    // must match the previous prefix and the third must be this turn's text.
    const bool regeneration = held == users.size() + 1 &&
                              json::string(*receipt, "previousPrefixSHA256") == DesktopHistoryTransport::digest(users) &&
                              json::string(*receipt, "lastUserSHA256") == DesktopHistoryTransport::digest(turn);
    // The size test comes first, so the digest never covers more messages than the page has.
    if (!regeneration && (users.size() < held || DesktopHistoryTransport::digest(users, held) != *prefix)) {
        return fail("PI_SESSION_HISTORY_CONFLICT", "Earlier user messages changed; the existing Pi session was preserved.");
    }

    // The first user message the session does not hold.
    std::size_t anchorIndex = messages.size();
    std::size_t ordinal = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!hasRole(messages[i], "user")) continue;
        // With user, assistant, user, assistant, user and a count of 2, the match is at index 4.
        // If the session holds them all, nothing matches and the tail is empty.
        if (ordinal++ == held) {
            anchorIndex = i;
            break;
        }
    }
    payload["history"] = regeneration ? Json::array() : messagesFrom(messages, pageHistory, anchorIndex);
    payload["historyAnchor"] = *receipt;
    if (regeneration) {
        payload["nativeRegeneration"] = true;
        return {};
    }
    // No user message is left to send, so a trailing partial answer would otherwise be lost; its
    // text goes along untrimmed, unless blank.
    if (anchorIndex == messages.size() && !pageHistory.empty()) {
        const Json& last = pageHistory.back();
        auto text = json::string(last, "text");
        if (hasRole(last, "assistant") && incomplete(last) && text && !unicode::trim(*text).empty()) {
            payload["lastIncompleteAssistantText"] = *text;
        }
    }
    return {};
}

}  // namespace velmora
