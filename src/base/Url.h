// The one reading of URLs in the application: a strict parser for absolute
// URLs (RFC 3986 shape), origins, and the local path behind a "file:" URL.
// The shell's navigation and link decisions, the agent host's trust check of
// the packaged page and the web process's file-access check all read URLs
// here, so no two of them can disagree on what a URL names.
//
// Only printable ASCII is accepted; spaces, control characters, the characters
// `"<>\^`{|}` and malformed percent escapes make the text unparsable. The
// parser never decodes or normalises: the parts are the text as written (the
// web view hands us URLs it has already normalised).
//
// Depends on the standard library only: the web-process extension compiles
// this file into itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct Url {
    std::string scheme;  // as written, without ":"
    bool hasAuthority = false;  // "//" follows the scheme
    bool hasUserInfo = false;   // an "@" in the authority (even an empty user)
    std::string user;
    bool hasPassword = false;
    std::string password;
    std::string host;  // as written; IPv6 literals keep their brackets
    std::optional<int> port;
    std::string path;
    bool hasQuery = false;
    std::string query;
    bool hasFragment = false;
    std::string fragment;

    static std::optional<Url> parse(std::string_view text);

    // The scheme and host in lower case and the port, the port left out when
    // it is 443 (whatever the scheme): "https://example.com",
    // "https://example.com:8443". A URL without an authority gives
    // "<scheme>:". Equal strings mean the same origin.
    std::string canonicalOrigin() const;
    // The canonical origin of a URL text; the empty string when it does not
    // parse.
    static std::string canonicalOrigin(std::string_view text);

    // The local path of a "file" URL (any letter case) whose authority is
    // empty or "localhost": query and fragment dropped, percent escapes
    // decoded, dot segments removed (as the browser removes them before it
    // opens the file; resolved later, a ".." after a missing folder would be
    // taken away without the links before it being followed). Nothing for
    // other URLs, relative paths, and escapes that decode to a NUL byte or to
    // "/" (an encoded slash would let one path pass for another).
    std::optional<std::filesystem::path> filePath() const;
    static std::optional<std::filesystem::path> filePath(std::string_view text);

    // True when the text begins with the scheme "file:" (any letter case),
    // whether or not the rest parses.
    static bool isFileUrl(std::string_view text);

    // The "file" URL of an absolute path, every byte outside the unreserved
    // characters and "/" percent-encoded.
    static std::string fileUrl(const std::filesystem::path& path);

    // Every byte of `text` outside the unreserved characters (and
    // `alsoKept`) percent-encoded in upper-case hex.
    static std::string percentEncoded(std::string_view text, std::string_view alsoKept = {});
    // `text` with its percent escapes decoded, nothing else changed (a "+"
    // stays); none when an escape is malformed. The bytes may be any.
    static std::optional<std::string> percentDecoded(std::string_view text);
};

}  // namespace velmora
