// Texts, identifiers and messages of a visible history, and the history
// digest chain.
#include "metered/DesktopHistoryTransport.h"

#include "base/Crypto.h"
#include "base/Unicode.h"
#include "metered/HistoryDigestChain.h"

namespace velmora {

namespace {

constexpr std::string_view kInvalid = "PUBLIC_HISTORY_INVALID";

Failure<DesktopBridgeError> invalid(std::string message) { return fail(std::string(kInvalid), std::move(message)); }

Failure<DesktopBridgeError> invalidHistory() {
    return invalid("Visible history is invalid; no model request was sent.");
}

bool isRole(const Json& row) {
    auto role = json::string(row, "role");
    return role == std::string("user") || role == std::string("assistant");
}

}  // namespace

std::string_view DesktopHistoryTransport::historyDomain() { return VELMORA_HISTORY_DOMAIN; }
std::string_view DesktopHistoryTransport::referenceDomain() { return VELMORA_HISTORY_REFERENCE_DOMAIN; }

// Scans the bytes once and copies the string out only after the whole scan has passed. A null
// pointer and a JSON value of another type both end in the same type error.
Result<std::string> DesktopHistoryTransport::text(const Json* value) {
    if (!value || !value->is_string()) return invalid("History text is invalid.");
    const std::string& s = value->get_ref<const std::string&>();
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    // A string held here is UTF-8: a surrogate that had no partner cannot be
    // encoded and shows up as an invalid sequence. The first fault decides.
    for (std::size_t i = 0; i < s.size();) {
        if (bytes[i] == 0) return invalid("History contains unsupported NUL.");
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        // The remaining byte count goes along because a multi-byte sequence may be cut off by the
        // end of the string. A zero length has to end the loop here, since adding it to i would
        // never advance.
        const std::size_t length = unicode::utf8SequenceLength(bytes + i, s.size() - i);
        if (length == 0) return invalid("History contains invalid Unicode.");
        i += length;
    }
    return s;
}

// Faults in the text itself keep the code that text() gives them; only a wrong length gets the
// reference code. The length is counted in UTF-16 units, so a character outside the basic plane
// counts twice: 80 such characters fit, 81 do not.
Result<std::string> DesktopHistoryTransport::identifier(const Json* value) {
    auto checked = text(value);
    if (!checked) return checked;
    const std::size_t units = unicode::utf16Length(*checked);
    if (units == 0 || units > kIdentifierCodeUnits) {
        return fail("PUBLIC_HISTORY_REFERENCE_INVALID", "History identifiers must contain 1 through 160 UTF-16 units.");
    }
    return checked;
}

// A null pointer gives an empty list, whereas a JSON null is not an array and fails. The separate
// first pass makes the shape of a late row win over the content of an early one: a bad role in row
// 5 is reported before a NUL in row 0.
Result<Json> DesktopHistoryTransport::messages(const Json* history) {
    Json out = Json::array();
    if (!history) return out;
    if (!history->is_array()) return invalidHistory();
    for (const Json& row : *history) {
        if (!row.is_object() || !isRole(row) || !json::string(row, "text")) return invalidHistory();
    }
    for (const Json& row : *history) {
        auto messageText = text(json::member(row, "text"));
        if (!messageText) return Failure<DesktopBridgeError>{messageText.error()};
        Json message = {{"role", *json::member(row, "role")}, {"text", std::move(*messageText)}};
        // "messageId" is consulted only when "id" is absent. An "id" that is present but unusable,
        // such as a JSON null, fails the history instead of falling back.
        const Json* id = json::member(row, "id");
        if (!id) id = json::member(row, "messageId");
        if (id) {
            auto messageId = identifier(id);
            if (!messageId) return Failure<DesktopBridgeError>{messageId.error()};
            message["messageId"] = std::move(*messageId);
        }
        out.push_back(std::move(message));
    }
    return out;
}

std::string DesktopHistoryTransport::digest(const Json& list, std::optional<std::size_t> count) {
    const std::size_t size = list.is_array() ? list.size() : 0;
    // A count beyond the end is cut to the list size, so 10 over three elements gives the digest
    // of all three.
    const std::size_t n = count ? std::min(*count, size) : size;
    digest_chain::Chain chain(historyDomain());
    for (std::size_t i = 0; i < n; ++i) {
        const Json& element = list[i];
        const std::string text = json::string(element, "text").value_or("");
        const bool user = json::string(element, "role") == std::string("user");
        // Each link covers the position, a role byte, the text length in bytes and then the text.
        // Changing the order or the unit of any of them changes every digest. A role other than
        // "user" is hashed as 0x01, and a missing text as an empty one.
        chain.link([&](std::string& input) {
            digest_chain::appendUnsigned(input, i);
            input.push_back(user ? '\x00' : '\x01');
            digest_chain::appendUnsigned(input, text.size());
            input += text;
        });
    }
    return chain.hex();
}

// Looks at the status alone, whatever the role of the row, while the grouping in the
// reconciliation acts only on assistant rows.
bool DesktopHistoryTransport::hasIncompleteTurn(const Json* rawHistory) {
    if (!rawHistory || !rawHistory->is_array()) return false;
    for (const Json& row : *rawHistory) {
        auto status = json::string(row, "status");
        if (status == std::string("stopped") || status == std::string("failed")) return true;
    }
    return false;
}

}  // namespace velmora
