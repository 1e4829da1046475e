/*
 * Builds and checks the JSON requests for extraction quotes, jobs and polls, and decides which
 * source URLs of the two platforms may appear in them. request() only assembles path, method and
 * body text and hands the result to validatedRequest(), which rebuilds it from checked parts, so
 * built and incoming requests pass the same rules. There allows() settles the route first, then
 * the body's fields are checked, with sourcePlatform() judging the URL against the host table. The
 * only shared state is a few constants initialised on first use.
 */
#include "account/DesktopInspirationTranscriptionBridge.h"

#include <regex>
#include <set>
#include <vector>

#include "account/AccountUrl.h"
#include "base/CanonicalJson.h"
#include "base/Unicode.h"
#include "base/Url.h"

namespace velmora {

namespace {

using Bridge = DesktopInspirationTranscriptionBridge;

Failure<DesktopInspirationTranscriptionError> refused() { return {DesktopInspirationTranscriptionError{}}; }

// The source hosts' path expressions, compiled once, in the table's order.
const std::vector<std::regex>& sourcePathPatterns() {
    // The initialiser of a function's static runs once even when several threads arrive together,
    // so later calls only read. Entry i belongs to sourceHosts()[i], and sourcePlatform() relies
    // on that shared index.
    static const std::vector<std::regex> patterns = [] {
        std::vector<std::regex> compiled;
        for (const Bridge::SourceHost& host : Bridge::sourceHosts()) {
            compiled.emplace_back(std::string(host.pathPattern), std::regex::ECMAScript | std::regex::optimize);
        }
        return compiled;
    }();
    return patterns;
}

bool hasWhiteSpaceOrControl(std::string_view text) {
    if (unicode::collapseWhiteSpace(text) != text) return true;
    return unicode::removeControlCharacters(text) != text;
}

// The JSON object a body text holds, when it is text of at most the body
// limit.
std::optional<Json> bodyObject(const Json& request) {
    const Json* body = json::member(request, "body");
    if (!body || !body->is_string()) return std::nullopt;
    const auto& text = body->get_ref<const std::string&>();
    // The size is tested before parsing, so an oversized text costs no parse; 131,072 bytes still
    // pass and one more is refused.
    if (text.size() > Bridge::maximumBodyBytes) return std::nullopt;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys) {
    // Equal counts plus the presence of each listed key leave no room for an extra field, provided
    // the list itself names no key twice.
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!json::member(object, key)) return false;
    }
    return true;
}

// Sets an upper bound only: absent keys pass, which lets a request leave out "method" or "body"
// here and have the absence judged by the caller.
bool keysAmong(const Json& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (std::string_view name : allowed) known = known || key == name;
        if (!known) return false;
    }
    return true;
}

bool textPassing(const Json& object, std::string_view key, bool (*rule)(std::string_view)) {
    const Json* value = json::member(object, key);
    return value && value->is_string() && rule(value->get_ref<const std::string&>());
}

// The job path followed by one UUID and `suffix`, exactly.
bool isJobRoute(std::string_view path, std::string_view suffix) {
    const std::string prefix = std::string(Bridge::jobsPath) + "/";
    if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
    // The exact length keeps prefix, UUID and suffix from overlapping or leaving anything between
    // them. With the 37-byte prefix a job path has 37 + 36 = 73 bytes and a poll path 78, so a
    // further segment or a query string is refused.
    if (path.size() != prefix.size() + 36 + suffix.size()) return false;
    return Bridge::validUUID(path.substr(prefix.size(), 36));
}

}  // namespace

