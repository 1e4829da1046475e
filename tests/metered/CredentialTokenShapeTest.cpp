// Tokens found by their shape (metered/CredentialTokenShape.h) through the
// redactor's two entry points: tokens of vendors that no rule names, drawn at
// random in every placement a user pastes them in; random values beside a
// vendor's name; and the ordinary text that looks like them and must come
// through whole (a table of look-alikes, and the corpus of real outputs in
// tests/metered/ordinary-text, whose false-positive figure is printed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/Crypto.h"
#include "base/Json.h"
#include "metered/CredentialTokenShape.h"
#include "metered/DesktopPublicDiagnostics.h"

// Its own namespace: the unity build joins this file with the other tests'.
namespace velmora::token_shape_tests {
namespace {

namespace fs = std::filesystem;
namespace shape = credential_shape;
using Diagnostics = DesktopPublicDiagnostics;

// Draws with a fixed seed (VELMORA_TEST_SEED repeats another), so that a
// failure names a token that comes again.
std::uint64_t seed() {
    const char* given = std::getenv("VELMORA_TEST_SEED");
    return given ? std::strtoull(given, nullptr, 0) : 0x5eed75;
}

constexpr std::string_view kBase62 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kCapitals = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kCapitalsDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kSmallDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kDigits = "0123456789";

std::string drawn(std::mt19937_64& draw, std::string_view alphabet, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[draw() % alphabet.size()]);
    return out;
}

// A token's body as a vendor issues one: random over the vendor's alphabet,
// holding every class of character the alphabet has (capitals, small
// letters, digits), as the vendors' own bodies do; a draw that lacks one is
// drawn again (a 32-character body of letters and digits lacks its digits
// about once in 200 draws, and then reads as a word, not a key).
std::string issued(std::mt19937_64& draw, std::string_view alphabet, std::size_t length) {
    const auto holdsEveryClass = [&](const std::string& body) {
        for (auto isClass : {+[](char c) { return c >= 'A' && c <= 'Z'; }, +[](char c) { return c >= 'a' && c <= 'z'; },
                             +[](char c) { return c >= '0' && c <= '9'; }}) {
            const bool inAlphabet = std::any_of(alphabet.begin(), alphabet.end(), isClass);
            if (inAlphabet && std::none_of(body.begin(), body.end(), isClass)) return false;
        }
        return true;
    };
    for (;;) {
        std::string body = drawn(draw, alphabet, length);
        if (holdsEveryClass(body)) return body;
    }
}

std::string uuid(std::mt19937_64& draw) {
    return drawn(draw, kHex, 8) + "-" + drawn(draw, kHex, 4) + "-4" + drawn(draw, kHex, 3) + "-a" +
           drawn(draw, kHex, 3) + "-" + drawn(draw, kHex, 12);
}

std::string base64(std::string_view bytes) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    if (i < bytes.size()) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// A PEM private key of random key bytes, base64-encoded whole (as a
// Kubernetes secret or a CI variable holds one); `wrap` breaks the encoding
// into lines of that many characters (0: one line).
std::string encodedPrivateKey(std::mt19937_64& draw, std::string_view kind, std::size_t wrap) {
    std::string der;
    for (int i = 0; i < 600; ++i) der.push_back(static_cast<char>(draw() & 0xFF));
    std::string pem = "-----BEGIN " + std::string(kind) + "-----\n";
    const std::string body = base64(der);
    for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
    pem += "-----END " + std::string(kind) + "-----\n";
    std::string encoded = base64(pem);
    if (wrap == 0) return encoded;
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += wrap) {
        if (i > 0) wrapped += "\n";
        wrapped += encoded.substr(i, wrap);
    }
    return wrapped;
}

// A token of one of the formats no rule of the table names, and the random
// parts of it that must not be left.
struct Token {
    std::string text;
    std::vector<std::string> secret;
};

struct Format {
    const char* what;
    Token (*draw)(std::mt19937_64&);
};

