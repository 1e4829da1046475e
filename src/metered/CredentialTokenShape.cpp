// Credentials recognised by their shape (see CredentialTokenShape.h).
//
// A run is a maximal stretch of letters, digits and the separators "_", "-"
// and "."; its segments are what the separators part. A run is a token when:
//
//  1. Prefixed: its first segment is a short prefix (2 to 12 letters and
//     digits, beginning with a letter), up to three more short segments may
//     follow ("mdb_sa_sk_", "pk_1234_", "pat-na1-"), and then comes a body:
//     the first segment of 13 characters or more, or a UUID. The body is read
//     as groups of segments that ordinary words part ("docker-<hex>.scope",
//     "systemd-private-<hex>-colord.service-Ab3XyZ": the words "colord" and
//     "service" part the hexadecimal from the short tail). A group is strong
//     when it is random (below) and long (kMinBody, or kMinBodyMarked after a
//     kind word of the prefix: "pat", "sk", read from the rule table), and
//     mixes capitals, small letters and digits, or one case of letters
//     beyond "a"-"f" and digits, or capitals and small letters about as many
//     of each. Identifiers that services hand out and that are no secrets
//     (message and tool-call ids of model providers, "msg_01" and 22,
//     "toolu_01" and 22, "call_" and 24, "chatcmpl-" and 29, also behind this
//     application's "public-"; payment objects' ids, "pi_3" and 23) have
//     bodies of at most 29: kMinBody is above them, and the secrets of
//     vendors no rule names have 32 or more. A group that is only
//     hexadecimal or a UUID is weak: container and unit names carry them
//     ("docker-<64 hex>.scope", "vte-spawn-<uuid>.scope"), so a weak body
//     counts only after a kind word ("pat-na1-<uuid>").
//  2. Alone: no separator, kMinAlone to kMaxAlone characters, capitals and
//     small letters (each at least kAloneClassShare of it) and digits, or
//     capitals and small letters about as many of each; random; not base64
//     text: not beside "+", "/" or "=", not after "base64," or a digest's
//     name ("SHA256:" of an SSH fingerprint, "h1:" of a Go sum), not the
//     start of an SSH or DER structure ("AAAA"), and not a line of a block of
//     base64 lines (a certificate's).
//  3. Assigned to a vendor's name: the run, whole, is a UUID, hexadecimal of
//     kMinVendorValue or more, or random and strong as above (kMinVendorValue
//     or more), and the name before it ("NAME=", "NAME: ", "\"NAME\": \"", with
//     any quotes) holds a vendor's word and does not end in an identifier's
//     word ("GITHUB_SHA", "HEROKU_APP_ID" and "HEROKU_SLUG_COMMIT" name no
//     secret).
// Digest names as a prefix ("sha512-<base64>" of an npm integrity) make no
// token. Public identifiers that look random are no tokens:
//  - an address that carries its own check, Base58Check of a version byte and
//    a 20-byte hash (a Bitcoin, Litecoin or Tron address): its checksum, the
//    first four bytes of SHA-256 twice, is verified, so a token passes for one
//    about once in four billion (a private key in the same encoding, WIF,
//    decodes to 37 or 38 bytes and stays a token);
//  - a base58 public key of 32 bytes (a Solana program's or account's id)
//    after a word that names one on its line ("Program", "address",
//    "pubkey", "mint", "owner"), in an explorer's address path, or in
//    "PublicKey(...)"/"declare_id!(...)": without such a word it stays a token
//    (a random 43- or 44-character token is base58 of 32 bytes about one
//    time in twenty);
//  - the value of a name whose last word is an identifier's ("REQUEST_ID",
//    "SPREADSHEET_ID", "program_id"), the names' own rules judge names that
//    name secrets ("SESSION_ID", "AWS_ACCESS_KEY_ID");
//  - a path segment or query value of a web address that names a document
//    the address opens (`kDocumentWords`: the segment after "/d/" or
//    "/folders/", the value of "list=" or "v="), whose id stands in its
//    address wherever it is shared;
//  - a line of base64 right before a PEM or PGP block's end ("-----END",
//    or a PGP checksum line "=AbCd"), as an alone run beside a line of a
//    block is.
//
// Random: the text's letters-and-digits, n of them, from an alphabet of k
// (10 digits; 26 small letters, or 6 when all are "a"-"f"; the same for
// capitals) must have (a) an empirical entropy of at least kEntropyShare x
// log2(min(n, k)) bits per character, and (b) a share of its neighbouring
// pairs in different classes (small letter, capital, digit) of at least
// kTransitions3 (three classes), kTransitionsCase (capitals and small
// letters) or kTransitions2 (one case and digits). Drawn 20,000 times per
// alphabet and length from 16 to 64, the lowest thousandth of the entropy of
// 62-character text is 0.80 x log2(n), of 36-character text 0.75 x, and of
// the transitions 0.20 to 0.41 (three classes) and 0 to 0.19 (two): the
// thresholds sit below them, so that uniformly drawn bodies pass unrecognised
// about once in fifty thousand (tests/metered/CredentialTokenShapeTest.cpp
// measures it), while an identifier of words ("kMaxStartupStages",
// "callFailedOnTheSystemAt") has no digits and a capital a word, or few
// transitions between long runs of small letters. Tuned against
// tests/metered/ordinary-text, where the rule changes no line.
//
// Cost: one pass forward; a run is judged on at most kMaxRun bytes (a longer
// run is no token: a blob or a chain of names) and each byte of it a bounded
// number of times; the name before a value is looked for at most
// kMaxNameBack bytes back, the lines beside an alone run at most
// kNeighbourLine bytes away, a webhook's path at most kMaxHookPath bytes
// ahead, an encoded key at most kMaxEncodedKey bytes ahead (past that the key
// is cut there and redacted up to there), the words naming a public key at
// most kMaxNameBack bytes back; a base58 run is decoded only when it is as
// long as an address or a key (at most 44 characters), and whether a run
// stands in a web address is known from the pass itself (where the last
// "://" was, no look-back); the pass then goes on past what it read.
#include "metered/CredentialTokenShape.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "base/Crypto.h"
#include "base/Unicode.h"
#include "metered/CredentialRedactor.h"
#include "metered/CredentialRuleData.h"