const std::array<Bridge::SourceHost, 7>& Bridge::sourceHosts() {
    // The order is shared with sourcePathPatterns(), and each host appears once, because
    // sourcePlatform() decides on the first entry whose host matches.
    static const std::array<SourceHost, 7> hosts = {{
        {"douyin web", "douyin", "www.douyin.com", "^/(video|note)/[0-9]{5,30}/?$"},
        {"douyin share page", "douyin", "www.iesdouyin.com", "^/share/video/[0-9]{5,30}/?$"},
        {"douyin short link", "douyin", "v.douyin.com", "^/[A-Za-z0-9_-]{3,80}/?$"},
        {"xiaohongshu web", "xiaohongshu", "www.xiaohongshu.com", "^/(explore|discovery/item)/[a-fA-F0-9]{24}/?$"},
        {"xiaohongshu web", "xiaohongshu", "xiaohongshu.com", "^/(explore|discovery/item)/[a-fA-F0-9]{24}/?$"},
        {"xiaohongshu first short link", "xiaohongshu", "www.xhslink.com", "^/o/[A-Za-z0-9_-]{3,80}/?$"},
        {"xiaohongshu second short link", "xiaohongshu", "xhslink.com", "^/(?:[am]/)?[A-Za-z0-9_-]{3,80}/?$"},
    }};
    return hosts;
}

bool Bridge::validUUID(std::string_view text) {
    static const std::regex pattern("^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$");
    return text.size() == 36 && std::regex_match(text.begin(), text.end(), pattern);
}

bool Bridge::isExtractionPath(std::string_view path) {
    // The added slash makes the match end at a segment boundary: basePath followed by "/jobs"
    // counts, basePath followed by "-old" does not.
    return path == basePath || path.starts_with(std::string(basePath) + "/");
}

bool Bridge::allows(std::string_view path, std::string_view method) {
    // Whole strings are compared, so a trailing slash or a query makes a different path. A GET of
    // jobsPath itself is refused here; reading takes a job's UUID.
    if (path == quotePath || path == jobsPath) return method == "POST";
    if (method == "GET") return isJobRoute(path, "");
    if (method == "POST") return isJobRoute(path, "/poll");
    return false;
}

std::optional<std::string> Bridge::sourcePlatform(std::string_view sourceUrl) {
    // 1. Its characters.
    if (sourceUrl.empty() || !unicode::isValidUtf8(sourceUrl)) return std::nullopt;
    if (unicode::utf16Length(sourceUrl) > maximumSourceUrlUnits) return std::nullopt;
    if (hasWhiteSpaceOrControl(sourceUrl) || sourceUrl.find('\\') != std::string_view::npos) return std::nullopt;

    // 2. An https URL of a host, nothing more.
    const auto url = Url::parse(sourceUrl);
    if (!url || unicode::toLowerAscii(url->scheme) != "https" || !url->hasAuthority) return std::nullopt;
    if (url->hasUserInfo) return std::nullopt;
    // An explicit :443 names the port https uses anyway and passes; any other port is refused.
    if (url->port && *url->port != 443) return std::nullopt;
    if (url->hasFragment && !url->fragment.empty()) return std::nullopt;
    const std::string host = unicode::toLowerAscii(url->host);
    if (host.empty()) return std::nullopt;

    // 3. A small query of distinct, plain names.
    if (url->hasQuery && !url->query.empty()) {
        static const std::regex namePattern("^[A-Za-z][A-Za-z0-9_]{0,63}$");
        const auto items = account_url::queryItems(url->query);
        if (!items || items->size() > maximumQueryItems) return std::nullopt;
        std::set<std::string> names;
        for (const auto& [name, value] : *items) {
            // A repeated name refuses the whole URL, so no question arises of which value counts:
            // "a=1&a=2" fails, while "a=1&A=2" passes this test because names are compared with
            // their case.
            if (!names.insert(name).second) return std::nullopt;
            if (name.size() > 64 || !std::regex_match(name, namePattern)) return std::nullopt;
            // A name without a value is treated as having an empty one, which meets the value
            // rules below.
            const std::string text = value.value_or("");
            if (!unicode::isValidUtf8(text) || unicode::utf16Length(text) > maximumQueryValueUnits) return std::nullopt;
            if (unicode::removeControlCharacters(text) != text) return std::nullopt;
        }
    }

    // 4. The path its host publishes content under.
    const auto& hosts = sourceHosts();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i].host != host) continue;
        // No path of any host is longer than this; a longer one is not
        // handed to the expression at all.
        if (url->path.size() > 128) return std::nullopt;
        if (!std::regex_match(url->path, sourcePathPatterns()[i])) return std::nullopt;
        return std::string(hosts[i].platform);
    }
    return std::nullopt;
}