// The formats the issue found leaking, as their services document them.
const std::vector<Format> kUnnamedFormats = {
    {"pk_<digits>_<32 capitals and digits>",
     [](std::mt19937_64& d) {
         const std::string body = issued(d, kCapitalsDigits, 32);
         return Token{"pk_" + drawn(d, kDigits, 6 + d() % 4) + "_" + body, {body}};
     }},
    {"pat-na1-<uuid>",
     [](std::mt19937_64& d) {
         const std::string id = uuid(d);
         return Token{"pat-na1-" + id, {id.substr(0, 8), id.substr(24)}};
     }},
    {"pat-eu1-<uuid>",
     [](std::mt19937_64& d) {
         const std::string id = uuid(d);
         return Token{"pat-eu1-" + id, {id.substr(0, 8), id.substr(24)}};
     }},
    {"xsmtpsib-<64 hex>-<16>",
     [](std::mt19937_64& d) {
         const std::string hex = issued(d, kHex, 64);
         const std::string tail = issued(d, kBase62, 16);
         return Token{"xsmtpsib-" + hex + "-" + tail, {hex, tail}};
     }},
    {"mdb_sa_sk_<40>",
     [](std::mt19937_64& d) {
         const std::string body = issued(d, kBase62, 40);
         return Token{"mdb_sa_sk_" + body, {body}};
     }},
    {"AKID<32>",
     [](std::mt19937_64& d) {
         const std::string body = issued(d, kBase62, 32);
         return Token{"AKID" + body, {body}};
     }},
    {"ak_live_<32>",
     [](std::mt19937_64& d) {
         const std::string body = issued(d, kBase62, 32);
         return Token{"ak_live_" + body, {body}};
     }},
    {"ak_test_<48>",
     [](std::mt19937_64& d) {
         const std::string body = issued(d, kBase62, 48);
         return Token{"ak_test_" + body, {body}};
     }},
    {"a vendor's 3-segment prefix, small letters and digits",
     [](std::mt19937_64& d) {
         const std::string body = issued(d, kSmallDigits, 40);
         return Token{"acme_prod_tok_" + body, {body}};
     }},
    {"base64 of a PEM private key",
     [](std::mt19937_64& d) {
         const std::string key = encodedPrivateKey(d, "PRIVATE KEY", 0);
         return Token{key, {key.substr(0, 40), key.substr(key.size() / 2, 40), key.substr(key.size() - 40)}};
     }},
    {"base64 of an RSA private key",
     [](std::mt19937_64& d) {
         const std::string key = encodedPrivateKey(d, "RSA PRIVATE KEY", 0);
         return Token{key, {key.substr(key.size() / 2, 40), key.substr(key.size() - 40)}};
     }},
    {"base64 of an OpenSSH private key, in lines of 76",
     [](std::mt19937_64& d) {
         const std::string key = encodedPrivateKey(d, "OPENSSH PRIVATE KEY", 76);
         return Token{key, {key.substr(100, 40), key.substr(key.size() - 30)}};
     }},
    {"an older chat service's incoming webhook",
     [](std::mt19937_64& d) {
         const std::string id = issued(d, kSmallDigits, 26);
         return Token{"https://chat.example.org/hooks/" + id, {id}};
     }},
    {"a chat service's webhook with an id and a token",
     [](std::mt19937_64& d) {
         const std::string id = issued(d, kBase62, 17);
         const std::string token = issued(d, kBase62, 48);
         // The id names the hook; the token is its credential.
         return Token{"https://rocket.example.com/hooks/" + id + "/" + token, {token}};
     }},
    {"an incoming webhook on a host of its own",
     [](std::mt19937_64& d) {
         const std::string token = issued(d, kBase62, 24);
         return Token{"https://chat.internal.example/services/T" + issued(d, kCapitalsDigits, 8) + "/B" +
                          issued(d, kCapitalsDigits, 10) + "/" + token,
                      {token}};
     }},
    {"a webhook under /webhook/",
     [](std::mt19937_64& d) {
         const std::string token = issued(d, kBase62, 32);
         return Token{"https://ci.example.net/webhook/" + token, {token}};
     }},
};

// Where a token stands, as a user pastes it: in prose, a JSON string, a
// quoted shell word, alone, and as a variable's value under a name that says
// nothing of a secret.
struct Placement {
    const char* before;
    const char* after;
};
const std::vector<Placement> kPlacements = {
    {"the deploy used ", " and then failed"},
    {R"({"note":")", R"(","n":1})"},
    {"curl -d '", "' https://api.example.com"},
    {"", ""},
    {"CONFIG_VALUE=", "\n"},
};

// How many of `token`'s secret parts (of 8 characters or more) `text` holds.
bool leaks(const std::string& text, const Token& token) {
    return std::any_of(token.secret.begin(), token.secret.end(), [&](const std::string& part) {
        return part.size() >= 8 && text.find(part) != std::string::npos;
    });
}

// Draws of each format per placement and entry point.
constexpr int kDraws = 40;

TEST(CredentialTokenShape, TokensOfVendorsNoRuleNamesAreRedactedInEveryPlacement) {
    std::mt19937_64 draw(seed());
    int allTried = 0;
    int allLeaked = 0;
    for (const Format& format : kUnnamedFormats) {
        int tried = 0;
        int leaked = 0;
        std::string example;
        for (const Placement& placement : kPlacements) {
            for (int i = 0; i < kDraws; ++i) {
                const Token token = format.draw(draw);
                const std::string text = placement.before + token.text + placement.after;
                const auto redacted = Diagnostics::redactCredentials(text);
                ASSERT_TRUE(redacted.has_value());
                const auto inJson = Diagnostics::redactCredentialsIn(Json{{"detail", text}, {"list", {text}}});
                ASSERT_TRUE(inJson.has_value());
                tried += 2;
                for (const std::string& seen : {*redacted, inJson->dump()}) {
                    if (leaks(seen, token)) {
                        ++leaked;
                        if (example.empty()) example = seen;
                    }
                }
                // What stands around the token stays.
                EXPECT_TRUE(redacted->starts_with(placement.before) && redacted->ends_with(placement.after))
                    << format.what << ": " << *redacted;
            }
        }
        // The rule judges randomness: a body drawn with too few classes or
        // too little entropy may pass unrecognised, about one in fifty
        // thousand draws; none of these formats may leak more than one in
        // two hundred.
        EXPECT_LE(leaked * 200, tried) << format.what << ": " << leaked << " of " << tried << " leaked, as " << example;
        allTried += tried;
        allLeaked += leaked;
    }
    std::cout << "[ shape    ] the issue's formats: " << allLeaked << " of " << allTried << " leaked\n";
}