namespace velmora::credential_shape {

namespace {

// --- Thresholds and bounds ------------------------------------------------------

constexpr std::size_t kMaxRun = 512;
// A prefix: at most this many segments, each of at most this many characters
// ("xsmtpsib" has 8).
constexpr std::size_t kMaxPrefixSegments = 4;
constexpr std::size_t kMaxPrefixSegment = 12;
// Runs of more segments than this are chains of names, not tokens.
constexpr std::size_t kMaxSegments = 32;
constexpr std::size_t kMinBody = 32;
constexpr std::size_t kMinBodyMarked = 20;
constexpr std::size_t kMinAlone = 32;
// PEM and MIME write base64 in lines of 64 and 76 characters: a run that long
// is such a line.
constexpr std::size_t kMaxAlone = 63;
// Pusher's secrets, the shortest of the random values kept in variables, have
// 20 hexadecimal characters.
constexpr std::size_t kMinVendorValue = 20;
// A segment this long is judged for randomness on its own (shorter ones are
// too short for the figures to say much): a hexadecimal digest beside a
// random tail is judged as the two it is, and a body of segments too short
// for that is judged whole.
constexpr std::size_t kJudgedSegment = 20;
constexpr double kEntropyShare = 0.70;
constexpr double kTransitions3 = 0.25;
constexpr double kTransitions2 = 0.05;
// Capitals and small letters alone (no digits): random text changes case at
// about half its pairs, less after a prefix of capitals glued to it (drawn
// bodies of "AKID" and 32 letters that changed case at 0.26 to 0.34 of them
// passed unrecognised at 0.35); names of words change at the capital of
// each word, and have too few capitals for kCapitalShare whatever their
// changes.
constexpr double kTransitionsCase = 0.25;
constexpr double kCapitalShare = 0.3;
// A run alone holds at least this share of capitals and of small letters
// (random text of 62 characters: 0.42 each, below 0.10 in fewer than one in
// ten thousand of 32 characters; "AC" before 32 hexadecimal digits: 0.06).
constexpr double kAloneClassShare = 0.10;
// A webhook's path segment is a credential when it is this long and holds
// letters and digits (an id of a hook is digits alone, a kind a word).
constexpr std::size_t kMinHookSegment = 8;
// Look-behind and look-ahead bounds (bytes).
constexpr std::size_t kMaxNameBack = 64;
constexpr std::size_t kMaxOperatorBack = 8;
constexpr std::size_t kNeighbourLine = 48;
constexpr std::size_t kMaxHookPath = 1024;
constexpr std::size_t kMaxEncodedKey = 64 * 1024;
// The base64 characters decoded to read an encoded PEM block's first line
// (48 bytes: "-----BEGIN ENCRYPTED PRIVATE KEY-----" has 37).
constexpr std::size_t kEncodedHeader = 64;
constexpr std::string_view kEncodedBegin = "LS0tLS1CRUdJTi";  // base64 of "-----BEGI"
// How a PEM or PGP block's last line begins.
constexpr std::string_view kBlockEnd = "-----END ";

// Digest names: a prefix of a digest ("sha512-" of an integrity, "sha256:"),
// never of a token.
constexpr std::array<std::string_view, 10> kDigests = {"sha1", "sha224", "sha256",  "sha384",  "sha512",
                                                       "sha3", "md5",    "blake2b", "blake2s", "h1"};
// A name whose last word is one of these holds an identifier, not a secret,
// whatever vendor it names.
constexpr std::array<std::string_view, 17> kIdentifierWords = {
    "id",  "ids",     "uuid",     "guid",  "sha",    "hash",   "digest", "commit",  "rev",
    "ref", "version", "checksum", "build", "number", "region", "name",   "revision"};
// Words that say the base58 key after them is public: an on-chain
// program's or account's id ("Program <id> invoke", "Program Id: <id>",
// "address", "pubkey", "mint", "owner"), and the constructors and macros
// that declare one ("new PublicKey(\"<id>\")", "declare_id!(\"<id>\")").
constexpr std::array<std::string_view, 14> kPublicKeyWords = {
    "program", "programs", "address", "addresses", "pubkey", "publickey", "mint",
    "owner",   "account",  "accounts", "wallet",   "authority", "declare", "recipient"};
// A path segment before a document's id in its address ("/spreadsheets/d/<id>",
// "/drive/folders/<id>", "/playlist/<id>"), or a query's name whose value
// is one ("?list=<id>", "?v=<id>").
constexpr std::array<std::string_view, 12> kDocumentWords = {
    "d", "e", "folders", "file", "document", "spreadsheets", "presentation", "playlist", "list", "v", "album", "embed"};
// Last words of a name whose value is an identifier, never a secret, however
// random it looks ("REQUEST_ID", "SPREADSHEET_ID", "parent_hash"). A name
// that names a secret though ("SESSION_ID", "AWS_ACCESS_KEY_ID") is the
// names' rules' to judge, and they still do.
constexpr std::array<std::string_view, 12> kIdentifierValueWords = {
    "id", "ids", "uuid", "guid", "sha", "hash", "digest", "commit", "rev", "ref", "revision", "checksum"};
// Ordinary words among the rule table's keywords (its rows for protocol
// transcripts, webhook hosts, tools' options): no vendor, no kind of token.
constexpr std::array<std::string_view, 20> kOrdinaryWords = {
    "access", "bearer",  "conn", "false", "file",   "hooks", "identified", "jdbc", "local", "login",
    "office", "private", "prod", "putty", "setenv", "test",  "true",       "unix", "user",  "webhook"};

// --- Characters ---------------------------------------------------------------------

// The redactor's own character classes and word tables
// (metered/CredentialRedactor.h), under this file's short names.
using credential_redaction::detail::among;
using credential_redaction::detail::keyWords;
using credential_redaction::detail::lowerAscii;
constexpr auto isLower = credential_redaction::detail::isAsciiLower;
constexpr auto isUpper = credential_redaction::detail::isAsciiUpper;
constexpr auto isDigit = credential_redaction::detail::isAsciiDigit;
constexpr auto isLetter = credential_redaction::detail::isAsciiLetter;
constexpr auto isAlnum = credential_redaction::detail::isAsciiAlnum;
bool isSeparator(char c) { return c == '_' || c == '-' || c == '.'; }
// Letters, digits and separators: a key's characters.
constexpr auto isRunChar = credential_redaction::detail::isKeyCharacter;
bool isBase64(char c) { return isAlnum(c) || c == '+' || c == '/' || c == '='; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool amongSorted(std::string_view word, const std::vector<std::string>& words) {
    return std::binary_search(words.begin(), words.end(), word, std::less<>());
}

// --- Randomness -------------------------------------------------------------------------

// What the letters and digits of a text are made of.
struct Makeup {
    std::size_t n = 0;
    bool small = false;
    bool capital = false;
    bool digit = false;
    bool smallBeyondHex = false;    // a small letter past "f"
    bool capitalBeyondHex = false;  // a capital past "F"
    std::size_t transitions = 0;    // neighbouring pairs of different classes
    std::size_t capitals = 0;
    std::size_t smalls = 0;
    std::array<std::uint16_t, 128> counts{};
    int lastClass = -1;

    void add(char c) {
        const int cls = isLower(c) ? 0 : isUpper(c) ? 1 : 2;
        small = small || cls == 0;
        capital = capital || cls == 1;
        capitals += cls == 1 ? 1 : 0;
        smalls += cls == 0 ? 1 : 0;
        digit = digit || cls == 2;
        smallBeyondHex = smallBeyondHex || (cls == 0 && c > 'f');
        capitalBeyondHex = capitalBeyondHex || (cls == 1 && c > 'F');
        if (lastClass >= 0 && cls != lastClass) ++transitions;
        lastClass = cls;
        ++counts[static_cast<unsigned char>(c)];
        ++n;
    }

    int classes() const { return int(small) + int(capital) + int(digit); }
    bool hexOnly() const { return !smallBeyondHex && !capitalBeyondHex && !(small && capital); }
    // Capitals, small letters and digits; or one case of letters beyond the
    // hexadecimal ones and digits; or capitals and small letters about as
    // many of each (kCapitalShare: a name of words has a capital a word).
    bool strongMix() const {
        if (small && capital && digit) return true;
        if (small && capital) {
            const double share = static_cast<double>(capitals) / static_cast<double>(n);
            return share >= kCapitalShare && share <= 1 - kCapitalShare;
        }
        return digit && classes() == 2 && (smallBeyondHex || capitalBeyondHex);
    }

    std::size_t alphabet() const {
        std::size_t k = 0;
        if (digit) k += 10;
        if (small) k += smallBeyondHex ? 26 : 6;
        if (capital) k += capitalBeyondHex ? 26 : 6;
        return k;
    }

    double entropy() const {
        double sum = 0;
        for (std::uint16_t count : counts) {
            if (count > 0) sum += count * std::log2(static_cast<double>(count));
        }
        return std::log2(static_cast<double>(n)) - sum / static_cast<double>(n);
    }

    bool random() const {
        if (n < 2) return false;
        const double most = std::log2(static_cast<double>(std::min(n, alphabet())));
        if (entropy() < kEntropyShare * most) return false;
        const double share = static_cast<double>(transitions) / static_cast<double>(n - 1);
        if (classes() == 3) return share >= kTransitions3;
        if (small && capital) return share >= kTransitionsCase;
        if (classes() == 2) return share >= kTransitions2;
        return true;
    }
};

Makeup makeupOf(std::string_view text) {
    Makeup makeup;
    for (char c : text) {
        if (isAlnum(c)) makeup.add(c);
    }
    return makeup;
}

// --- Base58 ------------------------------------------------------------------------

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// `text` decoded from base58 (leading "1"s are zero bytes); none when a
// character is not base58's or it holds more than `most` bytes.
std::optional<std::string> base58Decoded(std::string_view text, std::size_t most) {
    std::string bytes;  // big-endian, without the leading zeros
    for (char c : text) {
        const std::size_t digit = kBase58.find(c);
        if (digit == std::string_view::npos) return std::nullopt;
        unsigned carry = static_cast<unsigned>(digit);
        for (std::size_t k = bytes.size(); k-- > 0;) {
            carry += 58u * static_cast<unsigned char>(bytes[k]);
            bytes[k] = static_cast<char>(carry & 0xFF);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.insert(bytes.begin(), static_cast<char>(carry & 0xFF));
            carry >>= 8;
        }
        if (bytes.size() > most) return std::nullopt;
    }
    std::size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == '1') ++zeros;
    if (zeros + bytes.size() > most) return std::nullopt;
    return std::string(zeros, '\0') + bytes;
}

// A Base58Check address: a version byte and a 20-byte hash, then the first
// four bytes of SHA-256 of SHA-256 of them.
bool base58CheckAddress(std::string_view run) {
    constexpr std::size_t kAddress = 25;
    if (run.size() < 26 || run.size() > 35) return false;
    const auto bytes = base58Decoded(run, kAddress);
    if (!bytes || bytes->size() != kAddress) return false;
    const std::string_view body = std::string_view(*bytes).substr(0, kAddress - 4);
    return crypto::sha256(crypto::sha256(body)).substr(0, 4) == bytes->substr(kAddress - 4);
}

// Whether `run` is base58 of a 32-byte key (an Ed25519 public key).
bool base58Key(std::string_view run) {
    constexpr std::size_t kKey = 32;
    if (run.size() < 32 || run.size() > 44) return false;
    const auto bytes = base58Decoded(run, kKey);
    return bytes && bytes->size() == kKey;
}

// Whether `segments` (views into one run) are a UUID: 8-4-4-4-12 hex.
bool isUuid(const std::vector<std::string_view>& segments, std::size_t from, std::size_t count) {
    static constexpr std::array<std::size_t, 5> kLengths = {8, 4, 4, 4, 12};
    if (count != 5 || from + 5 > segments.size()) return false;
    for (std::size_t k = 0; k < 5; ++k) {
        const std::string_view segment = segments[from + k];
        if (segment.size() != kLengths[k] || !std::all_of(segment.begin(), segment.end(), isHex)) return false;
    }
    return true;
}

// A word that parts a token's body: letters only, at least three, written as
// a word is ("colord", "Terminal", "SCOPE"), or a file's extension at the end.
bool isWord(std::string_view segment, bool last) {
    if (segment.empty() || !std::all_of(segment.begin(), segment.end(), isLetter)) return false;
    if (last && segment.size() <= 2) return true;
    if (segment.size() < 3) return false;
    const bool rest = std::all_of(segment.begin() + 1, segment.end(), isLower);
    const bool allCapitals = std::all_of(segment.begin(), segment.end(), isUpper);
    return rest || allCapitals;
}

// --- Words read from the rule table --------------------------------------------------

struct Words {
    std::vector<std::string> vendors;
    std::vector<std::string> markers;
};

// The letter runs of a keyword ("bedrock-api-key-" -> bedrock, api, key).
std::vector<std::string> letterRuns(std::string_view keyword) {
    std::vector<std::string> runs;
    std::string current;
    for (char c : keyword) {
        if (isLetter(c)) {
            current.push_back(lowerAscii(c));
        } else if (!current.empty()) {
            runs.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) runs.push_back(std::move(current));
    return runs;
}

const Words& words() {
    static const Words built = [] {
        const credential_rules::RuleData& data = credential_rules::ruleData();
        std::set<std::string, std::less<>> known(data.nameWords.begin(), data.nameWords.end());
        known.insert(data.lastWords.begin(), data.lastWords.end());
        std::set<std::string> vendors;
        std::map<std::string, std::set<std::string>> kinds;  // kind word -> the keywords it ends
        for (const std::vector<std::string>& row : data.keywords) {
            for (const std::string& keyword : row) {
                const std::vector<std::string> runs = letterRuns(keyword);
                // A vendor: a word of four letters or more that is not one
                // of the words that judge names or an ordinary word.
                for (const std::string& run : runs) {
                    if (run.size() >= 4 && !known.count(run) && !among(run, kOrdinaryWords)) vendors.insert(run);
                }
                // A kind: the last segment of a prefix that ends in a
                // separator ("github_pat_", "sm_pat_", "sk_prod_").
                if (!runs.empty() && !keyword.empty() && isSeparator(keyword.back()) && runs.back().size() >= 2) {
                    const std::string_view before = std::string_view(keyword).substr(0, keyword.size() - 1);
                    if (before.ends_with(runs.back())) kinds[runs.back()].insert(keyword);
                }
            }
        }
        Words out;
        out.vendors.assign(vendors.begin(), vendors.end());
        // A kind that two prefixes share is a kind of credential, not one
        // vendor's name for its product.
        for (const auto& [kind, keywords] : kinds) {
            if (keywords.size() >= 2 && !among(kind, kOrdinaryWords)) out.markers.push_back(kind);
        }
        return out;
    }();
    return built;
}

// Whether a name's words ("HEROKU_X", "herokuApiThing", "discord.hook")
// hold a vendor's word, and its last word is no identifier's.
bool namesVendor(std::string_view name) {
    const std::vector<std::string> parts = keyWords(name);
    if (parts.empty() || among(parts.back(), kIdentifierWords)) return false;
    const std::vector<std::string>& vendors = words().vendors;
    return std::any_of(parts.begin(), parts.end(), [&](const std::string& part) { return amongSorted(part, vendors); });
}

// Whether `value`, whole, is a random token: a UUID, hexadecimal of
// kMinVendorValue or more, or letters and digits that are strong and random.
bool tokenValue(std::string_view value) {
    if (value.size() < kMinVendorValue || value.size() > kMaxRun) return false;
    if (!std::all_of(value.begin(), value.end(), isRunChar)) return false;
    std::vector<std::string_view> segments;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || isSeparator(value[i])) {
            segments.push_back(value.substr(from, i - from));
            from = i + 1;
        }
    }
    if (isUuid(segments, 0, segments.size())) return true;
    const Makeup makeup = makeupOf(value);
    if (makeup.n < kMinVendorValue || makeup.n * 10 < value.size() * 9) return false;  // mostly separators
    if (makeup.hexOnly() && makeup.digit && (makeup.small || makeup.capital) && segments.size() == 1) {
        return makeup.random();
    }
    return makeup.strongMix() && makeup.random();
}

// --- The pass --------------------------------------------------------------------------

class Scanner {
public:
    Scanner(std::string_view text, std::vector<Span>& spans) : text_(text), n_(text.size()), spans_(spans) {}

