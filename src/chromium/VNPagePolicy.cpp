/*
 * Answers what a view may load by parsing the address text, and falls through to refusal when no
 * rule accepts it. `httpURL` and `allowedLocalFile` are the two building blocks:
 * `allowsNavigation` and `allowsResource` try the first, then the second, and differ in the
 * special schemes they add and in what else a local file must meet. Local files are judged by
 * their resolved path, so the answer depends on the file system as well as on the text. The rest
 * supplies constant data: the files of the socket-blocking extension and a table from Chromium's
 * error names to their numbers.
 */
#include "chromium/VNPagePolicy.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "base/Url.h"

namespace velmora::chromium {
namespace {

// Entries must be lower-case and without a dot, because they are compared with what `extensionOf`
// returns. Keep the array size equal to the number of entries: a larger size would compile and
// fill the rest with empty strings, and an empty string matches a file that has no extension.
constexpr std::array<std::string_view, 22> kLocalExtensions = {
    "html", "htm", "css", "js", "mjs", "json", "svg", "png", "jpg", "jpeg", "gif",
    "webp", "avif", "ico", "woff", "woff2", "ttf", "otf", "mp4", "webm", "mp3", "wav"};

// Gives the last extension only, lower-cased: "photo.min.JPG" gives "jpg", while "README" and
// ".profile" give an empty string, which the list above does not contain.
std::string extensionOf(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    return unicode::toLowerAscii(ext);
}

// Expects the output of `extensionOf`; an extension with its dot or in capitals would not match.
bool isHtmlExtension(const std::string& ext) { return ext == "html" || ext == "htm"; }

// Lower-cases the scheme so that "DATA:" and "data:" compare equal; text that does not parse gives
// nothing, which callers must test before comparing.
std::optional<std::string> schemeOf(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) return std::nullopt;
    return unicode::toLowerAscii(url->scheme);
}

}  // namespace

std::optional<std::string> httpURL(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) return std::nullopt;
    const std::string scheme = unicode::toLowerAscii(url->scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!url->hasAuthority || url->host.empty()) return std::nullopt;
    if (!url->user.empty() || !url->password.empty()) return std::nullopt;
    return std::string(text);
}

std::string httpHost(std::string_view text) {
    // The next line dereferences a second parse without a test. That relies on this check, since
    // `httpURL` succeeds only for text that `Url::parse` accepts. It also means an address with a
    // user name yields no host at all.
    if (!httpURL(text)) return {};
    return unicode::toLowerAscii(Url::parse(text)->host);
}

// Narrows step by step: file scheme, local path, resolved path, place below the root, hidden
// components, extension. The first step that fails ends it with nothing. The returned path is the
// resolved one, so callers compare and classify the real file and not the spelling in the address.
std::optional<std::filesystem::path> allowedLocalFile(std::string_view text, const VNLocalAccess& access) {
    // An empty root means no local folder is open, so every file address is refused before any
    // parsing or file system work.
    if (access.root.empty()) return std::nullopt;
    auto url = Url::parse(text);
    if (!url || unicode::toLowerAscii(url->scheme) != "file") return std::nullopt;
    auto local = url->filePath();
    if (!local) return std::nullopt;
    // Resolving has to come before the containment test. A link inside the folder that leads
    // elsewhere is then measured by its target and fails, where the unresolved path would still
    // look as if it lay below the root.
    auto resolved = files::resolvedPath(*local);
    if (!resolved) return std::nullopt;
    const auto below = files::pathBelow(resolved->string(), access.root.string());
    // An empty remainder stands for the root itself, which is a folder and not a file in it, so it
    // is refused like a path outside.
    if (!below || below->empty()) return std::nullopt;
    // Only the part below the root is walked, the file name included. With the root
    // "/home/u/.notes", the file "/home/u/.notes/a/b.html" passes because just "a" and "b.html"
    // are looked at, while "/home/u/.notes/.git/b.html" fails at ".git".
    for (const auto& component : std::filesystem::path(*below)) {
        const std::string name = component.string();
        if (!name.empty() && name[0] == '.') return std::nullopt;
    }
    // Taken from the resolved path, so a link named "page.html" that leads to "data.txt" is judged
    // as "txt" and refused.
    const std::string ext = extensionOf(*resolved);
    if (std::find(kLocalExtensions.begin(), kLocalExtensions.end(), ext) == kLocalExtensions.end()) {
        return std::nullopt;
    }
    return resolved;
}

