#include "account/AccountUrl.h"

#include "base/Unicode.h"
#include "base/Url.h"
#include "base/UrlReference.h"

namespace velmora::account_url {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!unicode::isValidUtf8(out)) return std::nullopt;
    return out;
}

}  // namespace

std::string originText(const CloudOrigin& origin) {
    const std::size_t colon = origin.text.find(':');
    if (colon == std::string::npos) return origin.text;
    return unicode::toLowerAscii(std::string_view(origin.text).substr(0, colon)) + origin.text.substr(colon);
}

std::optional<Target> resolveOnOrigin(const CloudOrigin& origin, std::string_view path) {
    const auto resolved = url_reference::resolve(originText(origin), path);
    if (!resolved) return std::nullopt;
    const auto url = Url::parse(*resolved);
    if (!url || url->scheme != "https" || !url->hasAuthority) return std::nullopt;
    if (url->host != origin.host || url->port != origin.port) return std::nullopt;
    return Target{*resolved, url->host, url->path};
}

std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> queryItems(std::string_view query) {
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    if (query.empty()) return items;
    std::size_t at = 0;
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

std::string encodeQueryValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                                u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}

}  // namespace velmora::account_url
