// The credential redactor's names: the word tables, and whether a name (a
// key, a variable, an option, a header, a member, an element) says that the
// value written after it is a secret. A new word that names a secret goes
// into one of the tables here.
//
// Contract
// - Reads: a name, as it is written ("DB_PASSWORD", "clientSecret",
//   "X-Api-Key", "api key").
// - Returns: `SecretKey::none` (its value is no secret), `word` (the value's
//   first word is) or `line` (the rest of its line is: a header whose value
//   holds several words). A name is split into words (`keyWords`: also a
//   word glued to a secret word, "requirepass", "bindpw"); its last word,
//   or its last two written as one, is judged; "id", "key", "value", "data"
//   and "json" at the end are read past; the names of `kReadableNames` are
//   none. Failing that, a name of two words or more (none apart by a space:
//   prose and markup, "<add key=") with a secret word
//   anywhere (`kSecretWordsAnywhere`: "SECRET_KEY_BASE", "HMAC_KEY",
//   "PresharedKey") names a secret too, unless its last word says its value
//   is about the secret rather than the secret (`kDescriptorWords`:
//   "API_KEY_NAME", "TOKEN_URL") or a "key" is one of a table's or a public
//   one (`kKeptKeyQualifiers`: "primary_key", "public_key"); such a name is
//   weak. `weakSecretName`: whether the name names a secret only sometimes
//   (the words that judged it are of `kWeakSecretWords`, or only a secret
//   word elsewhere in it judged it): after it a value that cannot be a
//   random secret stays readable.
// - Cost: a name without any of a few short parts costs one lower-cased copy
//   and a search per part; otherwise it is split once and each of at most as
//   many last words as it has is looked up in tables of fixed size. Linear in
//   the name's length.
#include "metered/CredentialRedactor.h"

#include <array>