    void run() {
        std::size_t i = 0;
        while (i < n_) {
            const char c = text_[i];
            if (c == '/') {
                if (i >= 2 && text_[i - 1] == '/' && text_[i - 2] == ':') address_ = i + 1;
                i = afterSlash(i);
            } else if (isRunChar(c)) {
                if (c == 'L') {
                    if (const std::size_t end = encodedKey(i); end > i) {
                        i = end;
                        continue;
                    }
                }
                std::size_t end = i;
                while (end < n_ && isRunChar(text_[end])) ++end;
                judgeRun(i, end);
                i = end;
            } else {
                if (credential_redaction::detail::isAsciiSpace(c) || credential_redaction::detail::isQuote(c)) {
                    address_ = std::string_view::npos;
                }
                ++i;
            }
        }
    }

private:
    char at(std::size_t i) const { return i < n_ ? text_[i] : '\0'; }
    char before(std::size_t i) const { return i > 0 ? text_[i - 1] : '\0'; }

    void add(std::size_t start, std::size_t end) {
        if (end > start) spans_.push_back({start, end});
    }

    // --- Runs

    void judgeRun(std::size_t start, std::size_t end) {
        while (end > start && isSeparator(text_[end - 1])) --end;  // a sentence's full stop
        const std::size_t size = end - start;
        if (size < kMinVendorValue || size > kMaxRun) return;
        if (isSeparator(text_[start])) return;  // "_ZN..." of a mangled name, ".hidden", "--option"
        const std::string_view run = text_.substr(start, size);
        std::vector<std::string_view> segments;
        std::size_t from = 0;
        for (std::size_t i = 0; i <= size; ++i) {
            if (i == size || isSeparator(run[i])) {
                if (i > from) segments.push_back(run.substr(from, i - from));
                from = i + 1;
                if (segments.size() > kMaxSegments) return;
            }
        }
        if (publicIdentifier(start, end, segments.size())) return;
        const bool token = segments.size() == 1 ? alone(start, end) : prefixed(segments);
        if ((token && !assignedToIdentifier(start)) || assignedToVendor(start, run)) add(start, end);
    }

