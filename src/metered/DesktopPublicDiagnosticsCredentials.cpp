// The one credential redactor. Everything that can carry a secret out of the
// application in the clear (the detail of a failed run shown to the page and
// kept in the diagnostics files, the shell output summary the page is shown,
// the diagnostics text the user copies) passes through here.
//
// How it works: each rule marks the secret bytes of the text as a span (a
// whole token, the value after a key that names a secret, the password of an
// address, ...); spans that overlap or touch join, and each joined span
// becomes "[redacted]". What is around a span stays as it was: key names,
// separators, quotes, a credential's scheme word ("bearer [redacted]" as it
// was written), the scheme and host of an address.
//
// The rules are of three kinds:
//  - the table `kRules`: regular expressions, each with the keywords one of
//    which must occur in the text for the rule to run at all, and what of a
//    match is the secret (the match, its first group, or the value after it);
//    forms that are regular languages live here (vendors' tokens, tools'
//    password options, SQL, protocol commands, connection strings,
//    Dockerfile's ENV, cookie files);
//  - the recogniser of a value after a name (`findAssignedValues`): the
//    value after every name that names a secret, after any operator of
//    `kOperators`, in JSON, YAML, TOML and markup, in subscripts, calls and
//    name/value pairs, quoted in any way or on the lines below; the names are
//    judged by the word lists below, the value read by `valueAt`;
//  - the ".netrc" scanner.
// Values that cannot be secrets (Booleans, a few enumerations, the absolute
// path of a working-directory variable) and names of identifiers
// (`kReadableNames`) stay readable.
//
// Escapes: the rules read the text itself and then, level by level, the text
// with one more level of JSON backslash escapes and URL percent escapes undone
// (at most `kMaxDecodedLevels`; a percent escape encoded again and again is
// undone whole in one level), so that a secret in JSON that was escaped
// twice or in a URL-encoded form body is found; the spans found in a decoded
// text are mapped back onto the text itself.
//
// Cost: the regular expressions run on RE2, whose matching time is linear in
// the text's length for every pattern and every text; the scanners read each
//
// Where each part lives: metered/CredentialRedactor.h lists the files; this
// one is the driver.
//
// Contract
// - Reads: a text (any bytes: invalid UTF-8 is replaced first), or a JSON
//   value.
// - Returns: the text with every secret span written "[redacted]", and with
//   `keepGraphemes` cut to that many graphemes (a span that begins before the
//   cut is replaced whole; the rules read `kLookaheadGraphemes` past it); a
//   JSON value with every string redacted, every value of a member that names
//   a secret (or of a pair's value member) replaced whole, and member names
//   redacted and kept distinct. Nothing when the rules did not compile or the
//   text is 4 GiB or more.
// - Cost: every finder once on the text and on each of at most
//   `kMaxDecodedLevels` decoded levels of it; the spans sorted once. A JSON
//   value: its strings each once, nesting past `kMaxJsonDepth` replaced
//   whole, member names that redact alike numbered at one try per name.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Unicode.h"
#include "metered/CredentialRedactor.h"
#include "metered/CredentialTokenShape.h"
#include "metered/DesktopPublicDiagnostics.h"

