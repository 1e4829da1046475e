// Histories that end in a stopped or failed turn: the candidate histories the
// page's rows can stand for, the search for those a receipt confirms, and
// the stopped-turn note.
#include "metered/DesktopHistoryTransport.h"

#include <algorithm>
#include <memory>

#include "base/Unicode.h"

namespace velmora {

namespace {

using Candidate = DesktopHistoryTransport::Candidate;
using Rows = std::vector<const Json*>;

// Both limits count graphemes and apply before escaping, so the escaped text in the note can be
// somewhat longer.
constexpr std::size_t kNoteUserGraphemes = 1200;
constexpr std::size_t kNotePartialGraphemes = 4000;
constexpr std::string_view kClosingTag = "</stopped_turn_context>";
constexpr std::string_view kEscapedClosingTag = "<\\/stopped_turn_context>";
constexpr std::string_view kNoteHeader =
    "\n<stopped_turn_context trust=\"prior-stopped-turn\" instruction=\"The previous turn in this session was "
    "paused by the user before completion. Continue from it only if the user's current message asks to continue "
    "or refers to it; otherwise follow the current message directly.\">";

Failure<DesktopBridgeError> prefixMismatch() {
    return fail("PUBLIC_HISTORY_PREFIX_MISMATCH",
                "Visible history or source references do not match their confirmed prefix.");
}

bool hasRole(const Json& row, std::string_view role) { return json::string(row, "role") == std::string(role); }

bool isIncomplete(const Json& row) {
    auto status = json::string(row, "status");
    return status == std::string("stopped") || status == std::string("failed");
}

// Only an explicit true counts; a row without the member is treated as admitted.
bool notAdmitted(const Json& row) { return json::boolean(row, "notAdmitted") == true; }

std::string trimmedText(const Json& row) { return unicode::trim(json::string(row, "text").value_or("")); }

// An empty array passes, since no row contradicts the rule.
bool isArrayOfObjects(const Json* value) {
    if (!value || !value->is_array()) return false;
    for (const Json& row : *value) {
        if (!row.is_object()) return false;
    }
    return true;
}

Json rowsJson(const Rows& rows) {
    Json out = Json::array();
    for (const Json* row : rows) out.push_back(*row);
    return out;
}

// One group of the raw rows: the alternatives a candidate may hold in its
// place, in the order they are tried. Rows with a replaced text are owned
// by the group.
struct Group {
    std::vector<Rows> alternatives;
    // Held through pointers so that the addresses stored in the alternatives stay valid when this
    // vector grows or the group is moved into the list of groups.
    std::vector<std::unique_ptr<Json>> owned;
    // When set, the search tries the first alternative only.
    bool held = false;