    // Whether the run [start, end) of `segments` segments is a public
    // identifier: an address with a valid check, a base58 public key where
    // a word names one, or a document's id in its address.
    bool publicIdentifier(std::size_t start, std::size_t end, std::size_t segments) const {
        const std::string_view run = text_.substr(start, end - start);
        if (segments == 1 && (base58CheckAddress(run) || (base58Key(run) && afterPublicKeyWord(start)))) return true;
        return inDocumentAddress(start);
    }

    // Whether one of the last words before `start` on its line (at most
    // kMaxNameBack bytes back) names a public key ("Program", "address",
    // "PublicKey", "declare_id").
    bool afterPublicKeyWord(std::size_t start) const {
        const std::size_t floor = start > kMaxNameBack ? start - kMaxNameBack : 0;
        std::size_t i = start;
        constexpr int kWordsBack = 3;
        for (int word = 0; word < kWordsBack; ++word) {
            while (i > floor && !isRunChar(text_[i - 1]) && !credential_redaction::detail::isLineEnd(text_[i - 1])) --i;
            const std::size_t wordEnd = i;
            while (i > floor && isRunChar(text_[i - 1])) --i;
            if (i == wordEnd) return false;
            for (const std::string& part : keyWords(text_.substr(i, wordEnd - i))) {
                if (among(part, kPublicKeyWords)) return true;
            }
        }
        return false;
    }