// A random prefix: one to three segments of small letters (the later ones
// maybe with digits), each ending in the same separator.
std::string randomPrefix(std::mt19937_64& draw) {
    constexpr std::string_view kSmall = "abcdefghijklmnopqrstuvwxyz";
    constexpr std::string_view kSeparators = "_-.";
    const char separator = kSeparators[draw() % kSeparators.size()];
    std::string prefix = drawn(draw, kSmall, 2 + draw() % 6) + separator;
    for (std::size_t more = draw() % 3; more > 0; --more) {
        prefix += drawn(draw, draw() % 2 ? kSmall : kSmallDigits, 2 + draw() % 4) + separator;
    }
    return prefix;
}

// Random bodies after random prefixes (one to three segments of letters, the
// later ones maybe with digits, or a few capitals glued to the body as
// "AKID" is) in each placement: the share that leaks is the rule's miss
// rate, which the thresholds keep near one in a thousand.
TEST(CredentialTokenShape, RandomBodiesAfterRandomPrefixesAreRedacted) {
    std::mt19937_64 draw(seed() + 1);
    struct Body {
        const char* what;
        std::string_view alphabet;
        std::size_t least;
        std::size_t most;
        bool glued = false;  // after capitals and no separator: a run alone
    };
    const std::vector<Body> bodies = {
        {"letters and digits", kBase62, 32, 64},
        {"capitals and digits", kCapitalsDigits, 32, 64},
        {"small letters and digits", kSmallDigits, 32, 64},
        {"letters and digits after glued capitals", kBase62, 32, 58, true},
    };
    for (const Body& body : bodies) {
        int tried = 0;
        int leaked = 0;
        std::string example;
        for (int i = 0; i < 400; ++i) {
            const std::string prefix = body.glued ? drawn(draw, kCapitals, 3 + draw() % 3) : randomPrefix(draw);
            const std::string secret = drawn(draw, body.alphabet, body.least + draw() % (body.most - body.least + 1));
            const Token token{prefix + secret, {secret}};
            const Placement& placement = kPlacements[static_cast<std::size_t>(i) % kPlacements.size()];
            const std::string text = placement.before + token.text + placement.after;
            const auto redacted = Diagnostics::redactCredentials(text);
            ASSERT_TRUE(redacted.has_value());
            ++tried;
            if (leaks(*redacted, token)) {
                ++leaked;
                example = *redacted;
            }
        }
        std::cout << "[ shape    ] " << body.what << ": " << leaked << " of " << tried << " leaked\n";
        // One in a hundred at most (the thresholds aim at one in a thousand).
        EXPECT_LE(leaked * 100, tried) << body.what << ", e.g. " << example;
    }
}

// A body of 32 letters and digits drawn as a vendor draws it holds no digit
// about once in three hundred draws. Its case then changes at about half of
// its pairs, and less where a prefix of capitals is glued to it: these
// bodies, drawn so, changed case at 0.26 to 0.34 of their pairs and leaked.
// A name of words changes case at a capital a word, and has too few
// capitals to count as both cases (kCapitalShare) whatever its changes.
TEST(CredentialTokenShape, BodiesOfLettersAloneAreRedacted) {
    const std::vector<std::string> tokens = {
        "AKIDAcNnSwxlyrNHMPJomlvepupbwxiXXkHf",     "AKIDHQWJzFHNxakIYxbvIAPfSbCixvzLOTUJ",
        "AKIDgnuSjDIQMbsjflBOgdBoWKCMNFOFQPSZ",     "AKIDwZHBhXzvVrbpqlguasfgerVPHOAdGzdD",
        "ak_live_WKAAPCQhkhlwitSvoLyNbkxgpjWXTtmn", "ak_live_KWtwbjRyhWLAaktbJUmoQPDWECVSWgvC",
        "ak_live_SNIMvvRohokrNQwhibgvHMUwgOKEROSK",
    };
    for (const std::string& token : tokens) {
        const std::string body = token.substr(token.size() - 32);
        for (const Placement& placement : kPlacements) {
            const std::string text = placement.before + token + placement.after;
            const auto redacted = Diagnostics::redactCredentials(text);
            ASSERT_TRUE(redacted.has_value());
            EXPECT_EQ(redacted->find(body), std::string::npos) << *redacted;
        }
    }
    // Names of words with as many changes of case stay.
    for (const char* name : {"getUserAccountSettingsForDisplayName", "XMLHttpRequestEventTargetHandler",
                            "shouldReturnTrueWhenTheUserIsAnAdmin"}) {
        EXPECT_TRUE(shape::tokenShapeSpans("call " + std::string(name) + " now").empty()) << name;
    }
}

