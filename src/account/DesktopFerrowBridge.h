// The public rankings of trending content that the account service publishes:
// their routes, the categories, the one canonical form of a ranking query and
// the allow rule the request proxy applies to rankings paths.
//
// Stateless; every function is pure and may be called from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

struct DesktopFerrowError {
    std::string code;
    std::string message;
    bool operator==(const DesktopFerrowError&) const = default;
};

class DesktopFerrowBridge {
public:
    static constexpr std::string_view statusPath = "/api/v1/public/resource-trends/status";
    static constexpr std::string_view rankingsPath = "/api/v1/public/resource-trends";
    static constexpr std::string_view avatarPath = "/api/v1/public/resource-media/avatar";
    static constexpr std::array<std::string_view, 11> categories = {
        "all",  "technology", "education",     "health",    "home",  "food",
        "travel", "fashion",  "entertainment", "parenting", "sports"};

    // The three refusals of `queryPath`.
    static DesktopFerrowError unsupportedRankingError();  // keys, types, platform, kind, date form
    static DesktopFerrowError categoryError();
    static DesktopFerrowError calendarDateError();  // a well-formed date that is no real date

    // The canonical query path of {platform, kind, date, category?}: its
    // parameters in that order, "category" only when the input has one.
    // Fails with the first rule broken, in the order of the checks.
    static Result<std::string, DesktopFerrowError> queryPath(const Json& input);
    // GET of the status path, of a canonical ranking query, or of a work's
    // avatar; nothing else, in no other spelling.
    static bool allows(std::string_view path, std::string_view method);
    // Whether "yyyy-MM-dd" names a real day of the Gregorian calendar, read
    // strictly (no rollover of days or months).
    static bool isCalendarDate(std::string_view date);
};

}  // namespace velmora