    // Whether the run at `start` is a path segment of a web address after
    // one of `kDocumentWords` ("/spreadsheets/d/<id>"), or the value of a
    // query's name that is one ("?list=<id>").
    bool inDocumentAddress(std::size_t start) const {
        const char mark = before(start);
        if (mark != '/' && mark != '=') return false;
        std::size_t i = start - 1;
        const std::size_t wordEnd = i;
        while (i > 0 && wordEnd - i <= 16 && isAlnum(text_[i - 1])) --i;
        const std::string word = lowerAscii(text_.substr(i, wordEnd - i));
        if (word.empty() || !among(word, kDocumentWords)) return false;
        if (mark == '=' && (i == 0 || (text_[i - 1] != '?' && text_[i - 1] != '&'))) return false;
        // In a web address: its "://" before, with no white space or quote
        // between, at most kMaxHookPath bytes back.
        return address_ != std::string_view::npos && address_ <= i && i - address_ <= kMaxHookPath;
    }

    // Whether the run at `start` is the value of a name whose last word is
    // an identifier's ("REQUEST_ID", "spreadsheetId", "parent_hash").
    bool assignedToIdentifier(std::size_t start) const {
        const std::vector<std::string> parts = keyWords(nameBefore(start));
        return !parts.empty() && among(parts.back(), kIdentifierValueWords);
    }

