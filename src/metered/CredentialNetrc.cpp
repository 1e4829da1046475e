// The credential redactor's ".netrc" scanner: the password and account values
// of ".netrc" entries, which write no operator between a keyword and its
// value and so are none of the recogniser's.
//
// Contract
// - Reads: the text as white-space separated tokens.
// - Returns: appends the span of each "password" and "account" value of an
//   entry ("machine <host>" or "default", then keyword and value pairs) that
//   also names a "login"; an entry's values are appended when it closes.
// - Bounds: none of its own: a token is read to its end once and reading
//   moves past it, so no byte is read twice whatever a token's length.
// - Cost: one pass over the text, each byte read once; the values of the open
//   entry are held until it closes (at most one per token).
#include "metered/CredentialRedactor.h"

namespace velmora::credential_redaction::detail {

// The password (and account) values of ".netrc" entries: "machine <host>" or
// "default", then keyword and value pairs ("login", "password", "account",
// "port"). An entry counts only when it names a login, so prose about a
// machine and its password is left alone.
void findNetrcPasswords(std::string_view text, std::vector<SecretSpan>& spans) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    const auto nextToken = [&]() -> std::optional<SecretSpan> {
        while (i < n && isAsciiSpace(text[i])) ++i;
        if (i >= n) return std::nullopt;
        const std::size_t start = i;
        while (i < n && !isAsciiSpace(text[i])) ++i;
        return SecretSpan{start, i};
    };
    const auto is = [&](const SecretSpan& token, std::string_view word) {
        return text.substr(token.start, token.end - token.start) == word;
    };
    bool inEntry = false;
    bool hasLogin = false;
    std::vector<SecretSpan> pending;
    const auto closeEntry = [&] {
        if (inEntry && hasLogin) spans.insert(spans.end(), pending.begin(), pending.end());
        inEntry = false;
        hasLogin = false;
        pending.clear();
    };
    while (auto token = nextToken()) {
        if (is(*token, "machine") || is(*token, "default")) {
            closeEntry();
            inEntry = true;
            if (is(*token, "machine") && !nextToken()) break;  // its host
            continue;
        }
        const bool password = is(*token, "password") || is(*token, "account");
        if (inEntry && (password || is(*token, "login") || is(*token, "port"))) {
            auto value = nextToken();
            if (!value) break;
            if (is(*token, "login")) hasLogin = true;
            if (password) pending.push_back(*value);
            continue;
        }
        closeEntry();
    }
    closeEntry();
}

}  // namespace velmora::credential_redaction::detail