namespace velmora::credential_redaction::detail {

namespace {

// A name's last word (lower case) that names a secret. The cookie names of
// common session stores ("sessionid", "connect.sid", "_gh_sess", "PHPSESSID",
// "ASP.NET_SessionId", "laravel_session") end in one of these or in one of
// the endings below.
// "bearer": an option or member that holds a bearer credential
// ("--oauth2-bearer X"). "psk": a network's pre-shared key ("psk=" of a
// wireless network's settings).
constexpr std::string_view kSecretWordsList[] = {
    "token", "secret",    "password", "passwd", "pwd",        "passphrase", "credential",
    "credentials", "auth", "session", "sess",   "sessid",     "sid",        "apikey",
    "accesskey",   "privatekey", "accountkey", "secretkey", "sig", "signature", "bearer", "psk"};
// The same, accepted only after another word ("DB_PASS", "smtp.pw",
// "AZURE_DEVOPS_PAT", a personal access token): alone, "pass: 3" counts
// tests and "Pat" is a name.
constexpr std::string_view kSecretWordsAfterAnotherList[] = {"pass", "pw", "pat"};
// Last words whose value runs to the end of the line (headers whose values
// hold several words).
constexpr std::string_view kLineWordsList[] = {"authorization", "cookie", "cookies"};
// Endings of a last word that name a secret ("pgpassword", "clientsecret",
// "jsessionid", "storepass").
constexpr std::string_view kSecretEndingsList[] = {
    "token",      "secret",     "password",  "passwd",    "apikey", "accesskey", "privatekey",
    "accountkey", "secretkey",  "sessionid", "sessid",    "passphrase", "storepass", "keypass"};
// Two last words that together name a secret ("api key", "client key",
// "Ocp-Apim-Subscription-Key", "passWord", "pass_phrase"; a framework's or
// a monitoring service's "APP_KEY", a search service's "ADMIN_KEY", a
// storage account's "AZURE_STORAGE_KEY", a payment service's "STRIPE_KEY").
// A key of one word ("KEY", "primary_key", "foreign_key") names none.
constexpr std::string_view kSecretPairsList[] = {
    "apikey",     "accesskey",  "privatekey",    "accountkey", "secretkey",       "clientkey",
    "signingkey", "encryptionkey", "masterkey",  "subscriptionkey", "password", "passphrase",
    "appkey",     "adminkey",   "storagekey",    "stripekey"};
// Last words read past: "session_id", "secret_key", "token_value",
// kubeconfig's "client-key-data", "GOOGLE_APPLICATION_CREDENTIALS_JSON" (a
// secret written out as JSON). Alone they name nothing ("json: true").
constexpr std::string_view kTrailingWordsList[] = {"id", "key", "value", "data", "json"};
// Names (their words joined by "_") whose values are identifiers though
// their last words name a secret: a database's system id, a desktop
// session's number and name (also the one GNOME still sets, to
// "this-is-deprecated"), a terminal session's id.
constexpr std::string_view kReadableNamesList[] = {"oracle_sid", "xdg_session_id", "desktop_session",
                                                   "term_session_id", "gnome_desktop_session_id"};
// Last words (or last two written as one) of names that name a secret only
// sometimes: just as often they name a setting ("auth: required",
// "session: 3", "const STORAGE_KEY = 'todos'"). After them a value that
// cannot be a random secret stays readable (CredentialValues.cpp judges it).
constexpr std::string_view kWeakSecretWordsList[] = {"auth", "session",   "sess",    "sessid",    "sessionid",
                                                     "sid",  "pat",       "appkey",  "storagekey"};
// Words that make a name of two words or more a (weak) secret's name
// wherever they stand in it and whatever the other words are
// ("SECRET_KEY_BASE", "HMAC_KEY", "PresharedKey", "auth_token_v2").
constexpr std::string_view kSecretWordsAnywhereList[] = {
    "key",  "secret", "token", "pass",       "password",   "passwd", "pwd",   "pw",
    "psk",  "seal",   "auth",  "credential", "credentials", "passphrase", "apikey", "privatekey"};
// Last words that say a name's value is about a secret, not the secret: its
// name, where it is kept, its kind, size or lifetime, a setting of how it
// is used ("API_KEY_NAME", "STORAGE_KEY_PREFIX", "PASSWORD_FILE",
// "SSH_AUTH_SOCK", "TOKEN_URL", "auth_type", "secretKeyRef",
// "--password-stdin", "credential_rules::", "tokenColorCustomizations").
constexpr std::string_view kDescriptorWordsList[] = {
    "id",        "ids",       "name",       "names",    "prefix",     "suffix",   "path",     "paths",
    "file",      "files",     "filename",   "dir",      "directory",  "folder",   "url",      "urls",
    "uri",       "endpoint",  "host",       "hostname", "server",     "domain",   "port",     "type",
    "kind",      "size",      "length",     "len",      "bits",       "count",    "format",   "algorithm",
    "alg",       "algo",      "mode",       "method",   "scheme",     "header",   "field",    "env",
    "var",       "ref",       "refs",       "version",  "expiry",     "expires",  "expiration", "ttl",
    "timeout",   "lifetime",  "enabled",    "disabled", "required",   "location", "provider", "backend",
    "backends",  "model",     "strategy",   "policy",   "sock",       "socket",   "label",    "hint",
    "rotation",  "source",    "manager",    "bindings", "binding",    "map",      "mapping",  "class",
    "pattern",   "regex",     "validators", "hashers",  "attribute",  "column",   "table",    "index",
    "usage",     "limit",     "min",        "max",      "arn",        "region",   "store",    "vault",
    "value",     "values",    "rule",       "rules",    "stdin",      "color",    "colors",   "customizations"};
// Words before "key" that make it a key of a table, an index, a cache, a
// keyboard or a public key, not a secret ("primary_key", "sortKey",
// "public_key", "HostKey").
constexpr std::string_view kKeptKeyQualifiersList[] = {
    "public",  "pub",    "primary", "foreign",  "unique",    "sort",    "partition", "range",
    "hash",    "row",    "cluster", "composite", "natural",  "surrogate", "cache",   "hot",
    "shortcut", "routing", "idempotency", "object", "dict",   "map",     "lookup",    "group",
    "index",   "message", "event",  "translation", "i18n",   "label",   "state",     "query",
    "host",    "storage", "local"};
// Words glued before a secret word into one ("requirepass", "masterauth",
// "bindpw", "rootpw", "presharedkey"), split apart by `keyWords`; each glued
// word is one a configuration file writes so.
constexpr std::string_view kGluedWordsList[] = {
    "require", "master", "preshared", "hmac", "root", "admin", "bind", "db",    "user",
    "auth",    "smtp",   "mail",      "ldap", "shared", "priv", "sign", "unseal", "recovery",
    "license", "client", "store",     "key",  "access", "refresh", "session"};
// The secret words a glued word may end in.
constexpr std::string_view kGlueableSecretWordsList[] = {"pass", "pw", "pwd", "auth", "key", "psk", "token",
                                                         "secret", "password"};

}  // namespace

constinit const Words kSecretWords = kSecretWordsList;
constinit const Words kSecretWordsAfterAnother = kSecretWordsAfterAnotherList;
constinit const Words kLineWords = kLineWordsList;
constinit const Words kSecretEndings = kSecretEndingsList;
constinit const Words kSecretPairs = kSecretPairsList;
constinit const Words kTrailingWords = kTrailingWordsList;
constinit const Words kReadableNames = kReadableNamesList;
constinit const Words kWeakSecretWords = kWeakSecretWordsList;
constinit const Words kSecretWordsAnywhere = kSecretWordsAnywhereList;
constinit const Words kDescriptorWords = kDescriptorWordsList;
constinit const Words kKeptKeyQualifiers = kKeptKeyQualifiersList;

namespace {

constinit const Words kGluedWords = kGluedWordsList;
constinit const Words kGlueableSecretWords = kGlueableSecretWordsList;

// `word` (lower case) as a glued word and a secret word ("requirepass" ->
// "require", "pass"), when it is one; the secret word alone stays as it is.
void pushSplitGlued(std::string&& word, std::vector<std::string>& words) {
    for (std::string_view glued : kGluedWords) {
        if (word.size() <= glued.size() || !word.starts_with(glued)) continue;
        const std::string_view rest = std::string_view(word).substr(glued.size());
        if (!among(rest, kGlueableSecretWords)) continue;
        words.emplace_back(glued);
        words.emplace_back(rest);
        return;
    }
    words.push_back(std::move(word));
}

}  // namespace

// A key's words, lower case: split at "_", "-", ".", a space, and where a
// capital follows a small letter or digit ("clientSecret"); a word glued to
// a secret word is split too ("requirepass": "require", "pass").
std::vector<std::string> keyWords(std::string_view key) {
    std::vector<std::string> words;
    std::string current;
    char previous = 0;
    for (char c : key) {
        if (c == '_' || c == '-' || c == '.' || c == ' ') {
            if (!current.empty()) pushSplitGlued(std::move(current), words);
            current.clear();
        } else {
            const bool capital = isAsciiUpper(c);
            const bool afterSmall = isAsciiLower(previous) || isAsciiDigit(previous);
            if (capital && afterSmall && !current.empty()) {
                pushSplitGlued(std::move(current), words);
                current.clear();
            }
            current.push_back(lowerAscii(c));
        }
        previous = c;
    }
    if (!current.empty()) pushSplitGlued(std::move(current), words);
    return words;
}

namespace {

// Whether a name's last word (or last two) names a secret. "tokens",
// "author", "authority" or "tokenCount" name none.
SecretKey namedSecret(const std::vector<std::string>& words) {
    if (words.empty()) return SecretKey::none;
    const std::string& last = words.back();
    if (among(last, kLineWords)) return SecretKey::line;
    if (among(last, kSecretWords)) return SecretKey::word;
    if (words.size() >= 2 && among(last, kSecretWordsAfterAnother)) return SecretKey::word;
    for (std::string_view ending : kSecretEndings) {
        if (last.ends_with(ending)) return SecretKey::word;
    }
    if (words.size() >= 2 && among(words[words.size() - 2] + last, kSecretPairs)) return SecretKey::word;
    return SecretKey::none;
}

// Whether a name may name a secret at all: every name the lists above accept
// holds one of these (a cheap test before the name is split into words).
bool mayNameSecret(std::string_view key) {
    static constexpr std::array<std::string_view, 15> kParts = {"tok", "sec", "pas", "pw",   "cred",
                                                                "auth", "ses", "sid", "key", "sig",
                                                                "cook", "bear", "pat", "psk", "seal"};
    const std::string lower = lowerAscii(key);
    return std::any_of(kParts.begin(), kParts.end(),
                       [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

bool readableName(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) joined += (joined.empty() ? "" : "_") + word;
    return among(joined, kReadableNames);
}

}  // namespace

namespace {

// How a key's `words` name a secret; `words` are cut to those that judged
// it ("session_id" to "session"), or emptied when they name none.
SecretKey judgedWords(std::vector<std::string>& words) {
    if (!readableName(words)) {
        if (SecretKey kind = namedSecret(words); kind != SecretKey::none) return kind;
        // "session_id", "AWS_ACCESS_KEY_ID", "client-key-data".
        while (words.size() >= 2 && among(words.back(), kTrailingWords)) {
            words.pop_back();
            if (SecretKey kind = namedSecret(words); kind != SecretKey::none) return kind;
        }
    }
    words.clear();
    return SecretKey::none;
}

// Whether a name of two words or more holds a secret word anywhere
// ("SECRET_KEY_BASE", "HMAC_KEY", "auth_token_v2"), its last word saying
// nothing of what its value is about ("API_KEY_NAME", "TOKEN_URL" name
// none), and its "key" none of a table's or a public one ("primary_key",
// "public_key"). Whatever the other words and their order: the value judges
// the rest (such a name is weak).
bool namedAnywhere(const std::vector<std::string>& words) {
    if (words.size() < 2 || among(words.back(), kDescriptorWords) || readableName(words)) return false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!among(words[i], kSecretWordsAnywhere)) continue;
        if (words[i] == "key" && i > 0 && among(words[i - 1], kKeptKeyQualifiers)) continue;
        return true;
    }
    return false;
}

}  // namespace

SecretKey secretKey(std::string_view key) {
    if (!mayNameSecret(key)) return SecretKey::none;
    std::vector<std::string> words = keyWords(key);
    if (const SecretKey kind = judgedWords(words); kind != SecretKey::none) return kind;
    // Words apart by spaces are prose or markup ("<add key=", "the key
    // is"): only their last words judge them.
    if (key.find(' ') != std::string_view::npos) return SecretKey::none;
    words = keyWords(key);
    return namedAnywhere(words) ? SecretKey::word : SecretKey::none;
}

bool weakSecretName(const std::vector<std::string>& words) {
    std::vector<std::string> judged = words;
    if (judgedWords(judged) == SecretKey::none) return namedAnywhere(words);
    const std::string& last = judged.back();
    return among(last, kWeakSecretWords) ||
           (judged.size() >= 2 && among(judged[judged.size() - 2] + last, kWeakSecretWords));
}

}  // namespace velmora::credential_redaction::detail
