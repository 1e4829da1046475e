/*
 * Accepts configured text as an https origin only when the parsed URL holds no more than scheme,
 * host, port and a bare "/", and writes origins in one comparable form.
 */
#include "base/CloudOrigin.h"

#include "base/Unicode.h"
#include "base/Url.h"

namespace velmora {

std::optional<CloudOrigin> CloudOrigin::parse(std::string_view text, SchemeCase schemeCase) {
    auto url = Url::parse(text);
    if (!url) return std::nullopt;
    const std::string scheme = schemeCase == SchemeCase::exact ? url->scheme : unicode::toLowerAscii(url->scheme);
    if (scheme != "https") return std::nullopt;
    if (url->hasUserInfo || url->hasQuery || url->hasFragment) return std::nullopt;
    if (!url->path.empty() && url->path != "/") return std::nullopt;
    if (!url->hasAuthority || url->host.empty()) return std::nullopt;
    return CloudOrigin{std::string(text), url->host, url->port};
}

std::string CloudOrigin::canonical() const {
    std::string out = "https://" + unicode::toLowerAscii(host);
    // A port of 443 and no port give the same text, though `operator==` tells the two apart.
    if (port && *port != 443) out += ":" + std::to_string(*port);
    return out;
}

}  // namespace velmora
