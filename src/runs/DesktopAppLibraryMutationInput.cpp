// The mutation input rules: which app-library writes an agent may ask for.
// Lengths are UTF-16 units (the page's own measure), counted before trimming.
#include <array>
#include <cmath>
#include <string_view>

#include "base/Unicode.h"
#include "base/Uuid.h"
#include "runs/DesktopAppLibraryMutation.h"

namespace velmora {

namespace {

// Decides whether a request may reach the journal at all, keeping no state and changing nothing.
// `valid` checks the outer object first, lets a status query leave early, then applies the
// separate demands of create and update, and finally passes each record member through one shared
// check. Keys outside the allowed names are refused at both levels, so a misspelt field fails the
// request instead of being dropped.
constexpr double kMaximumRevision = 9007199254740991.0;  // 2^53 - 1
constexpr std::size_t kMaximumIdUnits = 200;
constexpr std::size_t kMaximumTitleUnits = 240;
constexpr std::size_t kMaximumBodyUnits = 24000;
constexpr std::size_t kMaximumTags = 20;
constexpr std::size_t kMaximumPlatforms = 10;
constexpr std::size_t kMaximumListEntryUnits = 80;

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed) {
        if (a == value) return true;
    }
    return false;
}

bool keysAmong(const Json& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items()) {
        if (!oneOf(key, allowed)) return false;
    }
    return true;
}

bool blank(const std::string& text) { return unicode::trim(text).empty(); }

// An empty list passes, a blank entry does not. Duplicates are not looked for.
bool listOfShortTexts(const Json& value, std::size_t maximumEntries) {
    if (!value.is_array() || value.size() > maximumEntries) return false;
    for (const auto& entry : value) {
        const auto text = json::asString(entry);
        if (!text || unicode::utf16Length(*text) > kMaximumListEntryUnits || blank(*text)) return false;
    }
    return true;
}

bool validRecordMember(const std::string& key, const Json& value) {
    if (key == "title") {
        const auto text = json::asString(value);
        return text && unicode::utf16Length(*text) <= kMaximumTitleUnits && !blank(*text);
    }
    // A blank body is accepted here, so an update may empty the text; `valid` separately demands a
    // non-blank one for create.
    if (key == "body") {
        const auto text = json::asString(value);
        return text && unicode::utf16Length(*text) <= kMaximumBodyUnits;
    }
    if (key == "status") {
        const auto text = json::asString(value);
        return text && oneOf(*text, {"未定稿", "待审核", "已定稿", "已发布", "已归档"});
    }
    if (key == "tags") return listOfShortTexts(value, kMaximumTags);
    if (key == "platforms") return listOfShortTexts(value, kMaximumPlatforms);
    return false;
}

bool validRevision(const Json* value) {
    if (!value) return false;
    const auto number = json::asNumber(*value);  // never a boolean
    // Whole numbers stored as doubles pass: 3.0 is accepted, 3.5 and 0 are not. Above the upper
    // bound a double can no longer tell neighbouring integers apart, so revisions could compare
    // equal wrongly.
    return number && std::isfinite(*number) && std::floor(*number) == *number && *number >= 1 &&
           *number <= kMaximumRevision;
}

}  // namespace

bool DesktopAppLibraryMutation::valid(const Json& input) {
    if (!input.is_object() || input.empty()) return false;
    if (!keysAmong(input, {"collection", "action", "operationId", "id", "expectedRevision", "record"})) return false;
    if (json::string(input, "collection") != "copies") return false;
    const auto action = json::string(input, "action");
    if (!action || !oneOf(*action, {"create", "update", "operation_status"})) return false;
    // Looked up as a member, not as a string, so that an id of the wrong type is refused rather
    // than taken for absent.
    const Json* operationId = json::member(input, "operationId");
    if (operationId) {
        const auto text = json::asString(*operationId);
        if (!text || !uuid::isValid(*text)) return false;
    }
    // The id is optional here: without one, `begin` reports the newest open operation, or else the
    // last record.
    if (*action == "operation_status") return keysAmong(input, {"collection", "action", "operationId"});

    const Json* record = json::object(input, "record");
    // A write needs an id because its journal key is derived from it; a retry is recognised by
    // sending the same one.
    if (!operationId || !record || record->empty()) return false;
    if (*action == "create") {
        if (json::member(input, "id") || json::member(input, "expectedRevision")) return false;
        const auto title = json::string(*record, "title");
        const auto body = json::string(*record, "body");
        if (!title || !body || blank(*title) || blank(*body)) return false;
    } else {
        const auto id = json::string(input, "id");
        if (!id || id->empty() || unicode::utf16Length(*id) > kMaximumIdUnits) return false;
        if (!validRevision(json::member(input, "expectedRevision"))) return false;
    }
    // Runs for both actions, so create's title and body get their length limits here, and an
    // update may carry any non-empty subset of the members.
    for (const auto& [key, value] : record->items()) {
        if (!validRecordMember(key, value)) return false;
    }
    return true;
}

}  // namespace velmora
