/*
 * Looks up and parses header fields of an HTTP reply, and turns the asynchronous send into a
 * blocking call. The lookups compare names ignoring ASCII case and return copies, so results do
 * not depend on the reply's lifetime. For a file name, the Content-Disposition value is split into
 * parameters, its extended form is decoded, and the chosen name is then cut to its last path
 * component.
 */
#include "platform/HttpClient.h"

#include <future>

#include "base/Unicode.h"
#include "base/Url.h"

namespace velmora::platform {

namespace {

// Header values' optional white space.
std::string_view trimmed(std::string_view text) { return unicode::trimAscii(text, " \t"); }

// The parameters of a header value ("attachment; a=b; c=\"d;e\""), names in
// lower case, quoted values unquoted.
std::vector<std::pair<std::string, std::string>> headerParameters(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::size_t at = value.find(';');
    while (at != std::string_view::npos && at < value.size()) {
        ++at;
        const std::size_t equals = value.find('=', at);
        const std::size_t nextSemicolon = value.find(';', at);
        // An equals sign beyond the next semicolon belongs to a later parameter, so a piece
        // without its own is skipped: "x; flag; a=b" yields only a. With no semicolon left, `at`
        // becomes npos and the loop ends.
        if (equals == std::string_view::npos || (nextSemicolon != std::string_view::npos && nextSemicolon < equals)) {
            at = nextSemicolon;
            continue;
        }
        std::string name = unicode::toLowerAscii(trimmed(value.substr(at, equals - at)));
        std::size_t cursor = equals + 1;
        while (cursor < value.size() && (value[cursor] == ' ' || value[cursor] == '\t')) ++cursor;
        std::string text;
        if (cursor < value.size() && value[cursor] == '"') {
            ++cursor;
            while (cursor < value.size() && value[cursor] != '"') {
                // Stepping over the backslash makes the next character literal, so an escaped
                // quote does not end the value. A backslash in last place is kept.
                if (value[cursor] == '\\' && cursor + 1 < value.size()) ++cursor;
                text += value[cursor++];
            }
            // Searching from the closing quote passes over semicolons inside the quotes, so "d;e"
            // stays one value.
            at = value.find(';', cursor);
        } else {
            const std::size_t end = value.find(';', cursor);
            text = std::string(trimmed(value.substr(cursor, end == std::string_view::npos ? value.size() - cursor
                                                                                        : end - cursor)));
            at = end;
        }
        parameters.emplace_back(std::move(name), std::move(text));
    }
    return parameters;
}

// An RFC 5987 value ("UTF-8''na%C3%AFve.png"); only UTF-8 is read.
std::optional<std::string> extendedValue(std::string_view value) {
    const std::size_t first = value.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = value.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (unicode::toLowerAscii(value.substr(0, first)) != "utf-8") return std::nullopt;
    // The text between the two quotes, a language tag, is ignored. In "UTF-8''na%C3%AFve.png" the
    // quotes are at 5 and 6, so decoding starts at 7.
    auto decoded = Url::percentDecoded(value.substr(second + 1));
    if (!decoded || !unicode::isValidUtf8(*decoded)) return std::nullopt;
    return decoded;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const HttpHeader& h : headers) {
        if (unicode::equalsIgnoringAsciiCase(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::vector<std::string> HttpReply::headerValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const HttpHeader& h : headers) {
        if (unicode::equalsIgnoringAsciiCase(h.name, name)) values.push_back(h.value);
    }
    return values;
}

std::string HttpReply::mimeType() const {
    auto value = header("Content-Type");
    if (!value) return {};
    std::string_view type = *value;
    if (const std::size_t semicolon = type.find(';'); semicolon != std::string_view::npos) {
        type = type.substr(0, semicolon);
    }
    return unicode::toLowerAscii(trimmed(type));
}

std::optional<std::string> HttpReply::suggestedFilename() const {
    auto value = header("Content-Disposition");
    if (!value) return std::nullopt;
    std::optional<std::string> plain;
    std::optional<std::string> extended;
    for (auto& [name, text] : headerParameters(*value)) {
        // A value that fails to decode leaves `extended` unset, so a later `filename*` or the
        // plain name can still serve.
        if (name == "filename*" && !extended) extended = extendedValue(text);
        if (name == "filename" && !plain) plain = std::move(text);
    }
    std::string name = extended ? *extended : plain.value_or("");
    // Cutting after percent-decoding also catches encoded separators: "a%2Fb.png" becomes
    // "a/b.png", then "b.png". A name ending in a separator becomes empty and gives nothing.
    if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
    if (name.empty() || !unicode::isValidUtf8(name)) return std::nullopt;
    return name;
}

HttpResult HttpClient::sendAndWait(HttpRequest request) {
    std::promise<HttpResult> answer;
    std::future<HttpResult> future = answer.get_future();
    // The completion borrows the local promise, which lives on because this frame waits in `get`.
    // It must run exactly once: a second `set_value` would throw, and none would block forever.
    send(std::move(request), [&answer](HttpResult result) { answer.set_value(std::move(result)); });
    return future.get();
}

}  // namespace velmora::platform
