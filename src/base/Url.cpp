/*
 * Splits a URL into its parts, puts it back together as an origin, and converts between file paths
 * and file URLs. Url::parse first checks the whole text for characters and escapes, then cuts off
 * scheme, fragment, query and authority in that order, and what is left is the path. The parts
 * stay as written, still escaped and in their original case; lower-casing and decoding happen in
 * the functions that use them. Url::filePath relies on the parser's escape check when it reads the
 * two digits after a percent sign.
 */
#include "base/Url.h"

#include <cctype>

namespace velmora {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The caller must have checked the digit with isHex. For 'F' the result is 'f' - 'a' + 10 = 15.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// unicode::toLowerAscii's twin: this file is also built into the web-process
// extension, which links no ICU and so none of Unicode.cpp. A-Z only, like
// it: std::tolower would follow the locale GTK sets, and a locale whose
// capital I does not lower to i would leave "FILE:" or a host unchanged.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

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
                // Both digits must be there: "%4" at the end of the text is refused. Later code
                // can then read two characters past any percent sign in a parsed part.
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

bool parseAuthority(std::string_view authority, Url& url) {
    // The last "@" ends the user information, so "a@b@host" has the user "a@b" and the host
    // "host". The first colon in it splits off the password, which may hold further colons.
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
    if (!hostPort.empty() && hostPort[0] == '[') {
        std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        for (char c : hostPort.substr(1, close - 1)) {
            if (!isHex(c) && c != ':' && c != '.') return false;
        }
        // The brackets stay part of the host: "[::1]:8080" gives the host "[::1]" and the port
        // 8080.
        url.host = std::string(hostPort.substr(0, close + 1));
        std::string_view rest = hostPort.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        // Cutting at the first colon leaves any further one in the port text, where the digit
        // check refuses it, so an IPv6 address needs its brackets.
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
    // A colon with nothing after it is accepted and leaves the port unset.
    if (hasPort && !portText.empty()) {
        // Five digits at most keep the sum far from overflowing an int; 65536 to 99999 are then
        // refused by the range check.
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

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty() || !textIsAcceptable(text)) return std::nullopt;
    Url url;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view scheme = text.substr(0, colon);
    if (!validScheme(scheme)) return std::nullopt;
    url.scheme = std::string(scheme);
    std::string_view rest = text.substr(colon + 1);

    // The fragment has to go first, since it may itself hold "?". In "x:p?b#c?d" the fragment is
    // "c?d" and the query "b"; looking for "?" first would leave "#c?d" inside the query.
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
        std::size_t slash = rest.find('/');
        // Without a slash the position is npos and the authority runs to the end; the path is then
        // empty.
        std::string_view authority = rest.substr(0, slash);
        if (!parseAuthority(authority, url)) return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    url.path = std::string(rest);
    return url;
}

std::string Url::canonicalOrigin() const {
    std::string out = lowerAscii(scheme);
    out += ':';
    if (!hasAuthority) return out;
    out += "//";
    out += lowerAscii(host);
    if (port && *port != 443) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

// An empty result means the text did not parse; a parsed URL gives at least its scheme and a
// colon.
std::string Url::canonicalOrigin(std::string_view text) {
    auto url = parse(text);
    return url ? url->canonicalOrigin() : std::string();
}

// Looks at the first five characters only, so true does not mean that the rest parses.
bool Url::isFileUrl(std::string_view text) { return text.size() >= 5 && lowerAscii(text.substr(0, 5)) == "file:"; }

std::string Url::fileUrl(const std::filesystem::path& path) { return "file://" + percentEncoded(path.string(), "/"); }

// Works on bytes, not characters: é in UTF-8 is C3 A9 and becomes "%C3%A9". A percent sign is
// escaped as well unless `alsoKept` names it, so text that is already encoded would be encoded
// twice.
std::string Url::percentEncoded(std::string_view text, std::string_view alsoKept) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // ASCII letters and digits alone: std::isalnum follows the locale,
        // and a single-byte one would leave bytes above 0x7F unescaped.
        const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alphanumeric || c == '-' || c == '.' || c == '_' || c == '~' ||
            alsoKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// One malformed escape refuses the whole text. A "+" stays a "+", and the result may hold any
// byte, zero included.
std::optional<std::string> Url::percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

// Query and fragment play no part in the result. The path's escapes must be well formed, as parse
// leaves them; a Url filled in another way has to keep to that, or the reads after a percent sign
// could pass the end.
std::optional<std::filesystem::path> Url::filePath() const {
    if (lowerAscii(scheme) != "file") return std::nullopt;
    if (hasAuthority && !host.empty() && lowerAscii(host) != "localhost") return std::nullopt;
    if (hasUserInfo || port) return std::nullopt;
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '%') {
            // The parser let only well-formed escapes through.
            char byte = static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
            // A decoded slash would turn one name into two path components, and a zero byte would
            // end the path early in a system call.
            if (byte == '\0' || byte == '/') return std::nullopt;
            decoded.push_back(byte);
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    // Normalised after decoding, so escaped dots count as well: "/a/%2E%2E/b" decodes to "/a/../b"
    // and becomes "/b". This works on the text alone and does not resolve links on disk.
    return std::filesystem::path(decoded).lexically_normal();
}

std::optional<std::filesystem::path> Url::filePath(std::string_view text) {
    if (!isFileUrl(text)) return std::nullopt;
    auto url = parse(text);
    return url ? url->filePath() : std::nullopt;
}

}  // namespace velmora
