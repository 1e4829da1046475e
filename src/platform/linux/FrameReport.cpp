#include "platform/linux/FrameReport.h"

#include <cctype>
#include <charconv>

#include "base/Unicode.h"
#include "base/Url.h"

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
    bool hasPort = false;
    if (rest.front() == '[') {  // IPv6 literal, kept with its brackets
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(0, close + 1);
        for (char c : host.substr(1, host.size() - 2)) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        }
        const auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            hasPort = true;
            port = after.substr(1);
        }
    } else {
        // The first colon ends the host: one that holds a colon itself is no
        // host, and another reading could split it elsewhere. Brackets only
        // ever enclose an IPv6 literal.
        if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            hasPort = true;
            port = rest.substr(colon + 1);
        }
        if (host.find_first_of("[]") != std::string_view::npos) return false;
    }
    if (host.empty()) return false;

    // A serialised port is written in full: no empty port after the colon
    // and no leading zeros, so one origin has one spelling.
    int portNumber = 0;
    if (hasPort) {
        if (port.empty() || port.front() == '0') return false;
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
        if (Url::isFileUrl(url)) info.originProtocol = "file";
    } else {
        parseOrigin(serializedOrigin, info);
    }
    info.requestUrl = std::move(url);
    return info;
}

}  // namespace velmora::platform
