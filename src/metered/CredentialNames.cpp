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
//   holds several words). A name is split into words (`keyWords`); its last
//   word, or its last two written as one, is judged; "id", "key", "value",
//   "data" and "json" at the end are read past; the names of
//   `kReadableNames` are none. `weakSecretName`: whether the words that
//   judged it are those of a name that names a secret only sometimes
//   (`kWeakSecretWords`).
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
// ("--oauth2-bearer X").
constexpr std::string_view kSecretWordsList[] = {
    "token", "secret",    "password", "passwd", "pwd",        "passphrase", "credential",
    "credentials", "auth", "session", "sess",   "sessid",     "sid",        "apikey",
    "accesskey",   "privatekey", "accountkey", "secretkey", "sig", "signature", "bearer"};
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

}  // namespace

constinit const Words kSecretWords = kSecretWordsList;
constinit const Words kSecretWordsAfterAnother = kSecretWordsAfterAnotherList;
constinit const Words kLineWords = kLineWordsList;
constinit const Words kSecretEndings = kSecretEndingsList;
constinit const Words kSecretPairs = kSecretPairsList;
constinit const Words kTrailingWords = kTrailingWordsList;
constinit const Words kReadableNames = kReadableNamesList;
constinit const Words kWeakSecretWords = kWeakSecretWordsList;

// A key's words, lower case: split at "_", "-", ".", a space, and where a
// capital follows a small letter or digit ("clientSecret").
std::vector<std::string> keyWords(std::string_view key) {
    std::vector<std::string> words;
    std::string current;
    char previous = 0;
    for (char c : key) {
        if (c == '_' || c == '-' || c == '.' || c == ' ') {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            const bool capital = isAsciiUpper(c);
            const bool afterSmall = isAsciiLower(previous) || isAsciiDigit(previous);
            if (capital && afterSmall && !current.empty()) {
                words.push_back(std::move(current));
                current.clear();
            }
            current.push_back(lowerAscii(c));
        }
        previous = c;
    }
    if (!current.empty()) words.push_back(std::move(current));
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
    static constexpr std::array<std::string_view, 13> kParts = {"tok", "sec", "pas", "pw",  "cred", "auth", "ses",
                                                                "sid", "key", "sig", "cook", "bear", "pat"};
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

}  // namespace

SecretKey secretKey(std::string_view key) {
    if (!mayNameSecret(key)) return SecretKey::none;
    std::vector<std::string> words = keyWords(key);
    return judgedWords(words);
}

bool weakSecretName(const std::vector<std::string>& words) {
    // Most names hold no weak word at all: ruled out without a copy.
    const auto weakAt = [&](std::size_t i) {
        return std::any_of(kWeakSecretWords.begin(), kWeakSecretWords.end(), [&](std::string_view weak) {
            return weak == words[i] || (i + 1 < words.size() && weak.size() == words[i].size() + words[i + 1].size() &&
                                        weak.starts_with(words[i]) && weak.ends_with(words[i + 1]));
        });
    };
    bool any = false;
    for (std::size_t i = 0; i < words.size() && !any; ++i) any = weakAt(i);
    if (!any) return false;
    std::vector<std::string> judged = words;
    if (judgedWords(judged) == SecretKey::none) return false;
    const std::string& last = judged.back();
    return among(last, kWeakSecretWords) ||
           (judged.size() >= 2 && among(judged[judged.size() - 2] + last, kWeakSecretWords));
}

}  // namespace velmora::credential_redaction::detail