// The about: addresses are compared as exact text, so "about:blank#x" matches neither and ends
// refused, as its scheme is neither HTTP nor file. "data:" and "blob:" are refused here too,
// although `allowsResource` accepts them. `mainFrame` matters for "about:srcdoc" alone.
bool allowsNavigation(std::string_view target, bool mainFrame, std::string_view frameAddress,
                      const VNLocalAccess& access) {
    if (target == "about:blank") return true;
    if (target == "about:srcdoc") return !mainFrame;
    if (httpURL(target)) return true;
    // Both local cases below need a file that passes the resource rule first; being the opened
    // file does not excuse it from the folder, dot or extension checks.
    auto file = allowedLocalFile(target, access);
    if (!file) return false;
    // The opened file may be reached from any frame address, an HTTP page or an empty one
    // included. The comparison is between plain paths, so `entry` must hold the resolved form or
    // it will never be equal. An empty entry means that no opened file is current.
    if (!access.entry.empty() && *file == access.entry) return true;
    // Other files need a frame that is itself on an allowed local file, and must be HTML. From
    // "index.html" a frame may go to "b.html" of the folder but not to "a.png", which can load
    // only as a resource; from an HTTP page both are refused.
    return allowedLocalFile(frameAddress, access).has_value() && isHtmlExtension(extensionOf(*file));
}

// Takes no requesting frame, so the answer depends on the address and the open folder alone. The
// local test comes last because it is the one that needs the file system.
bool allowsResource(std::string_view address, const VNLocalAccess& access) {
    if (httpURL(address)) return true;
    if (address == "about:blank" || address == "about:srcdoc") return true;
    // Only the scheme is looked at, not what follows it. The test of `scheme` comes first because
    // text that does not parse has none to compare.
    if (auto scheme = schemeOf(address); scheme && (*scheme == "data" || *scheme == "blob")) return true;
    return allowedLocalFile(address, access).has_value();
}

// The keys are file names, and the manifest's "path" must stay equal to the second key, or
// Chromium finds no rules to load. The rule has no address filter, which is why it covers every
// host and both ws: and wss:. "spanning" lets one instance of the extension serve private and
// ordinary contexts together.
std::map<std::string, std::string> socketRefusalExtension() {
    return {
        {"manifest.json", R"({
  "manifest_version": 3,
  "name": "WebSocket refusal",
  "version": "1",
  "incognito": "spanning",
  "permissions": ["declarativeNetRequest"],
  "declarative_net_request": {"rule_resources": [{"id": "sockets", "enabled": true, "path": "rules.json"}]}
}
)"},
        {"rules.json",
         R"([{"id": 1, "priority": 1, "action": {"type": "block"}, "condition": {"resourceTypes": ["websocket"]}}]
)"},
    };
}