// Bodies of URL-safe base64 (letters, digits, "-" and "_") after random
// prefixes: the body's own "-" and "_" part it into short segments, often
// none longer than a prefix's, and put short ones before its first long one.
// Read from the prefix's first segment on, such a body leaks about once in
// two hundred draws (a segment of it that reads as a word, "QFS", "Cs",
// parts it); read only from its first long segment, one in twelve.
TEST(CredentialTokenShape, UrlSafeBase64BodiesAfterRandomPrefixesAreRedacted) {
    std::mt19937_64 draw(seed() + 5);
    constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    int tried = 0;
    int leaked = 0;
    std::string example;
    for (int i = 0; i < 1000; ++i) {
        const std::string prefix = randomPrefix(draw);
        // A separator never ends the body (it would end the run) nor begins it.
        const std::string secret =
            drawn(draw, kBase62, 1) + drawn(draw, kUrlSafe, 38 + draw() % 25) + drawn(draw, kBase62, 1);
        const Token token{prefix + secret, {secret}};
        const Placement& placement = kPlacements[static_cast<std::size_t>(i) % kPlacements.size()];
        const auto redacted = Diagnostics::redactCredentials(placement.before + token.text + placement.after);
        ASSERT_TRUE(redacted.has_value());
        ++tried;
        if (leaks(*redacted, token)) {
            ++leaked;
            example = *redacted;
        }
    }
    std::cout << "[ shape    ] URL-safe base64 bodies: " << leaked << " of " << tried << " leaked\n";
    // One in forty at most: five times the rate measured, a third of the
    // rate of a body read from its first long segment only.
    EXPECT_LE(leaked * 40, tried) << "e.g. " << example;
}

// A random value beside a vendor's name, with no credential word in the name,
// in the forms configuration and environments write it; every vendor word the
// rule table yields.
TEST(CredentialTokenShape, RandomValuesBesideAVendorsNameAreRedacted) {
    std::mt19937_64 draw(seed() + 2);
    const std::vector<std::string>& vendors = shape::vendorWords();
    ASSERT_FALSE(vendors.empty());
    const std::vector<std::string> forms = {"{name}={value}",      "export {name}=\"{value}\"",
                                            "{name}: {value}",     R"({"{name}": "{value}"})",
                                            "{name} := '{value}'", R"(env {\"{name}\":\"{value}\"})"};
    const std::vector<std::string (*)(std::mt19937_64&)> values = {
        [](std::mt19937_64& d) { return uuid(d); },
        [](std::mt19937_64& d) { return drawn(d, kHex, 32); },
        [](std::mt19937_64& d) { return drawn(d, kBase62, 40); },
        [](std::mt19937_64& d) { return drawn(d, kCapitalsDigits, 24); },
    };
    int tried = 0;
    std::vector<std::string> leaked;
    for (const std::string& vendor : vendors) {
        std::string upper = vendor;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The vendor's word inside the name: some of the words are prefixes
        // of tokens that rows of the table redact with what follows them.
        std::string capitalized = vendor;
        capitalized[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalized[0])));
        const std::vector<std::string> names = {"MY_" + upper + "_X", "my" + capitalized + "Setting"};
        for (const std::string& name : names) {
            // A value drawn at random is now and then one the rule calls
            // not random (capitals with one digit at an end, letters in long
            // runs of one case), about once in 1,500 draws: a leak counts
            // when a fresh draw under the same name and form leaks again, as
            // every draw does under a name the rule does not read.
            const std::string& form = forms[draw() % forms.size()];
            int textLeaks = 0;
            int memberLeaks = 0;
            std::string textExample;
            std::string memberExample;
            for (int attempt = 0; attempt < 3; ++attempt) {
                const std::string value = values[draw() % values.size()](draw);
                std::string text = form;
                text.replace(text.find("{name}"), 6, name);
                text.replace(text.find("{value}"), 7, value);
                const auto redacted = Diagnostics::redactCredentials(text);
                const auto member = Diagnostics::redactCredentialsIn(Json{{name, value}, {"n", 1}});
                ASSERT_TRUE(redacted && member);
                if (attempt == 0) tried += 2;
                if (redacted->find(value) != std::string::npos) {
                    ++textLeaks;
                    textExample = *redacted;
                }
                if (member->dump().find(value) != std::string::npos) {
                    ++memberLeaks;
                    memberExample = member->dump();
                }
                EXPECT_NE(redacted->find(name), std::string::npos) << "the name went: " << text << " -> " << *redacted;
                // Neither way out leaked at every draw so far: no fault.
                if (textLeaks <= attempt && memberLeaks <= attempt) break;
            }
            if (textLeaks == 3) leaked.push_back(textExample);
            if (memberLeaks == 3) leaked.push_back(memberExample);
        }
    }
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " of " << tried << " leaked, e.g. "
                                << (leaked.empty() ? "" : leaked.front());
    // The issue's own forms, the vendor's word first.
    for (const std::string name : {"HEROKU_X", "OKTA_DOMAIN_SETTING", "SLACK_X", "GITHUB_X", "DISCORD_X"}) {
        for (const std::string& value : {uuid(draw), drawn(draw, kHex, 32), drawn(draw, kBase62, 40)}) {
            for (const std::string& text : {name + " = \"" + value + "\"", name + "=" + value, name + ": " + value}) {
                EXPECT_EQ(Diagnostics::redactCredentials(text).value_or(value).find(value), std::string::npos) << text;
            }
        }
    }
}

