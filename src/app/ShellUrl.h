// A strict parser for absolute URLs (RFC 3986 shape), enough for the shell's
// origin comparisons and its navigation and link decisions.
//
// Only printable ASCII is accepted; spaces, control characters, the characters
// `"<>\^`{|}` and malformed percent escapes make the text unparsable. The
// parser never decodes or normalises: the parts are the text as written (the
// web view hands us URLs it has already normalised).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::app {

struct ShellUrl {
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

    static std::optional<ShellUrl> parse(std::string_view text);
};

// The scheme and host in lower case and the port, the port left out when it is
// 443 (whatever the scheme): "https://example.com", "https://example.com:8443".
// A URL without an authority gives "<scheme>:". Equal strings mean the same
// origin.
std::string canonicalOrigin(const ShellUrl& url);

// The local path of a "file" URL (any letter case) whose authority is empty
// or "localhost", percent escapes decoded and dot segments removed (as the
// browser removes them before it opens the file); nothing for other URLs,
// relative paths or escapes that decode to a NUL byte.
std::optional<std::filesystem::path> filePath(const ShellUrl& url);

// The "file" URL of an absolute path, every byte outside the unreserved
// characters and "/" percent-encoded.
std::string fileUrl(const std::filesystem::path& path);

}  // namespace velmora::app
