// Credentials recognised by their shape, beside the credential redactor's rule
// table (DesktopPublicDiagnosticsCredentials.cpp), which names vendors one by
// one: a token of a vendor that no row names would leak, and no list of
// prefixes keeps up with vendors. What this finds:
//  - a token made of a short prefix, separators and a long random body:
//    "pk_1234_ABCD...", "pat-na1-<uuid>", "xsmtpsib-<hex>-<mixed>",
//    "mdb_sa_sk_...", "ak_live_...";
//  - a long random run of letters and digits with no prefix at all
//    ("AKID..."), where it stands apart from any base64 text;
//  - the base64 text of a PEM private key ("LS0tLS1CRUdJTi...", the base64 of
//    "-----BEGIN");
//  - the random path segments of a webhook address on any host ("/hooks/...",
//    "/webhook...", "/services/T.../B.../...");
//  - a random value assigned to a name that holds a vendor's word and no
//    credential word ("HEROKU_X = <uuid>"); the vendors' words are read from
//    the rule table's own keywords (credential_rules::ruleData()).
// What "random" means, and every threshold with its reason, is written at the
// top of CredentialTokenShape.cpp; tests/metered/ordinary-text holds the
// ordinary text it was tuned against (and the false-positive figure).
//
// Contract: pure functions of their arguments, safe to call from any thread
// at once. Cost: linear in the text's length whatever the text: one forward
// pass; every look ahead or behind reads at most a stated number of bytes and
// the pass always moves past what it read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::credential_shape {

// Bytes [start, end) of a text that hold a secret.
struct Span {
    std::size_t start;
    std::size_t end;
};

// The secrets of `text` found by their shape, in text order.
std::vector<Span> tokenShapeSpans(std::string_view text);

// Whether `value`, assigned to a member or variable named `name`, is a secret
// because `name` holds a vendor's word and `value` is, whole, a random token
// (a UUID, long hexadecimal or random letters and digits). For the members of
// a JSON object, whose name and value the text scan never sees side by side.
bool vendorValue(std::string_view name, std::string_view value);

// The vendors' words (lower case), and the kind words that, as a prefix's
// segment, say a token of any body is a credential ("pat", "sk"): both read
// from the rule table's keywords.
const std::vector<std::string>& vendorWords();
const std::vector<std::string>& markerWords();

}  // namespace velmora::credential_shape