// The table is built once, on the first call, and C++ makes that initialisation thread-safe. Its
// keys omit the "net::" prefix, and the match is exact and case-sensitive, so a name with other
// words around it counts as unknown.
int netErrorCode(std::string_view errorText) {
    // Chromium's numbers for the errors a page load can meet.
    static const std::unordered_map<std::string_view, int> kCodes = {
        {"ERR_FAILED", -2},
        {"ERR_ABORTED", -3},
        {"ERR_INVALID_ARGUMENT", -4},
        {"ERR_INVALID_HANDLE", -5},
        {"ERR_FILE_NOT_FOUND", -6},
        {"ERR_TIMED_OUT", -7},
        {"ERR_FILE_TOO_BIG", -8},
        {"ERR_UNEXPECTED", -9},
        {"ERR_ACCESS_DENIED", -10},
        {"ERR_NOT_IMPLEMENTED", -11},
        {"ERR_INSUFFICIENT_RESOURCES", -12},
        {"ERR_OUT_OF_MEMORY", -13},
        {"ERR_UPLOAD_FILE_CHANGED", -14},
        {"ERR_SOCKET_NOT_CONNECTED", -15},
        {"ERR_FILE_EXISTS", -16},
        {"ERR_FILE_PATH_TOO_LONG", -17},
        {"ERR_FILE_NO_SPACE", -18},
        {"ERR_FILE_VIRUS_INFECTED", -19},
        {"ERR_BLOCKED_BY_CLIENT", -20},
        {"ERR_NETWORK_CHANGED", -21},
        {"ERR_BLOCKED_BY_ADMINISTRATOR", -22},
        {"ERR_SOCKET_IS_CONNECTED", -23},
        {"ERR_UPLOAD_STREAM_REWIND_NOT_SUPPORTED", -25},
        {"ERR_CONTEXT_SHUT_DOWN", -26},
        {"ERR_BLOCKED_BY_RESPONSE", -27},
        {"ERR_CLEARTEXT_NOT_PERMITTED", -29},
        {"ERR_BLOCKED_BY_CSP", -30},
        {"ERR_H2_OR_QUIC_REQUIRED", -31},
        {"ERR_BLOCKED_BY_ORB", -32},
        {"ERR_CONNECTION_CLOSED", -100},
        {"ERR_CONNECTION_RESET", -101},
        {"ERR_CONNECTION_REFUSED", -102},
        {"ERR_CONNECTION_ABORTED", -103},
        {"ERR_CONNECTION_FAILED", -104},
        {"ERR_NAME_NOT_RESOLVED", -105},
        {"ERR_INTERNET_DISCONNECTED", -106},
        {"ERR_SSL_PROTOCOL_ERROR", -107},
        {"ERR_ADDRESS_INVALID", -108},
        {"ERR_ADDRESS_UNREACHABLE", -109},
        {"ERR_SSL_CLIENT_AUTH_CERT_NEEDED", -110},
        {"ERR_TUNNEL_CONNECTION_FAILED", -111},
        {"ERR_NO_SSL_VERSIONS_ENABLED", -112},
        {"ERR_SSL_VERSION_OR_CIPHER_MISMATCH", -113},
        {"ERR_SSL_RENEGOTIATION_REQUESTED", -114},
        {"ERR_PROXY_AUTH_UNSUPPORTED", -115},
        {"ERR_BAD_SSL_CLIENT_AUTH_CERT", -117},
        {"ERR_CONNECTION_TIMED_OUT", -118},
        {"ERR_HOST_RESOLVER_QUEUE_TOO_LARGE", -119},
        {"ERR_SOCKS_CONNECTION_FAILED", -120},
        {"ERR_SOCKS_CONNECTION_HOST_UNREACHABLE", -121},
        {"ERR_ALPN_NEGOTIATION_FAILED", -122},
        {"ERR_SSL_NO_RENEGOTIATION", -123},
        {"ERR_SSL_DECOMPRESSION_FAILURE_ALERT", -125},
        {"ERR_SSL_BAD_RECORD_MAC_ALERT", -126},
        {"ERR_PROXY_AUTH_REQUESTED", -127},
        {"ERR_PROXY_CONNECTION_FAILED", -130},
        {"ERR_MANDATORY_PROXY_CONFIGURATION_FAILED", -131},
        {"ERR_PRECONNECT_MAX_SOCKET_LIMIT", -133},
        {"ERR_PROXY_CERTIFICATE_INVALID", -136},
        {"ERR_NAME_RESOLUTION_FAILED", -137},
        {"ERR_NETWORK_ACCESS_DENIED", -138},
        {"ERR_TEMPORARILY_THROTTLED", -139},
        {"ERR_MSG_TOO_BIG", -142},
        {"ERR_WS_PROTOCOL_ERROR", -145},
        {"ERR_ADDRESS_IN_USE", -147},
        {"ERR_SSL_HANDSHAKE_NOT_COMPLETED", -148},
        {"ERR_SSL_BAD_PEER_PUBLIC_KEY", -149},
        {"ERR_SSL_PINNED_KEY_NOT_IN_CERT_CHAIN", -150},
        {"ERR_CLIENT_AUTH_CERT_TYPE_UNSUPPORTED", -151},
        {"ERR_SSL_DECRYPT_ERROR_ALERT", -153},
        {"ERR_WS_THROTTLE_QUEUE_TOO_LARGE", -154},
        {"ERR_SSL_SERVER_CERT_CHANGED", -156},
        {"ERR_SSL_UNRECOGNIZED_NAME_ALERT", -159},
        {"ERR_ICANN_NAME_COLLISION", -166},
        {"ERR_SSL_SERVER_CERT_BAD_FORMAT", -167},
        {"ERR_SSL_OBSOLETE_CIPHER", -172},
        {"ERR_WS_UPGRADE", -173},
        {"ERR_NO_BUFFER_SPACE", -176},
        {"ERR_SSL_CLIENT_AUTH_NO_COMMON_ALGORITHMS", -177},
        {"ERR_EARLY_DATA_REJECTED", -178},
        {"ERR_WRONG_VERSION_ON_EARLY_DATA", -179},
        {"ERR_TLS13_DOWNGRADE_DETECTED", -180},
        {"ERR_SSL_KEY_USAGE_INCOMPATIBLE", -181},
        {"ERR_INVALID_ECH_CONFIG_LIST", -182},
        {"ERR_ECH_NOT_NEGOTIATED", -183},
        {"ERR_ECH_FALLBACK_CERTIFICATE_INVALID", -184},
        {"ERR_CERT_COMMON_NAME_INVALID", -200},
        {"ERR_CERT_DATE_INVALID", -201},
        {"ERR_CERT_AUTHORITY_INVALID", -202},
        {"ERR_CERT_CONTAINS_ERRORS", -203},
        {"ERR_CERT_NO_REVOCATION_MECHANISM", -204},
        {"ERR_CERT_UNABLE_TO_CHECK_REVOCATION", -205},
        {"ERR_CERT_REVOKED", -206},
        {"ERR_CERT_INVALID", -207},
        {"ERR_CERT_WEAK_SIGNATURE_ALGORITHM", -208},
        {"ERR_CERT_NON_UNIQUE_NAME", -210},
        {"ERR_CERT_WEAK_KEY", -211},
        {"ERR_CERT_NAME_CONSTRAINT_VIOLATION", -212},
        {"ERR_CERT_VALIDITY_TOO_LONG", -213},
        {"ERR_CERTIFICATE_TRANSPARENCY_REQUIRED", -214},
        {"ERR_CERT_SYMANTEC_LEGACY", -215},
        {"ERR_CERT_KNOWN_INTERCEPTION_BLOCKED", -217},
        {"ERR_INVALID_URL", -300},
        {"ERR_DISALLOWED_URL_SCHEME", -301},
        {"ERR_UNKNOWN_URL_SCHEME", -302},
        {"ERR_INVALID_REDIRECT", -303},
        {"ERR_TOO_MANY_REDIRECTS", -310},
        {"ERR_UNSAFE_REDIRECT", -311},
        {"ERR_UNSAFE_PORT", -312},
        {"ERR_INVALID_RESPONSE", -320},
        {"ERR_INVALID_CHUNKED_ENCODING", -321},
        {"ERR_METHOD_NOT_SUPPORTED", -322},
        {"ERR_UNEXPECTED_PROXY_AUTH", -323},
        {"ERR_EMPTY_RESPONSE", -324},
        {"ERR_RESPONSE_HEADERS_TOO_BIG", -325},
        {"ERR_PAC_SCRIPT_FAILED", -327},
        {"ERR_REQUEST_RANGE_NOT_SATISFIABLE", -328},
        {"ERR_MALFORMED_IDENTITY", -329},
        {"ERR_CONTENT_DECODING_FAILED", -330},
        {"ERR_NETWORK_IO_SUSPENDED", -331},
        {"ERR_SYN_REPLY_NOT_RECEIVED", -332},
        {"ERR_ENCODING_CONVERSION_FAILED", -333},
        {"ERR_NO_SUPPORTED_PROXIES", -336},
        {"ERR_HTTP2_PROTOCOL_ERROR", -337},
        {"ERR_INVALID_AUTH_CREDENTIALS", -338},
        {"ERR_UNSUPPORTED_AUTH_SCHEME", -339},
        {"ERR_ENCODING_DETECTION_FAILED", -340},
        {"ERR_MISSING_AUTH_CREDENTIALS", -341},
        {"ERR_UNEXPECTED_SECURITY_LIBRARY_STATUS", -342},
        {"ERR_MISCONFIGURED_AUTH_ENVIRONMENT", -343},
        {"ERR_UNDOCUMENTED_SECURITY_LIBRARY_STATUS", -344},
        {"ERR_RESPONSE_BODY_TOO_BIG_TO_DRAIN", -345},
        {"ERR_RESPONSE_HEADERS_MULTIPLE_CONTENT_LENGTH", -346},
        {"ERR_INCOMPLETE_HTTP2_HEADERS", -347},
        {"ERR_PAC_NOT_IN_DHCP", -348},
        {"ERR_RESPONSE_HEADERS_MULTIPLE_CONTENT_DISPOSITION", -349},
        {"ERR_RESPONSE_HEADERS_MULTIPLE_LOCATION", -350},
        {"ERR_HTTP2_SERVER_REFUSED_STREAM", -351},
        {"ERR_HTTP2_PING_FAILED", -352},
        {"ERR_CONTENT_LENGTH_MISMATCH", -354},
        {"ERR_INCOMPLETE_CHUNKED_ENCODING", -355},
        {"ERR_QUIC_PROTOCOL_ERROR", -356},
        {"ERR_RESPONSE_HEADERS_TRUNCATED", -357},
        {"ERR_QUIC_HANDSHAKE_FAILED", -358},
        {"ERR_HTTP2_INADEQUATE_TRANSPORT_SECURITY", -360},
        {"ERR_HTTP2_FLOW_CONTROL_ERROR", -361},
        {"ERR_HTTP2_FRAME_SIZE_ERROR", -362},
        {"ERR_HTTP2_COMPRESSION_ERROR", -363},
        {"ERR_PROXY_AUTH_REQUESTED_WITH_NO_CONNECTION", -364},
        {"ERR_HTTP_1_1_REQUIRED", -365},
        {"ERR_PROXY_HTTP_1_1_REQUIRED", -366},
        {"ERR_PAC_SCRIPT_TERMINATED", -367},
        {"ERR_INVALID_HTTP_RESPONSE", -370},
        {"ERR_CONTENT_DECODING_INIT_FAILED", -371},
        {"ERR_HTTP2_RST_STREAM_NO_ERROR_RECEIVED", -372},
        {"ERR_TOO_MANY_RETRIES", -375},
        {"ERR_HTTP2_STREAM_CLOSED", -376},
        {"ERR_HTTP_RESPONSE_CODE_FAILURE", -379},
        {"ERR_QUIC_CERT_ROOT_NOT_KNOWN", -380},
        {"ERR_QUIC_GOAWAY_REQUEST_CAN_BE_RETRIED", -381},
        {"ERR_TOO_MANY_ACCEPT_CH_RESTARTS", -382},
        {"ERR_INCONSISTENT_IP_ADDRESS_SPACE", -383},
        {"ERR_CACHE_MISS", -400},
        {"ERR_CACHE_READ_FAILURE", -401},
        {"ERR_CACHE_WRITE_FAILURE", -402},
        {"ERR_CACHE_OPERATION_NOT_SUPPORTED", -403},
        {"ERR_CACHE_OPEN_FAILURE", -404},
        {"ERR_CACHE_CREATE_FAILURE", -405},
        {"ERR_CACHE_RACE", -406},
        {"ERR_CACHE_CHECKSUM_READ_FAILURE", -407},
        {"ERR_CACHE_CHECKSUM_MISMATCH", -408},
        {"ERR_CACHE_LOCK_TIMEOUT", -409},
        {"ERR_CACHE_AUTH_FAILURE_AFTER_READ", -410},
        {"ERR_CACHE_ENTRY_NOT_SUITABLE", -411},
        {"ERR_CACHE_DOOM_FAILURE", -412},
        {"ERR_CACHE_OPEN_OR_CREATE_FAILURE", -413},
        {"ERR_INSECURE_RESPONSE", -501},
        {"ERR_NO_PRIVATE_KEY_FOR_CERT", -502},
        {"ERR_ADD_USER_CERT_FAILED", -503},
        {"ERR_INVALID_SIGNED_EXCHANGE", -504},
        {"ERR_INVALID_WEB_BUNDLE", -505},
        {"ERR_TRUST_TOKEN_OPERATION_FAILED", -506},
        {"ERR_TRUST_TOKEN_OPERATION_SUCCESS_WITHOUT_SENDING_REQUEST", -507},
        {"ERR_DNS_MALFORMED_RESPONSE", -800},
        {"ERR_DNS_SERVER_REQUIRES_TCP", -801},
        {"ERR_DNS_SERVER_FAILED", -802},
        {"ERR_DNS_TIMED_OUT", -803},
        {"ERR_DNS_CACHE_MISS", -804},
        {"ERR_DNS_SEARCH_EMPTY", -805},
        {"ERR_DNS_SORT_ERROR", -806},
        {"ERR_DNS_SECURE_RESOLVER_HOSTNAME_RESOLUTION_FAILED", -808},
        {"ERR_DNS_NAME_HTTPS_ONLY", -809},
        {"ERR_DNS_REQUEST_CANCELLED", -810},
        {"ERR_DNS_NO_MATCHING_SUPPORTED_ALPN", -811},
    };
    std::string_view name = errorText;
    // Five is the length of "net::". "net::ERR_TIMED_OUT" becomes "ERR_TIMED_OUT" and gives -7,
    // and the name without the prefix gives the same.
    if (name.starts_with("net::")) name.remove_prefix(5);
    auto found = kCodes.find(name);
    // The fallback equals the number of ERR_FAILED, so a caller cannot tell an unknown or empty
    // text from a real plain failure.
    return found == kCodes.end() ? -2 : found->second;
}

}  // namespace velmora::chromium
