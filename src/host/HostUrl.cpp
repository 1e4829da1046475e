/*
 * Takes URL text apart by hand for two uses: accepting an https origin for the cloud, and turning
 * a file URL into a local path. Both parsers cut the text from left to right and return nothing at
 * the first rule it breaks, so a caller never sees a partial result. They share the hex test but
 * treat escapes differently: the origin parser only checks their form and keeps the text as
 * written, while the file parser decodes them. No state is kept between calls.
 */
#include "host/HostUrl.h"

#include <cctype>

#include "base/Unicode.h"

namespace velmora::hosturl {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that isHex accepted; others give a meaningless number. For 'F', lowercasing
// gives 'f' - 'a' = 5, plus 10 is 15.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// Characters RFC 3986 allows anywhere in a URL (unreserved, reserved, '%').
bool isUrlCharacter(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    switch (c) {
    case '-': case '.': case '_': case '~':
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case '%':
        return true;
    default:
        return false;
    }
}

bool wellFormedEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, "%4" does not.
        if (i + 2 >= text.size()) return false;
        if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
        i += 2;
    }
    return true;
}

// "scheme:" at the start: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
std::optional<std::size_t> schemeEnd(std::string_view text) {
    // Returns the index of the colon, which is also the scheme's length: 5 for "https:".
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') return i;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<CloudOrigin> parseCloudOrigin(std::string_view text) {
    // Runs before any splitting, so spaces, quotes, backslashes and control characters are refused
    // wherever they stand.
    for (char c : text) {
        if (!isUrlCharacter(c)) return std::nullopt;
    }
    if (!wellFormedEscapes(text)) return std::nullopt;
    auto colon = schemeEnd(text);
    if (!colon) return std::nullopt;
    if (unicode::toLowerAscii(text.substr(0, *colon)) != "https") return std::nullopt;
    std::string_view rest = text.substr(*colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;  // no authority, no host
    rest.remove_prefix(2);

    // The authority ends at the first of these characters. With none present the position is npos,
    // and substr then takes all that is left.
    std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    if (tail.find_first_of("?#") != std::string_view::npos) return std::nullopt;  // query or fragment
    // A lone trailing slash is accepted and stays in origin.text; any longer path is refused.
    if (!tail.empty() && tail != "/") return std::nullopt;
    if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user or password

    std::string_view host;
    std::string_view portText;
    bool hasPort = false;
    // A bracketed host contains colons of its own, so the port is looked for only after the
    // bracket: "[::1]:8443" gives host "[::1]", brackets kept, and port text "8443".
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        // Splits at the first colon; a second one lands in the port text and fails the digit check
        // below.
        std::size_t portColon = authority.find(':');
        host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(portColon + 1);
        }
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;

    CloudOrigin origin;
    origin.text = std::string(text);
    origin.host = std::string(host);
    // A colon with nothing after it is accepted and leaves the port unset, as if no colon were
    // there.
    if (hasPort && !portText.empty()) {
        // Five digits keep the sum at 99999 or less, so the int cannot overflow before the range
        // check. Leading zeros count towards the length: "00443" gives 443, "000443" is refused.
        if (portText.size() > 5) return std::nullopt;
        int port = 0;
        for (char c : portText) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port > 65535) return std::nullopt;
        origin.port = port;
    }
    return origin;
}

bool isFileUrl(std::string_view url) {
    return url.size() >= 5 && unicode::toLowerAscii(url.substr(0, 5)) == "file:";
}

std::optional<std::filesystem::path> filePath(std::string_view url) {
    if (!isFileUrl(url)) return std::nullopt;
    std::string_view rest = url.substr(5);
    // Cut before decoding, so an escaped "%3F" stays a question mark in the file name instead of
    // starting a query.
    std::size_t end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // Only an empty authority or "localhost", in either case, names this machine; another host
        // has no local path.
        if (!authority.empty() && unicode::toLowerAscii(authority) != "localhost") return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (rest.empty() || rest[0] != '/') return std::nullopt;

    std::string decoded;
    decoded.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '%') {
            if (i + 2 >= rest.size() || !isHex(rest[i + 1]) || !isHex(rest[i + 2])) return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, the slash.
            char byte = static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
            // A zero byte would end the path early wherever it is read as a C string.
            if (byte == '\0') return std::nullopt;
            decoded.push_back(byte);
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    // Normalised after decoding, so escaped dots count too: "/a/%2e%2e/b" becomes "/b". This works
    // on the text alone; symbolic links are not resolved.
    return std::filesystem::path(decoded).lexically_normal();
}

}  // namespace velmora::hosturl