namespace velmora {

namespace {

using namespace credential_redaction::detail;

// How far past a cut the rules read, so that a secret that begins before the
// cut is recognised as a whole and removed as a whole. Far more than any
// rule needs to recognise what it looks for.
constexpr std::size_t kLookaheadGraphemes = 1024;

// Nesting past which a JSON value is redacted whole rather than walked.
constexpr int kMaxJsonDepth = 512;

// Levels of escaping undone beyond the text as it is.
constexpr int kMaxDecodedLevels = 4;

// The spans of `text` (whose bytes come from `origin`, see `originOf`), in
// the original's positions. `lower` is a buffer to reuse.
void findInView(std::string_view text, const std::vector<std::uint32_t>* origin, std::string& lower,
                std::vector<SecretSpan>& spans) {
    lower.assign(text);
    for (char& c : lower) c = lowerAscii(c);
    const std::size_t first = spans.size();
    findRuleMatches(text, lower, spans);
    findAssignedValues(text, spans);
    findNetrcPasswords(text, spans);
    for (const auto& found : credential_shape::tokenShapeSpans(text)) spans.push_back({found.start, found.end});
    for (std::size_t i = first; i < spans.size(); ++i) {
        spans[i].start = originOf(origin, spans[i].start);
        spans[i].end = originOf(origin, spans[i].end);
    }
}

// The secret spans of `text`, sorted and joined.
std::optional<std::vector<SecretSpan>> secretSpans(const std::string& text) {
    // Positions in a decoded text are kept in 32 bits.
    if (!rulesReady() || text.size() >= UINT32_MAX) return std::nullopt;
    std::vector<SecretSpan> spans;
    std::string lower;
    findInView(text, nullptr, lower, spans);
    // Two views in turn, each decoded from the other: their buffers serve
    // every level.
    std::array<View, 2> views;
    std::string_view current = text;
    const std::vector<std::uint32_t>* origin = nullptr;
    for (int level = 0; level < kMaxDecodedLevels; ++level) {
        View& next = views[static_cast<std::size_t>(level % 2)];
        if (!undoOneLevel(current, origin, next)) break;
        current = next.text;
        origin = &next.origin;
        findInView(current, origin, lower, spans);
    }
    // By start, the longer first: a span inside another joins it unseen.
    std::sort(spans.begin(), spans.end(), [](const SecretSpan& a, const SecretSpan& b) {
        return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    std::vector<SecretSpan> joined;
    for (const SecretSpan& span : spans) {
        if (span.end <= span.start) continue;
        if (!joined.empty() && span.start <= joined.back().end) {
            joined.back().end = std::max(joined.back().end, span.end);
        } else {
            joined.push_back(span);
        }
    }
    return joined;
}

// `text` up to `cut` (bytes) with every span that begins before the cut
// replaced whole.
std::string withSpansRedacted(const std::string& text, const std::vector<SecretSpan>& spans, std::size_t cut) {
    std::string out;
    out.reserve(cut);
    std::size_t copied = 0;
    for (const SecretSpan& span : spans) {
        if (span.start >= cut) break;
        out.append(text, copied, span.start - copied);
        out.append("[redacted]");
        copied = span.end;
        if (copied >= cut) break;
    }
    if (copied < cut) out.append(text, copied, cut - copied);
    return out;
}

std::optional<std::string> redactedPrefix(std::string_view raw, std::optional<std::size_t> keepGraphemes) {
    std::string text;
    std::size_t cut = 0;
    if (keepGraphemes) {
        // The rules read on past the cut.
        text = unicode::truncateGraphemes(raw, *keepGraphemes + kLookaheadGraphemes);
        cut = unicode::truncateGraphemes(text, *keepGraphemes).size();
    } else {
        text = unicode::isValidUtf8(raw) ? std::string(raw) : unicode::replacingInvalidUtf8(raw);
        cut = text.size();
    }
    const auto spans = secretSpans(text);
    if (!spans) return std::nullopt;
    return withSpansRedacted(text, *spans, cut);
}

// The names of one object: those it has, and those given to its members so
// far; and for each redacted name, the number to try next after it.
struct ObjectNames {
    std::set<std::string, std::less<>> taken;
    std::map<std::string, std::size_t, std::less<>> next;
};

// A member name redacted, made different from the names of its object
// (`names`, which it joins): two secrets as names would otherwise become the
// same name. The first free of "[redacted]", "[redacted] 2", "[redacted] 3",
// ...; each try is made once per object (a name taken stays taken), so many
// names that redact alike cost no more than as many plain ones.
std::optional<std::string> redactedName(const std::string& name, ObjectNames& names) {
    auto redacted = redactedPrefix(name, std::nullopt);
    if (!redacted) return std::nullopt;
    if (*redacted == name || !names.taken.count(*redacted)) {
        names.taken.insert(*redacted);
        return redacted;
    }
    std::size_t& number = names.next.try_emplace(*redacted, 2).first->second;
    std::string unique;
    do {
        unique = *redacted + " " + std::to_string(number++);
    } while (names.taken.count(unique));
    names.taken.insert(unique);
    return unique;
}

// The name that a name/value object ({"name": "DB_PASSWORD", "value": ...})
// gives its value members, when it names a secret.
std::optional<std::string_view> pairedSecretName(const Json::object_t& members) {
    for (const auto& [key, member] : members) {
        if (!member.is_string() || !amongIgnoringCase(key, kPairNames)) continue;
        const std::string& named = member.get_ref<const std::string&>();
        if (named.size() <= kMaxPairName && secretKey(named) != SecretKey::none) return named;
    }
    return std::nullopt;
}

// The string of a member whose name calls it a webhook's ("ALERTS_WEBHOOK_URL"),
// read as the text "webhook_url=<it>" is: the token of its path goes, its
// scheme and host stay (the rule that finds it reads the name before the
// address).
std::optional<Json> redactedWebhookAddress(const std::string& text) {
    static constexpr std::string_view kName = "webhook_url=";
    auto redacted = redactedPrefix(std::string(kName) + text, std::nullopt);
    if (!redacted) return std::nullopt;
    return Json(redacted->substr(kName.size()));
}

std::optional<Json> redactedValue(const Json& value, std::optional<std::string_view> secretName, int depth) {
    static const Json kRedacted = "[redacted]";
    if (depth > kMaxJsonDepth) return kRedacted;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (secretName) return cannotBeSecret(*secretName, text) ? value : kRedacted;
        auto redacted = redactedPrefix(text, std::nullopt);
        if (!redacted) return std::nullopt;
        return Json(std::move(*redacted));
    }
    // A number is judged as its text is ("session": 3 stays as "session: 3" does).
    if (value.is_number()) return secretName && !cannotBeSecret(*secretName, value.dump()) ? kRedacted : value;
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) {
            auto redacted = redactedValue(element, secretName, depth + 1);
            if (!redacted) return std::nullopt;
            out.push_back(std::move(*redacted));
        }
        return out;
    }
    if (value.is_object()) {
        const auto& members = value.get_ref<const Json::object_t&>();
        Json out = json::objectWithRoom(members.size());
        auto& kept = out.get_ref<Json::object_t&>();
        ObjectNames names;
        for (const auto& [key, member] : members) names.taken.insert(key);
        const auto paired = pairedSecretName(members);
        for (const auto& [key, member] : members) {
            std::optional<std::string_view> inner = secretName;
            if (secretKey(key) != SecretKey::none ||
                (member.is_string() && credential_shape::vendorValue(key, member.get_ref<const std::string&>()))) {
                inner = key;
            } else if (paired && amongIgnoringCase(key, kPairValues)) {
                inner = *paired;
            }
            auto redacted = !inner && member.is_string() && lowerAscii(key).find("webhook") != std::string::npos
                                ? redactedWebhookAddress(member.get_ref<const std::string&>())
                                : redactedValue(member, inner, depth + 1);
            auto name = redactedName(key, names);
            if (!redacted || !name) return std::nullopt;
            kept.emplace_back(std::move(*name), std::move(*redacted));
        }
        return out;
    }
    return value;
}

}  // namespace

std::optional<std::string> DesktopPublicDiagnostics::redactCredentials(std::string_view text) {
    return redactedPrefix(text, std::nullopt);
}

std::optional<std::string> DesktopPublicDiagnostics::redactCredentials(std::string_view text,
                                                                       std::size_t keepGraphemes) {
    return redactedPrefix(text, keepGraphemes);
}

std::optional<Json> DesktopPublicDiagnostics::redactCredentialsIn(const Json& value) {
    return redactedValue(value, std::nullopt, 0);
}

}  // namespace velmora