    bool prefixed(const std::vector<std::string_view>& segments) const {
        const std::string_view first = segments.front();
        if (first.size() < 2 || first.size() > kMaxPrefixSegment || !isLetter(first.front())) return false;
        if (!std::all_of(first.begin(), first.end(), isAlnum)) return false;
        if (among(lowerAscii(first), kDigests)) return false;
        // Where the body begins: the first long segment, or a UUID.
        std::size_t body = 0;
        for (std::size_t k = 1; k < segments.size() && k <= kMaxPrefixSegments; ++k) {
            if (segments[k].size() > kMaxPrefixSegment || isUuid(segments, k, segments.size() - k) ||
                (segments.size() - k > 5 && isUuid(segments, k, 5) && isWord(segments[k + 5], true))) {
                body = k;
                break;
            }
        }
        const std::vector<std::string>& markers = words().markers;
        if (body != 0) {
            bool marked = false;
            for (std::size_t k = 0; k < body && !marked; ++k) {
                marked = amongSorted(lowerAscii(segments[k]), markers);
            }
            // A UUID after the prefix (and nothing but an extension after it).
            if (isUuid(segments, body, std::min<std::size_t>(5, segments.size() - body))) {
                return marked &&
                       (segments.size() == body + 5 || (segments.size() == body + 6 && isWord(segments.back(), true)));
            }
            if (strongGroup(segments, body, marked ? kMinBodyMarked : kMinBody, marked)) return true;
        }
        // A body of URL-safe base64 holds "-" and "_" of its own, which may
        // part it into segments no longer than a prefix's, or put short ones
        // before its first long one ("acme_Ab3-x_Kq9zP2mN7rTwQ5eR8yU1..."):
        // read it from just past the prefix's first segment, and only as
        // base64's capitals and small letters (names of one case glue a
        // word to hexadecimal: "pod<uuid with _>", "overlay2-<hex>").
        if (body == 1) return false;
        const bool marked = amongSorted(lowerAscii(first), markers);
        return strongGroup(segments, 1, marked ? kMinBodyMarked : kMinBody, marked, true);
    }

    // Whether one of the groups of segments from `from` on, parted by words,
    // is a strong body (or a weak one after a kind word).
    static bool strongGroup(const std::vector<std::string_view>& segments, std::size_t from, std::size_t least,
                            bool marked, bool bothCases = false) {
        std::size_t k = from;
        while (k < segments.size()) {
            const std::size_t groupStart = k;
            while (k < segments.size() && !isWord(segments[k], k + 1 == segments.size())) ++k;
            if (k > groupStart && strongOrWeak(segments, groupStart, k, least, marked, bothCases)) return true;
            ++k;  // past the word
        }
        return false;
    }

    // Whether segments [from, to) are a strong body (or a weak one after a
    // kind word); with `bothCases`, one of capitals and small letters.
    static bool strongOrWeak(const std::vector<std::string_view>& segments, std::size_t from, std::size_t to,
                             std::size_t least, bool marked, bool bothCases) {
        if (isUuid(segments, from, to - from)) return marked;
        Makeup whole;
        bool judged = false;
        for (std::size_t k = from; k < to; ++k) {
            for (char c : segments[k]) whole.add(c);
            if (segments[k].size() >= kJudgedSegment) {
                if (!makeupOf(segments[k]).random()) return false;
                judged = true;
            }
        }
        if (!judged && !whole.random()) return false;
        if (bothCases && !(whole.small && whole.capital)) return false;
        if (whole.hexOnly()) return marked && whole.n >= 32 && whole.digit;
        return whole.n >= least && whole.strongMix();
    }

