/*
 * Checks ranking queries and decides which GET requests for the status, rankings and avatar routes
 * may be sent. queryPath turns a JSON query into one canonical path, with its parameters in a
 * fixed order. allows goes the other way: it reads a path's query back into JSON, runs queryPath
 * on it and accepts the path only if the same text comes out, so both directions share one set of
 * rules. Dates must also survive a parse and format round trip through ICU.
 */
#include "account/DesktopFerrowBridge.h"

#include <memory>
#include <regex>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "account/AccountUrl.h"

namespace velmora {

namespace {

using Bridge = DesktopFerrowBridge;

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
    for (std::string_view option : options) {
        if (value == option) return true;
    }
    return false;
}

bool isCategory(std::string_view value) {
    for (std::string_view category : Bridge::categories) {
        if (value == category) return true;
    }
    return false;
}

// "yyyy-MM-dd" in UTC on the Gregorian calendar, not lenient: one per thread,
// since a formatter is not safe to share.
icu::SimpleDateFormat* dayFormatter() {
    thread_local std::unique_ptr<icu::SimpleDateFormat> formatter = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale posix("en_US_POSIX");
        auto made = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"yyyy-MM-dd"), posix, status);
        // A failed setup leaves a null pointer that this thread keeps, as the initializer runs
        // once per thread. isCalendarDate then answers false for every date on that thread.
        if (U_FAILURE(status)) return std::unique_ptr<icu::SimpleDateFormat>();
        std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::createTimeZone(u"GMT"));
        auto calendar = std::make_unique<icu::GregorianCalendar>(*utc, posix, status);
        if (U_FAILURE(status)) return std::unique_ptr<icu::SimpleDateFormat>();
        calendar->setLenient(false);
        // The formatter takes ownership, hence release(). The zone and strictness are set after
        // this call so that they apply to the adopted calendar.
        made->adoptCalendar(calendar.release());
        made->setTimeZone(*utc);
        made->setLenient(false);
        return made;
    }();
    return formatter.get();
}

}  // namespace

// Shares its code with calendarDateError; only the message tells a malformed query from a date
// that does not exist.
DesktopFerrowError Bridge::unsupportedRankingError() {
    return {"invalid_date", "Select a supported ranking and date."};
}
DesktopFerrowError Bridge::categoryError() { return {"invalid_category", "Select a supported ranking category."}; }
DesktopFerrowError Bridge::calendarDateError() { return {"invalid_date", "Select a valid ranking date."}; }

bool Bridge::isCalendarDate(std::string_view date) {
    icu::SimpleDateFormat* formatter = dayFormatter();
    if (!formatter) return false;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(date.data(), date.size()));
    icu::ParsePosition position(0);
    const UDate parsed = formatter->parse(text, position);
    // Parsing may stop before the end of the text, so the final position must equal its length:
    // trailing characters are refused.
    if (position.getErrorIndex() >= 0 || position.getIndex() != text.length()) return false;
    icu::UnicodeString formatted;
    formatter->format(parsed, formatted);
    // Writing the day back catches other spellings of it: a text like "2024-1-5", if parsed, would
    // come back as "2024-01-05" and differ.
    return formatted == text;
}

Result<std::string, DesktopFerrowError> Bridge::queryPath(const Json& input) {
    using Refusal = Failure<DesktopFerrowError>;
    // 1. Exactly its keys; the three fields are text.
    if (!input.is_object()) return Refusal{unsupportedRankingError()};
    const bool hasCategory = json::member(input, "category") != nullptr;
    for (const auto& [key, value] : input.items()) {
        if (!isOneOf(key, {"platform", "kind", "date", "category"})) return Refusal{unsupportedRankingError()};
    }
    // With unknown keys already refused, the count proves that all three required keys are there.
    // Platform, date and category without kind make three, but a category calls for four, so that
    // input is refused.
    if (input.size() != (hasCategory ? 4u : 3u)) return Refusal{unsupportedRankingError()};
    const auto platform = json::string(input, "platform");
    const auto kind = json::string(input, "kind");
    const auto date = json::string(input, "date");
    if (!platform || !kind || !date) return Refusal{unsupportedRankingError()};

    // 2-3. Known platform and kind; a date of the right form.
    if (!isOneOf(*platform, {"xiaohongshu", "douyin"}) || !isOneOf(*kind, {"topics", "works"})) {
        return Refusal{unsupportedRankingError()};
    }
    static const std::regex datePattern("^[0-9]{4}-[0-9]{2}-[0-9]{2}$");
    if (date->size() != 10 || !std::regex_match(*date, datePattern)) return Refusal{unsupportedRankingError()};

    // 4. A category of the list; topics have only "all".
    std::string category = "all";
    if (hasCategory) {
        const auto given = json::string(input, "category");
        if (!given) return Refusal{categoryError()};
        category = *given;
    }
    // Works may use any listed category. An omitted category is checked as "all", so it suits both
    // kinds.
    if (!isCategory(category) || (*kind != "works" && category != "all")) return Refusal{categoryError()};

    // 5. A real day.
    if (!isCalendarDate(*date)) return Refusal{calendarDateError()};

    // The values come from fixed lists or are digits and hyphens by now, so they are joined
    // without escaping. allows compares against this exact order; changing it changes which paths
    // are accepted.
    std::string path = std::string(rankingsPath) + "?platform=" + *platform + "&kind=" + *kind + "&date=" + *date;
    // Written only when the input had it, even if it is "all". With and without "&category=all"
    // are thus two different paths, and each one passes the comparison in allows.
    if (hasCategory) path += "&category=" + category;
    return path;
}

bool Bridge::allows(std::string_view path, std::string_view method) {
    if (method != "GET") return false;
    if (path == statusPath) return true;

    // A path and a query, nothing else.
    if (path.find('#') != std::string_view::npos || path.find("://") != std::string_view::npos) return false;
    const std::size_t question = path.find('?');
    if (question == std::string_view::npos) return false;
    const std::string_view route = path.substr(0, question);
    const auto items = account_url::queryItems(path.substr(question + 1));
    if (!items || items->empty()) return false;
    Json query = Json::object();
    for (const auto& [name, value] : *items) {
        // A repeated name is refused, since the assignment below would otherwise let the last
        // value silently replace the first.
        if (!value || query.contains(name)) return false;
        query[name] = *value;
    }

    if (route == rankingsPath) {
        const auto canonical = queryPath(query);
        // Equality refuses other spellings of a valid query:
        // "?kind=works&platform=douyin&date=2024-05-01" holds good values, but the canonical text
        // starts with the platform.
        return canonical && *canonical == path;
    }
    if (route == avatarPath) {
        // Two distinct names, both found below, leave no room for an extra parameter.
        if (query.size() != 2) return false;
        const auto platform = json::string(query, "platform");
        const auto workId = json::string(query, "workId");
        if (!platform || !workId) return false;
        static const std::regex noteId("^[a-f0-9]{24}$");
        static const std::regex videoId("^[0-9]{5,30}$");
        // Neither pattern takes more than 30 characters; testing the length first keeps longer
        // input away from the regex.
        if (workId->size() > 30) return false;
        if (*platform == "xiaohongshu") {
            if (!std::regex_match(*workId, noteId)) return false;
        } else if (*platform == "douyin") {
            if (!std::regex_match(*workId, videoId)) return false;
        } else {
            return false;
        }
        // Rebuilding the path fixes the order here too: the platform first, then the work id.
        return path == std::string(avatarPath) + "?platform=" + *platform + "&workId=" + *workId;
    }
    return false;
}

}  // namespace velmora