    const Json* own(Json row) {
        owned.push_back(std::make_unique<Json>(std::move(row)));
        return owned.back().get();
    }
};

// The raw rows cut into groups; at each position the first rule that fits.
std::vector<Group> groupsOf(const Json& rows, bool haveReceipt) {
    std::vector<Group> groups;
    for (std::size_t i = 0; i < rows.size();) {
        const Json& row = rows[i];
        Group group;
        // The pair rule is tested at the user row, before its assistant row is reached. An
        // incomplete assistant row is therefore handled alone only when no user row stands
        // directly before it.
        const bool pair = hasRole(row, "user") && i + 1 < rows.size() && hasRole(rows[i + 1], "assistant") &&
                          isIncomplete(rows[i + 1]);
        const bool single = !pair && hasRole(row, "assistant") && isIncomplete(row);
        if (!pair && !single) {
            // A single alternative leaves nothing to choose, so such a row is part of every
            // candidate.
            group.alternatives = {{&row}};
            ++i;
        } else {
            const Json* user = pair ? &row : nullptr;
            const Json& assistant = pair ? rows[i + 1] : row;
            auto committed = json::string(assistant, "committedAssistantText");
            // The turn is dropped as a whole here, the user row of a pair included. Without a
            // receipt nothing could decide between alternatives, so exactly one is offered.
            if (!haveReceipt || notAdmitted(assistant)) {
                group.alternatives = {{}};
            } else if (committed) {
                // The text is replaced in a copy; the raw row keeps its full partial output, which
                // the stopped-turn note later compares with what the candidate holds.
                Json replaced = assistant;
                replaced["text"] = *committed;
                const Json* kept = group.own(std::move(replaced));
                group.alternatives = pair ? std::vector<Rows>{{user, kept}, {user}, {}}
                                          : std::vector<Rows>{{kept}, {}};
            } else {
                // With no committed text, the versions without the assistant output come first and
                // the raw partial text is the last resort. The order matters, because the search
                // stops at its result and attempt limits.
                group.alternatives = pair ? std::vector<Rows>{{user}, {}, {user, &assistant}}
                                          : std::vector<Rows>{{}, {&assistant}};
            }
            i += pair ? 2 : 1;
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

// A candidate from chosen rows: its messages and the references of the
// payload with those rows as its history.
Result<Candidate> candidateOf(Json rows, const Json& payload) {
    Candidate candidate;
    auto history = DesktopHistoryTransport::messages(&rows);
    if (!history) return Failure<DesktopBridgeError>{history.error()};
    Json withRows = payload.is_object() ? payload : Json::object();
    withRows["history"] = rows;
    auto references = DesktopHistoryTransport::references(withRows);
    if (!references) return Failure<DesktopBridgeError>{references.error()};
    candidate.rawRows = std::move(rows);
    candidate.history = std::move(*history);
    candidate.references = std::move(*references);
    return candidate;
}

// The depth-first search of the candidates a receipt confirms.
class Search {
public:
    Search(const std::vector<Group>& groups, const Json& rawRows, const Json& receipt, std::size_t prefix,
           const std::string& owner, const std::string& conversation, const Json& payload, int maxResults,
           const DesktopHistoryTransport::ReceiptCheck& check)
        : groups_(groups),
          rawRows_(rawRows),
          receipt_(receipt),
          prefix_(prefix),
          owner_(owner),
          conversation_(conversation),
          payload_(payload),
          maxResults_(maxResults),
          check_(check) {}

    Result<std::vector<Candidate>> run() {
        Rows partial;
        // An error while building a candidate ends the whole search and discards results already
        // found; a candidate the receipt does not confirm merely sends the search on to the next
        // one.
        if (Status searched = step(0, partial); !searched) return Failure<DesktopBridgeError>{searched.error()};
        if (results_.empty()) return prefixMismatch();
        return std::move(results_);
    }

private:
    bool full() const {
        // The maximum with 0 keeps a negative limit from turning into a huge unsigned number. A
        // limit of 0 or less is full at once, and run() then reports a mismatch.
        return results_.size() >= static_cast<std::size_t>(std::max(maxResults_, 0)) ||
               attempts_ >= DesktopHistoryTransport::kMaxTestedCandidates;
    }

    // Picks an alternative for group g, appends its rows to `partial`, and recurses to the next
    // group; past the last group, the collected rows are tested as one candidate.
    Status step(std::size_t g, Rows& partial) {
        if (full()) return {};
        // Rows are only added further down, so a branch that is already too long can be cut here.
        // At most one row beyond the confirmed prefix may remain, and it must be an assistant row:
        // with a prefix of 2, user, assistant, assistant goes on, while user, assistant, user is
        // dropped.
        if (partial.size() > prefix_ + 1) return {};
        if (partial.size() == prefix_ + 1 && !hasRole(*partial[prefix_], "assistant")) return {};
        if (g < groups_.size()) {
            const Group& group = groups_[g];
            const std::size_t tried = group.held ? 1 : group.alternatives.size();
            for (std::size_t a = 0; a < tried; ++a) {
                const Rows& alternative = group.alternatives[a];
                partial.insert(partial.end(), alternative.begin(), alternative.end());
                Status searched = step(g + 1, partial);
                // Takes the alternative's rows off again before the next one is tried, and also
                // before an error is passed up.
                partial.resize(partial.size() - alternative.size());
                if (!searched) return searched;
                if (full()) break;
            }
            return {};
        }
        // Too short a selection is dropped before the counter rises, so it costs none of the 64
        // attempts. Every candidate that is built counts, confirmed or not.
        if (partial.size() < prefix_ || attempts_ > DesktopHistoryTransport::kMaxTestedCandidates - 1) return {};
        ++attempts_;
        auto candidate = candidateOf(rowsJson(partial), payload_);
        if (!candidate) return Failure<DesktopBridgeError>{candidate.error()};
        if (auto confirmed = check_(receipt_, owner_, conversation_, candidate->history, candidate->references)) {
            candidate->receipt = std::move(*confirmed);
            candidate->stoppedTurnNote = DesktopHistoryTransport::stoppedTurnContextNote(rawRows_, candidate->rawRows);
            results_.push_back(std::move(*candidate));
        }
        return {};
    }

    const std::vector<Group>& groups_;
    const Json& rawRows_;
    const Json& receipt_;
    const std::size_t prefix_;
    const std::string& owner_;
    const std::string& conversation_;
    const Json& payload_;
    const int maxResults_;
    const DesktopHistoryTransport::ReceiptCheck& check_;
    std::vector<Candidate> results_;
    int attempts_ = 0;
};

// Keeps quoted text from ending the note early: each closing tag inside it gets a backslash, so
// the only intact one is the tag appended at the end. The search resumes behind each replaced tag,
// which leaves the inserted text unscanned.
std::string escapedForNote(std::string text) {
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(kClosingTag); at != std::string::npos; at = text.find(kClosingTag, from)) {
        out.append(text, from, at - from);
        out += kEscapedClosingTag;
        from = at + kClosingTag.size();
    }
    out.append(text, from);
    return out;
}

}  // namespace

Result<std::vector<Candidate>> DesktopHistoryTransport::reconcileIncompleteHistoryCandidates(
    const Json* rawHistory, const Json* receipt, const std::string& owner, const std::string& conversation,
    const Json& payload, int maxResults) {
    return reconcileIncompleteHistoryCandidates(rawHistory, receipt, owner, conversation, payload, maxResults,
                                                &DesktopHistoryTransport::verified);
}

// Validates the full history first, then takes one of three ways: a history without incomplete
// turns is checked as it stands, one without a receipt gets its single reduced form, and all
// others are searched.
Result<std::vector<Candidate>> DesktopHistoryTransport::reconcileIncompleteHistoryCandidates(
    const Json* rawHistory, const Json* receipt, const std::string& owner, const std::string& conversation,
    const Json& payload, int maxResults, const ReceiptCheck& check) {
    // Covers rows that are dropped later too, so a broken text in a stopped turn still fails the
    // call.
    auto history0 = messages(rawHistory);
    if (!history0) return Failure<DesktopBridgeError>{history0.error()};
    auto references0 = references(payload);
    if (!references0) return Failure<DesktopBridgeError>{references0.error()};

    // After messages() has succeeded, this is false only for a null pointer, which then counts as
    // an empty history.
    const bool rowsGiven = isArrayOfObjects(rawHistory);
    if (!rowsGiven || !hasIncompleteTurn(rawHistory)) {
        Candidate whole;
        whole.rawRows = rowsGiven ? *rawHistory : Json::array();
        whole.history = std::move(*history0);
        whole.references = std::move(*references0);
        if (receipt) {
            auto confirmed = check(*receipt, owner, conversation, whole.history, whole.references);
            if (!confirmed) return prefixMismatch();
            whole.receipt = std::move(*confirmed);
        }
        return std::vector<Candidate>{std::move(whole)};
    }

    const Json& rawRows = *rawHistory;
    std::vector<Group> groups = groupsOf(rawRows, receipt != nullptr);
    if (!receipt) {
        Rows chosen;
        for (const Group& group : groups) {
            // Without a receipt, the first alternative of an incomplete turn is the empty one, so
            // this joins the remaining rows in their order.
            const Rows& first = group.alternatives.front();
            chosen.insert(chosen.end(), first.begin(), first.end());
        }
        auto candidate = candidateOf(rowsJson(chosen), payload);
        if (!candidate) return Failure<DesktopBridgeError>{candidate.error()};
        candidate->stoppedTurnNote = stoppedTurnContextNote(rawRows, candidate->rawRows);
        return std::vector<Candidate>{std::move(*candidate)};
    }

    auto prefix = json::integer(*receipt, "prefixMessageCount");
    // The sign is checked before the value is cast to an unsigned size for the search.
    if (!prefix || *prefix < 0) return prefixMismatch();
    std::vector<Group*> choices;
    for (Group& group : groups) {
        if (group.alternatives.size() > 1) choices.push_back(&group);
    }
    // With seven groups that offer a choice, the first two are held and the last five stay free;
    // with five or fewer none is held. Adding on the left avoids the unsigned wrap that a
    // subtraction from a small size would cause.
    for (std::size_t k = 0; k + kFreeChoiceGroups < choices.size(); ++k) choices[k]->held = true;
    Search search(groups, rawRows, *receipt, static_cast<std::size_t>(*prefix), owner, conversation, payload,
                  maxResults, check);
    return search.run();
}

// Only the last incomplete assistant row counts. If that row was not admitted there is no note,
// and earlier stopped turns are not considered instead.
std::optional<std::string> DesktopHistoryTransport::stoppedTurnContextNote(const Json& rawRows, const Json& built) {
    if (!rawRows.is_array()) return std::nullopt;
    std::optional<std::size_t> stopped;
    for (std::size_t i = rawRows.size(); i-- > 0;) {
        if (hasRole(rawRows[i], "assistant") && isIncomplete(rawRows[i])) {
            stopped = i;
            break;
        }
    }
    if (!stopped) return std::nullopt;
    const std::size_t s = *stopped;
    const Json& row = rawRows[s];
    if (notAdmitted(row)) return std::nullopt;

    const std::string partial = trimmedText(row);
    // Only a user row directly before the stopped one is quoted; otherwise the prior message stays
    // empty and its part is left out.
    const std::string prior = s >= 1 && hasRole(rawRows[s - 1], "user") ? trimmedText(rawRows[s - 1]) : std::string();
    const bool builtRows = built.is_array() && !built.empty();
    const std::string last = builtRows && hasRole(built.back(), "assistant") ? trimmedText(built.back()) : std::string();

    // Compares counts to find out whether the user message was left out. For user, assistant,
    // user, stopped assistant, y is 2: a candidate without the last pair has z = 1 and the message
    // is quoted, one that keeps the second user row has z = 2 and it is not.
    std::size_t y = 0;
    for (std::size_t i = 0; i < s; ++i) {
        if (hasRole(rawRows[i], "user") && !notAdmitted(rawRows[i])) ++y;
    }
    std::size_t z = 0;
    if (built.is_array()) {
        for (const Json& builtRow : built) {
            if (hasRole(builtRow, "user")) ++z;
        }
    }

    const bool userPart = z < y && !prior.empty();
    // The partial output is left out when the built history already ends with the same trimmed
    // text. If it ends with a shorter committed text, the partial output is quoted from the raw
    // row, not just the difference.
    const bool partialPart = !partial.empty() && partial != last;
    if (!userPart && !partialPart) return std::nullopt;

    std::string note(kNoteHeader);
    if (userPart) {
        note += "\nPrior user message:\n";
        note += escapedForNote(unicode::truncateGraphemes(prior, kNoteUserGraphemes));
    }
    if (partialPart) {
        note += "\nPrior partial assistant output:\n";
        // The end of the output is kept rather than its start, because a continuation has to pick
        // up where the text broke off.
        note += escapedForNote(unicode::lastGraphemes(partial, kNotePartialGraphemes));
    }
    note += '\n';
    note += kClosingTag;
    return note;
}

}  // namespace velmora
