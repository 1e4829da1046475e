// How a conversation run continues the sidecar's own stored session: the
// page's history is compared with the session's receipt (how many user
// messages the session holds and their digest), and only the part the
// session lacks is sent, or the last answer is regenerated when the session
// already holds this turn's message. Earlier user messages that differ from
// the session's are refused rather than sent twice or rewritten.
//
// Pure functions of JSON values; any thread.
#pragma once

#include <string>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

class DesktopHistoryAnchor {
public:
    // The page history without turns that were never admitted: a user message
    // followed by an assistant message marked "notAdmitted" goes with it, and
    // any other assistant message so marked goes alone.
    static Json admittedHistory(const Json& history);
    // A history element the user stopped or that failed.
    static bool incomplete(const Json& element);
    // The text of this turn as the session stores it: the prompt, then each
    // attached text as "\nAttached file (<name>):\n<text>".
    static std::string turnText(const std::string& prompt, const Json& context);
    // Sets the start payload's "history" (and "historyAnchor",
    // "nativeRegeneration", "lastIncompleteAssistantText") from the admitted
    // page history and the sidecar's "local-context.receipt" reply. Fails with
    // the history's own conversion error, or "PI_SESSION_HISTORY_CONFLICT"
    // when the session's user messages are not a prefix of the page's.
    static Status anchor(Json& payload, const Json& pageHistory, const Json& receiptReply);
};

}  // namespace velmora