std::optional<std::string> Bridge::sortedJson(const Json& value) {
    auto text = canonical::canonicalJson(value);
    if (!text) return std::nullopt;
    return std::move(*text);
}

Bridge::Outcome Bridge::request(std::string_view method, const Json& input) {
    bool known = false;
    for (std::string_view name : methods) known = known || name == method;
    // The name has to be known before the branches below, because the last of them takes any
    // remaining name for a poll.
    if (!known || !input.is_object() || input.empty() || !textPassing(input, "jobId", validUUID)) return refused();

    const std::string jobId = input["jobId"].get<std::string>();
    Json built;
    if (method == "quoteInspirationTranscript" || method == "createInspirationTranscript") {
        // The whole input becomes the body, extra fields included; validatedRequest() then refuses
        // whatever the route does not expect.
        auto body = sortedJson(input);
        if (!body) return refused();
        built = Json{{"path", method == "quoteInspirationTranscript" ? quotePath : jobsPath},
                     {"method", "POST"},
                     {"body", std::move(*body)}};
    } else {
        if (!hasExactKeys(input, {"jobId"})) return refused();
        if (method == "getInspirationTranscript") {
            built = Json{{"path", std::string(jobsPath) + "/" + jobId}, {"method", "GET"}};
        } else {
            built = Json{{"path", std::string(jobsPath) + "/" + jobId + "/poll"}, {"method", "POST"}, {"body", "{}"}};
        }
    }
    return validatedRequest(built);
}

Bridge::Outcome Bridge::validatedRequest(const Json& request) {
    // 1. Its shape and route.
    if (!request.is_object() || request.empty()) return refused();
    const Json* path = json::member(request, "path");
    if (!path || !path->is_string()) return refused();
    std::string method = "GET";
    // An absent method means GET, so a quote or poll path given without one is refused by
    // allows().
    if (const Json* given = json::member(request, "method")) {
        if (!given->is_string()) return refused();
        method = given->get<std::string>();
    }
    const std::string& route = path->get_ref<const std::string&>();
    if (!allows(route, method) || !keysAmong(request, {"path", "method", "body"})) return refused();

    // 2. GET carries nothing.
    if (method == "GET") {
        // A body on GET is refused, not dropped, even when it is only "{}".
        if (json::member(request, "body")) return refused();
        return Json{{"path", route}, {"method", method}};
    }

    // 3. A body object of the route's exact fields.
    auto body = bodyObject(request);
    if (!body) return refused();
    if (route == quotePath) {
        if (!hasExactKeys(*body, {"jobId", "platform", "sourceUrl"})) return refused();
        if (!textPassing(*body, "jobId", validUUID)) return refused();
        const auto platform = json::string(*body, "platform");
        const auto source = json::string(*body, "sourceUrl");
        if (!platform || (*platform != "douyin" && *platform != "xiaohongshu") || !source) return refused();
        // An unsupported URL yields nothing, which also differs from the named platform, so this
        // one comparison covers both cases: "douyin" with an xhslink.com link is refused just like
        // an unknown host.
        if (sourcePlatform(*source) != *platform) return refused();
    } else if (route == jobsPath) {
        // A job's body carries a quoteId in place of the platform, so its source URL may belong to
        // either one.
        if (!hasExactKeys(*body, {"jobId", "quoteId", "sourceUrl"})) return refused();
        if (!textPassing(*body, "jobId", validUUID) || !textPassing(*body, "quoteId", validUUID)) return refused();
        const auto source = json::string(*body, "sourceUrl");
        if (!source || !sourcePlatform(*source)) return refused();
    } else if (!body->empty()) {
        // Only the poll route is left here, since allows() has passed the path, and its body must
        // be an empty object.
        return refused();
    }

    // 4. Sent with sorted keys.
    auto text = sortedJson(*body);
    if (!text) return refused();
    return Json{{"path", route}, {"method", method}, {"body", std::move(*text)}};
}

}  // namespace velmora
