/*
 * Builds the absolute URL an account request is sent to and splits a query into decoded items. The
 * target is resolved first and checked afterwards on the parsed result, so what counts is where a
 * path ends up, not how it was spelled. A failed step yields no result rather than a partial one.
 */
#include "account/AccountUrl.h"

#include "base/Unicode.h"
#include "base/Url.h"
#include "base/UrlReference.h"

namespace velmora::account_url {
namespace {

std::optional<std::string> percentDecoded(std::string_view text) {
    auto decoded = Url::percentDecoded(text);
    if (!decoded || !unicode::isValidUtf8(*decoded)) return std::nullopt;
    return decoded;
}

}  // namespace

std::string originText(const CloudOrigin& origin) {
    const std::size_t colon = origin.text.find(':');
    if (colon == std::string::npos) return origin.text;
    return unicode::toLowerAscii(std::string_view(origin.text).substr(0, colon)) + origin.text.substr(colon);
}

std::optional<Target> resolveOnOrigin(const CloudOrigin& origin, std::string_view path) {
    return resolveOnOrigin(origin, originText(origin), path);
}

std::optional<Target> resolveOnOrigin(const CloudOrigin& origin, std::string_view text, std::string_view path) {
    auto resolved = url_reference::resolve(text, path);
    if (!resolved) return std::nullopt;
    auto url = Url::parse(*resolved);
    if (!url || url->scheme != "https" || !url->hasAuthority) return std::nullopt;
    // A path such as "//other.example/x" can resolve to a host of its own, so host and port are
    // compared after resolution.
    if (url->host != origin.host || url->port != origin.port) return std::nullopt;
    return Target{std::move(*resolved), std::move(url->host), std::move(url->path)};
}

std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> queryItems(std::string_view query) {
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    if (query.empty()) return items;
    std::size_t at = 0;
    // "<=" lets a trailing "&" yield a last, empty item: for "a=1&" (size 4) the second round
    // starts at 4 and adds an empty name without a value; then `at` is 5 and the loop ends.
    while (at <= query.size()) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string_view item = query.substr(at, end - at);
        const std::size_t equals = item.find('=');
        auto name = percentDecoded(item.substr(0, equals));
        if (!name) return std::nullopt;
        std::optional<std::string> value;
        if (equals != std::string_view::npos) {
            value = percentDecoded(item.substr(equals + 1));
            if (!value) return std::nullopt;
        }
        items.emplace_back(std::move(*name), std::move(value));
        at = end + 1;
    }
    return items;
}

}  // namespace velmora::account_url
