/*
 * Splits the base and the reference into views over the callers' text, chooses each target
 * component from one or the other, and joins the choices into a string that owns its characters.
 * The first component the reference supplies, going from scheme to authority, path and query,
 * decides how much of the base is inherited. Dot segments are removed only after a relative path
 * is merged with the base's, because a leading ".." has to take away a base segment.
 */
#include "base/UrlReference.h"

namespace velmora::url_reference {
namespace {

// The five components of RFC 3986, appendix B; absent ones are unset.
struct Parts {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

// The cuts run from the end of the text forward: a "?" after "#" belongs to the fragment, and a
// ":" or "/" after "?" belongs to the query, so neither may be searched for earlier.
Parts split(std::string_view text) {
    Parts parts;
    if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
        parts.query = text.substr(question + 1);
        text = text.substr(0, question);
    }
    // A scheme is what precedes the first ":" when no "/" comes before it.
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos && colon > 0 &&
                                                  text.substr(0, colon).find('/') == std::string_view::npos) {
        parts.scheme = text.substr(0, colon);
        text = text.substr(colon + 1);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        // Without a slash the authority takes the whole rest and the path is empty.
        const std::size_t slash = text.find('/');
        parts.authority = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    }
    parts.path = text;
    return parts;
}

}  // namespace

// For "/a/b/../c" the output grows to "/a/b", then "/../c" becomes "/c" and the output shrinks to
// "/a", giving "/a/c". A ".." with no output left to remove is dropped.
std::string removeDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            // The prefix becomes "/" and the last output segment goes.
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const std::size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // A segment moves with its leading slash, so the search starts past it; otherwise the
            // length would be 0 and the loop would never end.
            const std::size_t start = input.front() == '/' ? 1 : 0;
            const std::size_t next = input.find('/', start);
            const std::size_t length = next == std::string_view::npos ? input.size() : next;
            output.append(input.substr(0, length));
            input.remove_prefix(length);
        }
    }
    return output;
}

std::optional<std::string> resolve(std::string_view base, std::string_view reference) {
    const Parts b = split(base);
    if (!b.scheme) return std::nullopt;
    const Parts r = split(reference);

    std::string_view scheme;
    std::optional<std::string_view> authority;
    std::string path;
    std::optional<std::string_view> query;
    if (r.scheme) {
        scheme = *r.scheme;
        authority = r.authority;
        path = removeDotSegments(r.path);
        query = r.query;
    } else {
        scheme = *b.scheme;
        if (r.authority) {
            authority = r.authority;
            path = removeDotSegments(r.path);
            query = r.query;
        } else {
            authority = b.authority;
            // An empty reference path keeps the base path as written, dot segments included; "?"
            // alone still replaces the base query.
            if (r.path.empty()) {
                path = std::string(b.path);
                query = r.query ? r.query : b.query;
            } else {
                if (r.path.front() == '/') {
                    path = removeDotSegments(r.path);
                } else if (b.authority && b.path.empty()) {
                    path = removeDotSegments("/" + std::string(r.path));
                } else {
                    // The base's last segment is replaced: "/a/b" with "../c" merges to "/a/../c",
                    // which reduces to "/c".
                    const std::size_t slash = b.path.rfind('/');
                    const std::string merged =
                        (slash == std::string_view::npos ? std::string() : std::string(b.path.substr(0, slash + 1))) +
                        std::string(r.path);
                    path = removeDotSegments(merged);
                }
                query = r.query;
            }
        }
    }

    std::string target(scheme);
    target += ':';
    if (authority) {
        target += "//";
        target += *authority;
    }
    target += path;
    // Presence is tested, not length, so an empty query keeps its "?".
    if (query) {
        target += '?';
        target += *query;
    }
    // The base's fragment is never inherited.
    if (r.fragment) {
        target += '#';
        target += *r.fragment;
    }
    return target;
}

}  // namespace velmora::url_reference
