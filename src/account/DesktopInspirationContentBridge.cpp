/*
 * Builds requests to the content routes and checks them before they are passed on. request turns a
 * method name and its input into a path, an HTTP method and a body, then hands the result to
 * validatedRequest, which holds the full set of rules and can also be given a ready-made request.
 * The bodies of quotes and jobs are judged by DesktopInspirationTranscriptionBridge as extraction
 * requests, but the caller gets back the content request itself. Each refusal is the same default
 * error, so it does not tell which rule failed.
 */
#include "account/DesktopInspirationContentBridge.h"

#include <cmath>
#include <optional>
#include <regex>
#include <string>

namespace velmora {

namespace {

using Bridge = DesktopInspirationContentBridge;
using Extraction = DesktopInspirationTranscriptionBridge;

Failure<DesktopInspirationTranscriptionError> refused() { return {DesktopInspirationTranscriptionError{}}; }

// A JSON number (never a boolean) that is a whole number in [low, high].
std::optional<int> pageIndex(const Json& input, int low, int high) {
    const Json* value = json::member(input, "pageIndex");
    if (!value || !value->is_number()) return std::nullopt;
    const double number = value->get<double>();
    // 3.0 is accepted as 3, while 3.5 is refused. The range is checked before the cast because
    // converting a double that does not fit an int is undefined.
    if (!std::isfinite(number) || number != std::floor(number) || number < low || number > high) return std::nullopt;
    return static_cast<int>(number);
}

// Equal sizes plus the presence of every listed key mean there are no extra keys. This holds only
// while the listed keys differ from each other.
bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!json::member(object, key)) return false;
    }
    return true;
}

// The body a built content request carries to the extraction check, as the
// extraction request of `path`.
Extraction::Outcome checkedAsExtraction(std::string_view path, const Json& body) {
    auto text = Extraction::sortedJson(body);
    if (!text) return refused();
    return Extraction::validatedRequest(Json{{"path", path}, {"method", "POST"}, {"body", std::move(*text)}});
}

}  // namespace

bool Bridge::isContentPath(std::string_view path) {
    // The added slash keeps out a sibling path that merely begins with the same characters.
    return path == basePath || path.starts_with(std::string(basePath) + "/");
}

// Looks only at the text of the path and does not decide whether the route exists; that is left to
// allows.
std::size_t Bridge::maximumResponseBytes(std::string_view path) {
    const bool image = path.find("/images/") != std::string_view::npos || path.ends_with("/cover");
    return image ? imageResponseBytes : defaultResponseBytes;
}

// The quote and jobs paths answer to POST alone, so a GET of either is refused here without
// reaching the expressions. The image pattern takes pages 1 to 100 in plain form: "7" and "100"
// match, while "0", "07" and "101" do not.
bool Bridge::allows(std::string_view path, std::string_view method) {
    if (method != "GET" && method != "POST") return false;
    if (path == quotePath || path == jobsPath) return method == "POST";
    static const std::regex getRoute(
        "^/api/v1/me/resource-content/jobs/[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-"
        "[a-fA-F0-9]{12}(?:/images/(?:[1-9][0-9]?|100)|/cover)?$");
    static const std::regex postRoute(
        "^/api/v1/me/resource-content/jobs/[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-"
        "[a-fA-F0-9]{12}/reconcile$");
    // The longest route is far shorter; a longer path never reaches the
    // expressions.
    if (path.size() > 128) return false;
    return std::regex_match(path.begin(), path.end(), method == "GET" ? getRoute : postRoute);
}

Bridge::Outcome Bridge::request(std::string_view method, const Json& input) {
    bool known = false;
    for (std::string_view name : methods) known = known || name == method;
    // The final else branch below relies on this check: a name added to methods without its own
    // branch would be handled as an image request.
    if (!known || !input.is_object() || input.empty()) return refused();
    const auto jobId = json::string(input, "jobId");
    if (!jobId || !Extraction::validUUID(*jobId)) return refused();

    const std::string job = std::string(jobsPath) + "/" + *jobId;
    Json built;
    // The whole input becomes the body, jobId included. Its other fields are not examined here but
    // by validatedRequest at the end.
    if (method == "quoteInspirationContent" || method == "createInspirationContent") {
        auto body = Extraction::sortedJson(input);
        if (!body) return refused();
        built = Json{{"path", method == "quoteInspirationContent" ? quotePath : jobsPath},
                     {"method", "POST"},
                     {"body", std::move(*body)}};
    } else if (method == "getInspirationContent") {
        if (!hasExactKeys(input, {"jobId"})) return refused();
        built = Json{{"path", job}, {"method", "GET"}};
    } else if (method == "reconcileInspirationContent") {
        if (!hasExactKeys(input, {"jobId"})) return refused();
        built = Json{{"path", job + "/reconcile"}, {"method", "POST"}, {"body", "{}"}};
    } else {
        if (!hasExactKeys(input, {"jobId", "pageIndex"})) return refused();
        const bool preview = method == "getInspirationContentPreview";
        // Page 0 stands for the cover and is accepted only for the preview method. Page 7 becomes
        // "/images/7" for either image method.
        const auto page = pageIndex(input, preview ? 0 : 1, 100);
        if (!page) return refused();
        built = Json{{"path", *page == 0 ? job + "/cover" : job + "/images/" + std::to_string(*page)},
                     {"method", "GET"}};
    }
    return validatedRequest(built);
}

// Returns the request unchanged when it passes; parsing and editing happen on a copy of the body.
Bridge::Outcome Bridge::validatedRequest(const Json& request) {
    // 1. Its shape and route.
    if (!request.is_object()) return refused();
    const auto path = json::string(request, "path");
    const auto method = json::string(request, "method");
    if (!path || !method || !allows(*path, *method)) return refused();
    // Unknown keys are refused rather than dropped, so nothing unchecked travels along with the
    // request.
    for (const auto& [key, value] : request.items()) {
        if (key != "path" && key != "method" && key != "body") return refused();
    }

    // 2. GET carries nothing.
    if (*method == "GET") {
        if (json::member(request, "body")) return refused();
        return request;
    }

    // 3. A body object within the limit.
    const Json* bodyText = json::member(request, "body");
    if (!bodyText || !bodyText->is_string()) return refused();
    const auto& text = bodyText->get_ref<const std::string&>();
    // The size is checked before parsing, so an oversized text is never parsed.
    if (text.size() > Extraction::maximumBodyBytes) return refused();
    auto body = json::parse(text);
    if (!body || !body->is_object()) return refused();

    // 4-6. By route: a reconcile is empty; a quote is an extraction quote
    // that also names its operation; a job is an extraction job.
    if (path->ends_with("/reconcile")) {
        if (!body->empty()) return refused();
        return request;
    }
    if (path->ends_with("/quote")) {
        const Json* operation = json::member(*body, "operation");
        if (!operation || *operation != Json("parse")) return refused();
        // The extraction check receives the quote without its operation. The key is erased from
        // the parsed copy only, so the returned request still carries it in its body text.
        body->erase("operation");
        if (!checkedAsExtraction(Extraction::quotePath, *body)) return refused();
        return request;
    }
    // The one route left is the creation of a job. Its body goes to the extraction check whole,
    // with no key removed.
    if (!checkedAsExtraction(Extraction::jobsPath, *body)) return refused();
    return request;
}

}  // namespace velmora