// A token found by its shape is replaced whole, joins the spans of the other
// rules, and leaves what is around it (names, quotes, the scheme and host of
// an address, the word "Bearer") as the redactor always has.
TEST(CredentialTokenShape, SpansCoverTheWholeTokenAndJoinTheOthers) {
    const std::string body = "Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0GfE";
    struct Case {
        std::string text;
        std::string redacted;
    };
    const std::vector<Case> cases = {
        {"the key ak_live_" + body + ", then", "the key [redacted], then"},
        {"token=ak_live_" + body + "&next=1", "token=[redacted]&next=1"},
        {"Authorization: Bearer ak_live_" + body, "Authorization: [redacted]"},
        {"sent Bearer ak_live_" + body + " twice", "sent Bearer [redacted] twice"},
        {"HEROKU_X = \"0b8e2f4a-6c1d-4e3f-9a5b-7d2c4e6f8a1b\" # prod", "HEROKU_X = \"[redacted]\" # prod"},
        {"see https://chat.example.org/hooks/xi1hoj4ix7y3mqa6ot9s5kfqhr now",
         "see https://chat.example.org/hooks/[redacted] now"},
        {"post to https://chat.example.org/hooks/Ab12Cd34Ef56Gh78X/" + body + "?x=1",
         "post to https://chat.example.org/hooks/[redacted]?x=1"},
        {"pk_1234_QZ7K4M2X9P3L8V6N1B5T0W2Y4R6U8J1C.pk_1234_QZ7K4M2X9P3L8V6N1B5T0W2Y4R6U8J1D", "[redacted]"},
        {"two: pk_1234_QZ7K4M2X9P3L8V6N1B5T0W2Y4R6U8J1C pat-na1-0b8e2f4a-6c1d-4e3f-9a5b-7d2c4e6f8a1b.",
         "two: [redacted] [redacted]."},
        // Kept values stay kept.
        {"PWD=/srv/app flag=true", "PWD=/srv/app flag=true"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Diagnostics::redactCredentials(c.text), c.redacted) << c.text;
        EXPECT_EQ(Diagnostics::redactCredentialsIn(Json(c.text)), Json(c.redacted)) << c.text;
    }
}

TEST(CredentialTokenShape, VendorsAndKindsComeFromTheRuleTable) {
    const std::vector<std::string>& vendors = shape::vendorWords();
    for (const char* vendor : {"heroku", "okta", "discord", "slack", "github", "rubygems", "shippo"}) {
        EXPECT_TRUE(std::find(vendors.begin(), vendors.end(), vendor) != vendors.end()) << vendor;
    }
    // Words that judge names, and ordinary words among the keywords, are no
    // vendors.
    for (const char* word : {"token", "password", "secret", "user", "login", "private", "hooks", "test"}) {
        EXPECT_TRUE(std::find(vendors.begin(), vendors.end(), word) == vendors.end()) << word;
    }
    const std::vector<std::string>& markers = shape::markerWords();
    std::cout << "[ shape    ] vendor words:";
    for (const std::string& vendor : vendors) std::cout << " " << vendor;
    std::cout << "\n[ shape    ] kind words:";
    for (const std::string& marker : markers) std::cout << " " << marker;
    std::cout << "\n";
    for (const char* kind : {"pat", "sk"}) {
        EXPECT_TRUE(std::find(markers.begin(), markers.end(), kind) != markers.end()) << kind;
    }
}

