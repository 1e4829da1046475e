/*
 * Splits an absolute URL into its parts as written and derives from them an origin string or a
 * local path. ShellUrl::parse vets the whole text first, so the later steps see only printable
 * ASCII and complete percent escapes. It then cuts off the scheme, the fragment, the query and the
 * authority, in that order, and what remains is the path. canonicalOrigin and filePath work on the
 * parsed result, while fileUrl goes the other way, from a path to URL text. No state is kept
 * between calls.
 */
#include "app/ShellUrl.h"

#include <cctype>

#include "base/Unicode.h"

namespace velmora::app {

namespace {

// The cast matters: the <cctype> functions are undefined for negative values, which a plain char
// can hold.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Printable ASCII without the characters that never appear unescaped in a URL.
bool textIsAcceptable(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7f) return false;
        switch (c) {
            case '"': case '<': case '>': case '\\': case '^': case '`':
            case '{': case '|': case '}':
                return false;
            case '%':
                // An escape needs two hex digits inside the text: in "a%4" the sign is at 1 and 1
                // + 2 reaches the size 3, so it is refused. filePath relies on this check when it
                // converts the digits.
                if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

bool validScheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Fills the user, password, host and port of `url`. On false some of them may already be set;
// parse then drops the whole object.
bool parseAuthority(std::string_view authority, ShellUrl& url) {
    // The last "@" ends the user info, so "a@b@c" gives the user "a@b" and the host "c".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        url.hasUserInfo = true;
        std::string_view info = authority.substr(0, at);
        std::size_t colon = info.find(':');
        if (colon == std::string_view::npos) {
            url.user = std::string(info);
        } else {
            url.user = std::string(info.substr(0, colon));
            url.hasPassword = true;
            url.password = std::string(info.substr(colon + 1));
        }
        authority = authority.substr(at + 1);
    }
    std::string_view hostPort = authority;
    std::string_view portText;
    bool hasPort = false;
    // A bracketed literal is taken whole before a port is looked for, because its own colons would
    // otherwise read as the port separator: "[::1]:8080" gives the host "[::1]" and the port 8080.
    if (!hostPort.empty() && hostPort[0] == '[') {
        std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        for (char c : hostPort.substr(1, close - 1)) {
            if (!isHex(c) && c != ':' && c != '.') return false;
        }
        url.host = std::string(hostPort.substr(0, close + 1));
        std::string_view rest = hostPort.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        std::size_t colon = hostPort.find(':');
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = hostPort.substr(colon + 1);
            hostPort = hostPort.substr(0, colon);
        }
        for (char c : hostPort) {
            if (c == '[' || c == ']' || c == '@') return false;
        }
        url.host = std::string(hostPort);
    }
    // A colon with nothing after it ("host:") is accepted and leaves the port unset.
    if (hasPort && !portText.empty()) {
        // Five digits at most keep the sum below 100000, so the int cannot overflow before the
        // range check; leading zeros count towards the five.
        if (portText.size() > 5) return false;
        int port = 0;
        for (char c : portText) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            port = port * 10 + (c - '0');
        }
        if (port > 65535) return false;
        url.port = port;
    }
    return true;
}

}  // namespace

std::optional<ShellUrl> ShellUrl::parse(std::string_view text) {
    if (text.empty() || !textIsAcceptable(text)) return std::nullopt;
    ShellUrl url;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view scheme = text.substr(0, colon);
    if (!validScheme(scheme)) return std::nullopt;
    url.scheme = std::string(scheme);
    std::string_view rest = text.substr(colon + 1);

    // The fragment goes first because it may itself contain "?": "x:/a#b?c" has the fragment "b?c"
    // and no query.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.hasFragment = true;
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.hasQuery = true;
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        url.hasAuthority = true;
        rest = rest.substr(2);
        // Query and fragment are already gone, so only a slash can end the authority. Without one,
        // substr takes all of the rest and the path stays empty.
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        if (!parseAuthority(authority, url)) return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    url.path = std::string(rest);
    return url;
}

std::string canonicalOrigin(const ShellUrl& url) {
    std::string out = unicode::toLowerAscii(url.scheme);
    out += ':';
    if (!url.hasAuthority) return out;
    out += "//";
    out += unicode::toLowerAscii(url.host);
    if (url.port && *url.port != 443) {
        out += ':';
        out += std::to_string(*url.port);
    }
    return out;
}

std::string fileUrl(const std::filesystem::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    // Iterating as unsigned char keeps both hex indexes within 0 to 15 for bytes above 0x7F: 0xC3
    // becomes "%C3".
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<std::filesystem::path> filePath(const ShellUrl& url) {
    if (unicode::toLowerAscii(url.scheme) != "file") return std::nullopt;
    if (url.hasAuthority && !url.host.empty() && unicode::toLowerAscii(url.host) != "localhost") return std::nullopt;
    if (url.hasUserInfo || url.port) return std::nullopt;
    if (url.path.empty() || url.path[0] != '/') return std::nullopt;
    std::string decoded;
    for (std::size_t i = 0; i < url.path.size(); ++i) {
        char c = url.path[i];
        // std::stoi throws when it finds no hex digit; a URL from parse always has two here, but
        // one filled in by hand must keep to the same rule.
        if (c == '%' && i + 2 < url.path.size()) {
            int value = std::stoi(url.path.substr(i + 1, 2), nullptr, 16);
            if (value == 0) return std::nullopt;
            decoded += static_cast<char>(value);
            i += 2;
        } else {
            decoded += c;
        }
    }
    // Dot segments are removed after decoding, so escaped dots count too: "/a/%2e%2e/b" becomes
    // "/b".
    return std::filesystem::path(decoded).lexically_normal();
}

}  // namespace velmora::app