    bool alone(std::size_t start, std::size_t end) const {
        const std::size_t size = end - start;
        if (size < kMinAlone || size > kMaxAlone) return false;
        const std::string_view run = text_.substr(start, size);
        if (run.starts_with("AAAA")) return false;  // SSH keys' and DER's length prefixes
        const char left = before(start);
        const char right = at(end);
        if (left == '+' || left == '/' || right == '+' || right == '/' || right == '=') return false;
        if (afterDigestOrData(start)) return false;
        if (inBase64Block(start, end)) return false;
        const Makeup makeup = makeupOf(run);
        // Capitals and small letters throughout, not a capital word before
        // hexadecimal ("AC" and 32 of an account's id).
        const auto share = [&](std::size_t count) {
            return static_cast<double>(count) / static_cast<double>(makeup.n);
        };
        if (share(makeup.capitals) < kAloneClassShare || share(makeup.smalls) < kAloneClassShare) return false;
        return makeup.strongMix() && makeup.random();
    }

    // Whether the run at `start` follows a digest's name and ":" / "=" / "-"
    // ("SHA256:", "h1:") or "base64,".
    bool afterDigestOrData(std::size_t start) const {
        if (start < 2) return false;
        const char mark = text_[start - 1];
        if (mark == ',') return start >= 7 && lowerAscii(text_.substr(start - 7, 6)) == "base64";
        if (mark != ':' && mark != '=' && mark != '-') return false;
        std::size_t word = start - 1;
        while (word > 0 && start - 1 - word < 8 && isAlnum(text_[word - 1])) --word;
        return among(lowerAscii(text_.substr(word, start - 1 - word)), kDigests);
    }

    // Whether the run [start, end) is a whole line beside a line of base64
    // text: a line of a certificate's or an encoded file's block.
    bool inBase64Block(std::size_t start, std::size_t end) const {
        const auto base64Line = [&](std::size_t from, std::size_t to) {
            if (to - from < kNeighbourLine) return false;
            for (std::size_t i = from; i < to; ++i) {
                if (!isBase64(text_[i])) return false;
            }
            return true;
        };
        // The line before: the kNeighbourLine bytes before its line end.
        if (start > 0 && text_[start - 1] == '\n') {
            std::size_t lineEnd = start - 1;
            if (lineEnd > 0 && text_[lineEnd - 1] == '\r') --lineEnd;
            if (lineEnd >= kNeighbourLine && base64Line(lineEnd - kNeighbourLine, lineEnd)) return true;
        }
        // The line after: its first kNeighbourLine bytes.
        std::size_t next = end;
        if (next < n_ && text_[next] == '\r') ++next;
        if (next < n_ && text_[next] == '\n') {
            ++next;
            if (next + kNeighbourLine <= n_ && base64Line(next, next + kNeighbourLine)) return true;
            // A block's end: "-----END ..." or a PGP checksum ("=AbCd").
            if (text_.substr(next, kBlockEnd.size()) == kBlockEnd) return true;
            if (at(next) == '=' && next + 5 <= n_ && std::all_of(text_.begin() + next + 1, text_.begin() + next + 5, isBase64) &&
                (next + 5 == n_ || credential_redaction::detail::isLineEnd(text_[next + 5]))) {
                return true;
            }
        }
        return false;
    }

    // Whether the run at `start` is the value of a name that holds a vendor's
    // word (`nameBefore`).
    bool assignedToVendor(std::size_t start, std::string_view run) const {
        return tokenValue(run) && namesVendor(nameBefore(start));
    }

    // The name the run at `start` is the value of: "NAME=", "NAME = ",
    // "NAME: ", "\"NAME\": \"", "NAME := ", with quotes (also escaped ones)
    // around either; empty when there is none.
    std::string_view nameBefore(std::size_t start) const {
        std::size_t i = start;
        // Never further back than the operator, blanks, quotes and name may reach.
        constexpr std::size_t kReach = kMaxOperatorBack * 2 + kMaxNameBack;
        const std::size_t floor = start > kReach ? start - kReach : 0;
        const auto skipQuote = [&] {
            if (i > floor && (text_[i - 1] == '"' || text_[i - 1] == '\'' || text_[i - 1] == '`')) {
                --i;
                while (i > floor && text_[i - 1] == '\\') --i;
            }
        };
        const auto skipBlanks = [&] {
            const std::size_t limit = i > kMaxOperatorBack ? i - kMaxOperatorBack : 0;
            while (i > std::max(floor, limit) && (text_[i - 1] == ' ' || text_[i - 1] == '\t')) --i;
        };
        skipQuote();
        skipBlanks();
        if (i <= floor || (text_[i - 1] != '=' && text_[i - 1] != ':')) return {};
        --i;
        if (i > floor && text_[i - 1] == ':') --i;  // ":="
        skipBlanks();
        skipQuote();
        const std::size_t nameEnd = i;
        while (i > floor && nameEnd - i < kMaxNameBack && (isRunChar(text_[i - 1]))) --i;
        return text_.substr(i, nameEnd - i);
    }

    // --- An encoded PEM private key