// Text that looks like a token and is none: it comes through whole.
TEST(CredentialTokenShape, LookAlikesComeThroughWhole) {
    const std::vector<std::string> kept = {
        // Commits, digests, UUIDs alone.
        "commit 3f786850e387550fdab836ed7e6dc881de23001b (HEAD -> main, origin/main)",
        "Merge: 4b1d2c3 9e0f1a2",
        "3f78685 account_proxy: judged against the bare GET made off the main thread",
        "digest: sha256:4b1d2c3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c",
        "ghcr.io/velmora/api@sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "7c9e6679-7425-40de-944b-e07cc2b3e2d1",
        "run d4f2c0a1-7425-40de-944b-e07cc2b3e2d1 finished",
        // Versions, file and package names.
        "libfoo-1.2.3-r4.x86_64.rpm",
        "gir1.2-gnomedesktop-3.0_3.38.5-1ubuntu0.1_amd64.deb",
        "torch-2.1.0+cu121-cp311-cp311-linux_x86_64.whl",
        "golang.org/x/sys v0.0.0-20220722155257-8c9f86f7a55f",
        "Unpacking libgdk-pixbuf-2.0-0:amd64 (2.42.10+dfsg-1+deb12u2) ...",
        // Identifiers.
        "snake_case_function_names_are_fine_here",
        "org.apache.commons.lang3.StringUtils2.isBlank",
        "main.3f9a2b1c.js and index-DiwrgTda.js and vendors.4e5f6a7b8c9d0e1f2a3b.chunk.js",
        "_ZN7velmora4json5parseB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE",
        "kubepods-burstable-pod7c9e6679_7425_40de_944b_e07cc2b3e2d1.slice",
        "api-7d9f8b6c5d-x2k9p   1/1   Running",
        // Containers and units.
        "docker-9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08.scope",
        "cri-containerd-9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08.scope",
        "systemd-private-1d4b0b0c7b5c4e8fa0f8f4a1b9e3c2d1-colord.service-Ab3XyZ",
        "vte-spawn-7c9e6679-7425-40de-944b-e07cc2b3e2d1.scope",
        "Mounting dev-disk-by\\x2duuid-7c9e6679-7425-40de-944b-e07cc2b3e2d1.swap...",
        // Ids that services hand out.
        R"({"id":"msg_01XFDUDYJgAACzvnptvVoYEL","content":[{"type":"tool_use","id":"toolu_01A09q90qw90lq917835lq9"}]})",
        R"({"id":"chatcmpl-8Nq3xR7kLmZ2pQ9vT4wY6uB1cD5eF","tool_calls":[{"id":"call_Ab12Cd34Ef56Gh78Ij90Kl12"}]})",
        "payment pi_3MtwBwLkdIwHu7ix28a3tqPa for cus_NffrFeUfNV2Hib",
        // Base64 that is no token: images, integrity, fingerprints, public keys.
        "data:image/"
        "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg",
        R"("integrity": "sha512-Yi/FgnN8IU/Cd6KeLxyHkylBUvDTsSScT0Tna2zTrz8klmc8qF2ppj6Q1LHsmOueJWhigQwR4cO2p0XBGW5IaQ==")",
        "ED25519 key fingerprint is SHA256:ut2UaQ3YGRTroIK4GKp9YIZGlNGCJz79bMWOvFP9QCE.",
        "golang.org/x/net v0.19.0 h1:zTwKpTd2XuCqf8huc7Fo2iSy8xjQtlMq3rCLJG5Ko1fs=",
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIElnLDqoub6AojrtX6VUAwjhKIbYKZ1oCDkobQ3sHdXt ada@ada-laptop",
        "certificate-authority-data: "
        "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJkekNDQVIyZ0F3SUJBZ0lCQURBS0JnZ3Foa2pPUFFRREFqQWpNU0V3SHdZRA==",
        // Webhook addresses without a credential in them.
        "https://api.github.com/repos/velmora/desktop/hooks/12345678/deliveries",
        "https://example.com/webhooks/incoming/github and /hooks/pre-commit",
        // A vendor's name beside an identifier.
        "GITHUB_SHA=3f786850e387550fdab836ed7e6dc881de23001b",
        "GITHUB_RUN_ID=7123456789 SLACK_CHANNEL=deploys DISCORD_GUILD_ID=112233445566778899",
    };
    for (const std::string& text : kept) {
        EXPECT_EQ(Diagnostics::redactCredentials(text), text);
        EXPECT_EQ(Diagnostics::redactCredentialsIn(Json::array({text})), Json::array({text}));
        EXPECT_TRUE(shape::tokenShapeSpans(text).empty()) << text;
    }
    // A vendor's name as a member's name, its value an identifier.
    const Json members = {{"GITHUB_SHA", "9fceb02d0ae598e95dc970b74767f19372d61af8"},
                          {"SLACK_CHANNEL", "deploys"},
                          {"DISCORD_GUILD_ID", "112233445566778899"}};
    EXPECT_EQ(Diagnostics::redactCredentialsIn(members), members);
}

// Look-alikes drawn at random: commit hashes, digests, UUIDs, units and
// hashed asset names, many per run.
TEST(CredentialTokenShape, DrawnLookAlikesComeThroughWhole) {
    std::mt19937_64 draw(seed() + 3);
    for (int i = 0; i < 300; ++i) {
        const std::vector<std::string> kept = {
            "commit " + drawn(draw, kHex, 40),
            "sha256:" + drawn(draw, kHex, 64),
            uuid(draw),
            "container " + drawn(draw, kHex, 64) + " exited",
            "docker-" + drawn(draw, kHex, 64) + ".scope",
            "var-lib-docker-overlay2-" + drawn(draw, kHex, 64) + "-merged.mount",
            "systemd-private-" + drawn(draw, kHex, 32) + "-colord.service-" + drawn(draw, kBase62, 6),
            "assets/index-" + drawn(draw, kBase62, 8) + ".js",
            "static/js/main." + drawn(draw, kHex, 8) + ".chunk.js",
            R"({"id":"msg_01)" + drawn(draw, kBase62, 22) + R"("})",
            "call_" + drawn(draw, kBase62, 24),
            "user-" + uuid(draw) + ".slice",
            "INVOCATION_ID=" + drawn(draw, kHex, 32),
        };
        for (const std::string& text : kept) {
            EXPECT_TRUE(shape::tokenShapeSpans(text).empty()) << text;
        }
    }
}

