#include "platform/linux/FrameReport.h"

#include <cctype>
#include <charconv>

#include "base/Unicode.h"
#include "platform/linux/FileAccess.h"

namespace velmora::platform {
namespace {

bool validScheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// "scheme://host[:port]", the way documents serialise tuple origins.
bool parseOrigin(std::string_view text, FrameInfo& info) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) return false;
    const auto scheme = text.substr(0, separator);
    auto rest = text.substr(separator + 3);
    if (!validScheme(scheme) || rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) return false;

    std::string_view host = rest;
    std::string_view port;
    if (rest.front() == '[') {  // IPv6 literal, kept with its brackets
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(0, close + 1);
        const auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty()) return false;

    int portNumber = 0;
    if (!port.empty()) {
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
        if (error != std::errc() || end != port.data() + port.size() || portNumber < 1 || portNumber > 65535) {
            return false;
        }
    }
    info.originProtocol = unicode::toLowerAscii(scheme);
    info.originHost = unicode::toLowerAscii(host);
    info.originPort = portNumber;
    return true;
}

}  // namespace

FrameInfo frameInfoFromReport(bool isMainFrame, std::string url, std::string_view serializedOrigin) {
    FrameInfo info;
    info.isMainFrame = isMainFrame;
    if (serializedOrigin == "null") {
        if (isFileUrl(url)) info.originProtocol = "file";
    } else {
        parseOrigin(serializedOrigin, info);
    }
    info.requestUrl = std::move(url);
    return info;
}

}  // namespace velmora::platform