    // The end of the base64 text of a PEM private key that begins at
    // `start`; `start` when there is none.
    std::size_t encodedKey(std::size_t start) const {
        if (text_.substr(start, kEncodedBegin.size()) != kEncodedBegin) return start;
        // Inside base64 text (a "=" before it is an assignment's).
        if (start > 0 && (isAlnum(text_[start - 1]) || text_[start - 1] == '+' || text_[start - 1] == '/'))
            return start;
        // Its first line, decoded: it must name a private key.
        std::string header;
        std::uint32_t bits = 0;
        int held = 0;
        for (std::size_t i = start; i < n_ && i - start < kEncodedHeader; ++i) {
            const int value = base64Value(text_[i]);
            if (value < 0) break;
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
            held += 6;
            if (held >= 8) {
                held -= 8;
                header.push_back(static_cast<char>((bits >> held) & 0xFF));
            }
        }
        const std::size_t lineEnd = header.find('\n');
        if (header.substr(0, lineEnd).find("PRIVATE KEY") == std::string::npos) return start;
        // The whole of it: base64 characters, over single line breaks.
        std::size_t end = start;
        std::size_t i = start;
        while (i < n_ && i - start < kMaxEncodedKey) {
            if (isBase64(text_[i])) {
                end = ++i;
            } else if (text_[i] == '\n' || text_[i] == '\r') {
                std::size_t next = i + 1;
                if (text_[i] == '\r' && next < n_ && text_[next] == '\n') ++next;
                if (next < n_ && isBase64(text_[next])) {
                    i = next;
                } else {
                    break;
                }
            } else {
                break;
            }
        }
        spans_.push_back({start, end});
        return end;
    }

    static int base64Value(char c) {
        if (isUpper(c)) return c - 'A';
        if (isLower(c)) return c - 'a' + 26;
        if (isDigit(c)) return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    }

    // --- Webhook addresses

    static bool isPathChar(char c) { return isRunChar(c) || c == '~' || c == '%' || c == '+' || c == '=' || c == '@'; }

    // At a "/": past a webhook's path when one begins here (its random
    // segments redacted), else past the "/".
    std::size_t afterSlash(std::size_t slash) {
        std::size_t i = slash + 1;
        while (i < n_ && i - slash <= 16 && isLetter(text_[i])) ++i;
        if (at(i) != '/') return slash + 1;
        const std::string word = lowerAscii(text_.substr(slash + 1, i - slash - 1));
        if (word == "hooks" || word.starts_with("webhook")) return hookPath(i + 1);
        if (word == "services") return servicesPath(i + 1);
        return slash + 1;
    }

    // The path after "/hooks/" or "/webhook.../": from the first random
    // segment to the last.
    std::size_t hookPath(std::size_t from) {
        std::size_t first = from;
        std::size_t last = from;
        bool found = false;
        std::size_t i = from;
        while (i < n_ && i - from < kMaxHookPath) {
            const std::size_t segment = i;
            Makeup makeup;
            while (i < n_ && i - from < kMaxHookPath && isPathChar(text_[i])) {
                if (isAlnum(text_[i])) makeup.add(text_[i]);
                ++i;
            }
            // Letters and digits, or capitals and small letters mixed at
            // random (an id of a chat service's, "ydhRyrInniXpnwvKg"; not a
            // name of words, "IncomingWebhook").
            const bool letters = makeup.small || makeup.capital;
            if (i - segment >= kMinHookSegment &&
                ((letters && makeup.digit) || (makeup.n >= 12 && makeup.small && makeup.capital && makeup.random()))) {
                if (!found) first = segment;
                found = true;
                last = i;
            }
            if (at(i) != '/') break;
            ++i;
        }
        if (found) add(first, last);
        return std::max(i, from);
    }

    // "/services/T<id>/B<id>/<token>": the chat service's incoming webhook,
    // on any host: the three segments.
    std::size_t servicesPath(std::size_t from) {
        const auto idSegment = [&](std::size_t i, char letter) {
            if (at(i) != letter) return std::size_t{0};
            std::size_t end = i + 1;
            while (end < n_ && end - i <= 24 && (isUpper(text_[end]) || isDigit(text_[end]))) ++end;
            return end - i >= 7 && at(end) == '/' ? end : std::size_t{0};
        };
        const std::size_t team = idSegment(from, 'T');
        const std::size_t channel = team ? idSegment(team + 1, 'B') : 0;
        if (!channel) return from;
        std::size_t end = channel + 1;
        while (end < n_ && end - channel <= 64 && isAlnum(text_[end])) ++end;
        if (end - channel - 1 < 16) return from;
        add(from, end);
        return end;
    }

    std::string_view text_;
    std::size_t n_;
    std::vector<Span>& spans_;
    // Where the web address the pass is in begins (just past its "://"),
    // until white space or a quote ends it; npos outside one.
    std::size_t address_ = std::string_view::npos;
};

}  // namespace

std::vector<Span> tokenShapeSpans(std::string_view text) {
    std::vector<Span> spans;
    Scanner(text, spans).run();
    return spans;
}

bool vendorValue(std::string_view name, std::string_view value) {
    value = unicode::trimAscii(value, " \t");
    return name.size() <= kMaxNameBack && tokenValue(value) && namesVendor(name);
}

const std::vector<std::string>& vendorWords() { return words().vendors; }
const std::vector<std::string>& markerWords() { return words().markers; }

}  // namespace velmora::credential_shape