// `bytes` in base58, leading zero bytes as "1".
std::string base58(std::string_view bytes) {
    static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::vector<unsigned char> number(bytes.begin(), bytes.end());
    std::string out;
    for (;;) {
        std::size_t start = 0;
        while (start < number.size() && number[start] == 0) ++start;
        if (start == number.size()) break;
        unsigned remainder = 0;
        for (std::size_t k = start; k < number.size(); ++k) {
            const unsigned value = remainder * 256 + number[k];
            number[k] = static_cast<unsigned char>(value / 58);
            remainder = value % 58;
        }
        out.insert(out.begin(), kAlphabet[remainder]);
    }
    for (std::size_t k = 0; k < bytes.size() && bytes[k] == 0; ++k) out.insert(out.begin(), '1');
    return out;
}

std::string drawnBytes(std::mt19937_64& draw, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(draw() & 0xFF));
    return out;
}

// A Base58Check string: `version`, `payload`, four bytes of the double SHA-256.
std::string base58Check(char version, const std::string& payload) {
    const std::string body = std::string(1, version) + payload;
    return base58(body + crypto::sha256(crypto::sha256(body)).substr(0, 4));
}

// `text` comes through both entry points unchanged.
void expectKept(const std::string& text) {
    EXPECT_EQ(Diagnostics::redactCredentials(text), std::optional<std::string>(text)) << text;
    EXPECT_EQ(Diagnostics::redactCredentialsIn(Json(text)), std::optional<Json>(Json(text))) << text;
}

// `secret` is redacted out of `text` through both entry points.
void expectRedacted(const std::string& text, const std::string& secret) {
    const auto redacted = Diagnostics::redactCredentials(text);
    ASSERT_TRUE(redacted.has_value());
    EXPECT_EQ(redacted->find(secret), std::string::npos) << text << " -> " << *redacted;
    const auto inJson = Diagnostics::redactCredentialsIn(Json(text));
    ASSERT_TRUE(inJson.has_value());
    EXPECT_EQ(inJson->get<std::string>().find(secret), std::string::npos) << text;
}

// Addresses that carry their own check (Base58Check of a version byte and a
// 20-byte hash: Bitcoin's P2PKH and P2SH, Litecoin, Dogecoin, Tron) stay in
// every placement; a string of the same shape whose check fails, and a
// private key in the same encoding, go.
TEST(CredentialTokenShape, AddressesWithAValidCheckStay) {
    std::mt19937_64 draw(seed());
    for (const char version : {'\x00', '\x05', '\x30', '\x1e', '\x41'}) {
        for (int k = 0; k < 50; ++k) {
            const std::string address = base58Check(version, drawnBytes(draw, 20));
            for (const std::string& text : {address, "send to " + address + " today", "{\"to_address\":\"" + address + "\"}",
                                            "bitcoin:" + address + "?amount=0.1", "WALLET=" + address}) {
                expectKept(text);
            }
        }
    }
    expectKept("Genesis: 1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa (block 0)");
    // The same letters with the check broken, and a private key (WIF): tokens.
    expectRedacted("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb", "P5QGefi2DMPTfTL5SLmv7");
    expectRedacted("import 5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ now", "GU8rMjxEXxiPuD5BDku4");
}

// A base58 key of 32 bytes stays where a word on its line says it is a
// public one (a program's or account's id); without such a word it cannot
// be told from a token and goes.
TEST(CredentialTokenShape, PublicKeysStayBesideAWordThatNamesThem) {
    const std::string id = "67viJSZ5QJgyDcWLMLqGC3UMUxhY5uRhrtPcDUbrbpBf";
    for (const std::string& text : {
             "Program " + id + " invoke [1]",
             "Program Id: " + id,
             "https://explorer.solana.com/address/" + id + "?cluster=devnet",
             "https://solscan.io/account/" + id,
             "{\"pubkey\":\"" + id + "\",\"lamports\":2039280}",
             "{\"owner\": \"" + id + "\"}",
             "const programId = new PublicKey(\"" + id + "\");",
             "declare_id!(\"" + id + "\");",
             "mint: " + id,
         }) {
        expectKept(text);
    }
    for (const std::string& text : {id, "escrow = \"" + id + "\"", "see " + id + " here"}) {
        expectRedacted(text, id.substr(8, 20));
    }
}

// A document's id in the address that opens it stays (a spreadsheet, a
// document, a file or folder, a form, a playlist); the same id anywhere else
// in an address, or after a secret's name, goes.
TEST(CredentialTokenShape, DocumentIdsInTheirAddressesStay) {
    std::mt19937_64 draw(seed());
    constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int k = 0; k < 50; ++k) {
        const std::string sheet = "1" + issued(draw, kUrlSafe, 43);
        const std::string playlist = "PL" + issued(draw, kUrlSafe, 32);
        for (const std::string& text : {
                 "https://docs.google.com/spreadsheets/d/" + sheet + "/edit#gid=0",
                 "https://docs.google.com/document/d/" + sheet + "/edit?usp=sharing",
                 "https://drive.google.com/file/d/" + sheet + "/view",
                 "https://drive.google.com/drive/folders/" + sheet,
                 "https://drive.google.com/open?id=" + sheet,
                 "https://drive.google.com/uc?id=" + sheet + "&export=download",
                 "https://docs.google.com/forms/d/e/" + sheet + "/viewform",
                 "[plan](https://docs.google.com/spreadsheets/d/" + sheet + ")",
                 "https://www.youtube.com/playlist?list=" + playlist,
                 "https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=" + playlist + "&index=2",
                 "https://youtu.be/dQw4w9WgXcQ?list=" + playlist,
             }) {
            expectKept(text);
        }
    }
    const std::string token = "Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8Cb7";
    expectRedacted("https://api.example.com/callback?state=" + token, token);
    expectRedacted("https://docs.example.com/d/x?token=" + token, token);
    expectRedacted("list=" + token, token);
}

// The value of a name whose last word is an identifier's stays, however
// random it looks; a name that names a secret still hides it.
TEST(CredentialTokenShape, ValuesOfIdentifierNamesStay) {
    const std::string value = "1BxiMVs0XRA5nFMdKvBdBZjgmUUqptlbs74OgvE2upms";
    for (const std::string& text : {"SAMPLE_SPREADSHEET_ID = \"" + value + "\"", "request_id: " + value,
                                    "{\"parentHash\": \"" + value + "\"}", "export BUILD_REF=" + value}) {
        expectKept(text);
    }
    for (const std::string_view name : {"SESSION_ID", "AWS_ACCESS_KEY_ID", "CLIENT_SECRET"}) {
        expectRedacted(std::string(name) + "=" + value, value);
    }
    expectRedacted(value, value);
}

// A certificate's last line of base64 stays beside its block's end (the
// "-----END" line, a PGP checksum line); read alone, with nothing around it,
// it cannot be told from a token of the same letters and length, and goes.
TEST(CredentialTokenShape, ABlocksLastLineStaysBesideItsEnd) {
    for (const std::string last : {"BtjOiQRINzf43TNRnXCve1XYAS59BWQOhriR", "GbqEZycPvEJdvSRUDewdcAZfpLz6IHxV",
                                   "E2Efv4WstK2tBZQIgx51F9NxO5NQI1mg7TyRVJ12AMXDuDjb"}) {
        expectKept(last + "\n-----END CERTIFICATE-----\n");
        expectKept(last + "\r\n-----END CERTIFICATE-----");
        expectKept(last + "\n=Xk3d\n-----END PGP SIGNATURE-----");
        expectRedacted(last, last);
        expectRedacted(last + "\n-----BEGIN CERTIFICATE-----", last);
    }
}

// The corpus of real outputs (tests/metered/ordinary-text): the shape rule
// changes none of it; the figure for the whole redactor is printed.
TEST(CredentialTokenShape, OrdinaryTextCorpusSurvives) {
    const fs::path folder = VELMORA_ORDINARY_TEXT;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 10u);
    std::size_t bytes = 0;
    std::size_t lines = 0;
    std::size_t shapeLines = 0;
    std::size_t redactedLines = 0;
    std::size_t redactedBytes = 0;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        const std::string text = content.str();
        bytes += text.size();
        // Line by line, as a user pastes an excerpt; the whole file at once
        // must come out the same.
        std::istringstream reader(text);
        std::string line;
        while (std::getline(reader, line)) {
            ++lines;
            if (!shape::tokenShapeSpans(line).empty()) {
                ++shapeLines;
                ADD_FAILURE() << file.filename() << ": " << line;
            }
            const auto redacted = Diagnostics::redactCredentials(line);
            ASSERT_TRUE(redacted.has_value());
            if (*redacted != line) {
                ++redactedLines;
                // The bytes the redactor took away or changed.
                std::size_t same = 0;
                while (same < line.size() && same < redacted->size() && line[same] == (*redacted)[same]) ++same;
                std::size_t tail = 0;
                while (tail < line.size() - same && tail < redacted->size() - same &&
                       line[line.size() - 1 - tail] == (*redacted)[redacted->size() - 1 - tail]) {
                    ++tail;
                }
                redactedBytes += line.size() - same - tail;
                std::cout << "[ corpus   ] " << file.filename().string() << ": " << line << "\n             -> "
                          << *redacted << "\n";
            }
        }
        const auto spans = shape::tokenShapeSpans(text);
        EXPECT_TRUE(spans.empty()) << file.filename() << ": "
                                   << (spans.empty() ? "" : text.substr(spans[0].start, spans[0].end - spans[0].start));
    }
    std::cout << "[ corpus   ] " << files.size() << " files, " << bytes << " bytes, " << lines
              << " lines; shape rule: " << shapeLines << " lines changed; whole redactor: " << redactedLines
              << " lines (" << redactedBytes << " bytes) changed\n";
}

}  // namespace
}  // namespace velmora::token_shape_tests
